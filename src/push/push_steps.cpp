/*
 * Builds the push argument list and checks that HEAD still stands where the dialog recorded it, a
 * check both push writes make before they contact the remote.
 */
#include "push/push_steps.h"

#include "git/local_writes.h"
#include "util/unicode.h"

namespace velto::native_selective_push::steps {

Args push_args(std::string_view remote, const std::vector<std::string>& refspecs) {
    Args args{"push", "--no-follow-tags", "--no-recurse-submodules"};
    // With two or more refspecs the server updates all the branches or none.
    if (refspecs.size() > 1) args.push_back("--atomic");
    args.emplace_back(remote);
    args.insert(args.end(), refspecs.begin(), refspecs.end());
    return args;
}

Result<void> expect_branch_at(const std::filesystem::path& root, std::string_view branch, std::string_view head,
                              std::string_view changed) {
    // The full name: "symbolic-ref --short" reads "heads/main" once a tag "main" exists.
    auto on = head_branch(root);
    if (!on) return fail(on.error());
    auto at = git_text(root, {"rev-parse", "HEAD"});
    if (!at) return fail(at.error());
    // An empty `*on` means HEAD names no branch, which counts as changed; git ends the id with a
    // newline, hence the trim.
    if (!*on || **on != branch || unicode::trim(*at) != head) return fail(std::string(changed));
    return {};
}

}  // namespace velto::native_selective_push::steps

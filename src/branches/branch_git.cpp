/*
 * Gathers the checks that come before a branch write: whether a ref still points where the user
 * saw it, and whether a remote-tracking name and a new branch name can be used.
 */
#include "branches/branch_git.h"

#include "git/local_writes.h"
#include "git/rev_parse.h"
#include "git/runner.h"
#include "util/unicode.h"

namespace velto::native_branch_tree::detail {

namespace fs = std::filesystem;

Result<void> expect_tip(const fs::path& root, const std::string& ref, std::string_view expected,
                        std::string_view changed) {
    auto tip = verified_id(root, ref);
    if (!tip) return fail(tip.error());
    if (*tip != expected) return fail(std::string(changed));
    return {};
}

bool ref_exists(const fs::path& root, const std::string& ref) {
    // A failed read also answers false, so false alone does not prove that the ref is absent.
    return verified_id(root, ref).has_value();
}

Result<NamedStart> start_with_names(const std::string& repo_path, std::string_view remote_branch,
                                    const std::string& new_name) {
    auto root = checked_root(repo_path);
    if (!root) return fail(root.error());
    auto parts = remote_branch_parts(remote_branch);
    if (!parts) return fail(parts.error());
    if (auto valid = validate_branch_name(new_name); !valid) return fail(valid.error());
    // Runs after the program's own rules, so a name they refuse never reaches git; only git's
    // verdict is used, not its output.
    if (auto ok = git_text(*root, {"check-ref-format", "--branch", new_name}); !ok) return fail(ok.error());
    return NamedStart{std::move(*root), *parts};
}

}  // namespace velto::native_branch_tree::detail

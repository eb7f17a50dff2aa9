/*
 * Works out the two id sets by asking git again after the status was read, so the repository may
 * have moved in between. read decides whether there is anything to compare; compute then confirms
 * that branch and upstream are still the ones it was given, and only after that lists the commits
 * on each side. Every failure inside compute comes back as no value, which read turns into the
 * notice.
 */
#include "git/sync_marks.h"

#include <vector>

#include "git/rev_parse.h"
#include "git/runner.h"
#include "util/lines.h"
#include "util/unicode.h"

namespace velto::native_sync_marks {

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
    return lines;
}

// Keeps empty fields, so a branch without an upstream still gives four fields and each stays at
// its index. The fields are views into `line`.
std::vector<std::string_view> split_nul(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        std::size_t nul = line.find('\0');
        fields.push_back(line.substr(0, nul));
        if (nul == std::string_view::npos) return fields;
        line.remove_prefix(nul + 1);
    }
}

// No value means that git failed; an empty set means that `from` has nothing `not_from` lacks.
std::optional<IdSet> rev_list(const std::filesystem::path& root, const std::string& from, const std::string& not_from) {
    auto out = git_owned(root, {"rev-list", from, "--not", not_from, "--"});
    if (!out) return std::nullopt;
    IdSet ids;
    for (auto line : lines_of(*out)) ids.emplace(line);
    return ids;
}

std::optional<IncomingCommits> compute(const std::filesystem::path& root, const std::string& branch,
                                       const std::string& head, const std::string& upstream) {
    const std::string ref = "refs/heads/" + branch;
    // Bytes, as the snapshot's names are: a decoded listing would never hold the branch's own ref.
    auto refs = git_bytes(root, {"for-each-ref", "--format=%(refname)%00%(objectname)%00%(upstream)%00%(upstream:short)", ref});
    if (!refs) return std::nullopt;
    std::optional<std::vector<std::string_view>> found;
    for (auto line : lines_of(*refs)) {
        auto fields = split_nul(line);
        // for-each-ref takes `ref` as a pattern, so only a line naming exactly this ref counts.
        if (fields.size() == 4 && fields[0] == ref) {
            found = std::move(fields);
            break;
        }
    }
    // The branch must still point where HEAD pointed and still track what the status named.
    if (!found || (*found)[1] != head || (*found)[2].empty()) return std::nullopt;
    std::string_view full = (*found)[2];
    // Dropping the 13 characters of "refs/remotes/" turns "refs/remotes/origin/main" into
    // "origin/main", the form the status uses. An upstream elsewhere, such as a local branch, is
    // compared by git's short name.
    bool same_upstream = full.starts_with("refs/remotes/") ? full.substr(13) == upstream : (*found)[3] == upstream;
    if (!same_upstream) return std::nullopt;

    // Resolved to an id once, so both walks below start from the same commit even if the upstream
    // ref moves between them.
    auto upstream_id = verified_id(root, std::string((*found)[2]) + "^{commit}");
    if (!upstream_id) return std::nullopt;
    const std::string& upstream_oid = *upstream_id;

    auto remote_only = rev_list(root, upstream_oid, head);
    if (!remote_only) return std::nullopt;
    auto local_only = rev_list(root, head, upstream_oid);
    if (!local_only) return std::nullopt;
    return IncomingCommits{std::move(*remote_only), std::move(*local_only), std::nullopt};
}

}  // namespace

IncomingCommits read(const std::filesystem::path& root, const std::string& branch,
                     const std::optional<std::string>& head, const std::optional<std::string>& upstream,
                     bool ab_known) {
    // Nothing to compare is not a failure: the sets are empty and no notice is set.
    if (!head || !upstream || !ab_known) return {};
    if (auto marks = compute(root, branch, *head, *upstream)) return std::move(*marks);
    return IncomingCommits{{}, {}, std::string(kNotice)};
}

}  // namespace velto::native_sync_marks

// A remote branch as a new local branch: fetch that one branch, then create the local branch at
// the fetched commit, tracking it, and switch to it.
#include "branches/branch_git.h"
#include "branches/branch_operations.h"
#include "git/local_writes.h"
#include "git/remote.h"
#include "git/rev_parse.h"
#include "git/runner.h"
#include "util/format.h"
#include "util/unicode.h"

namespace velto::native_branch_tree {

Result<SnapshotPtr> fetch_and_checkout_remote_branch(const std::string& repo_path, const std::string& remote_branch,
                                                     const std::string& local_name, const std::string& expected_tip,
                                                     const std::optional<native_identity::IdentityProfile>& identity) {
    auto start = detail::start_with_names(repo_path, remote_branch, local_name);
    if (!start) return fail(start.error());
    const std::filesystem::path& root = start->root;
    const RemoteBranchParts& parts = start->parts;
    if (detail::ref_exists(root, "refs/heads/" + local_name)) {
        return fail("同名本地分支已存在，请更换名称或切换已有分支。");
    }
    const std::string tracking = "refs/remotes/" + remote_branch;
    if (auto same = detail::expect_tip(root, tracking, expected_tip, "远程分支的本地记录已变化，请刷新后重新选择。");
        !same) {
        return fail(same.error());
    }
    const std::string remote(parts.remote);
    // Only the address the fetch reads from: nothing is written to the server here.
    auto url = git_text(root, {"remote", "get-url", remote});
    if (!url) return fail(url.error());
    const native_identity::IdentityProfile* who = identity ? &*identity : nullptr;
    const std::string refspec = "+refs/heads/" + std::string(parts.branch) + ":" + tracking;
    if (auto fetched = explained_authenticated_git(root, {"fetch", remote, refspec}, who, unicode::trim(*url)); !fetched) {
        return fail(fetched.error());
    }
    // The fetch may have brought a newer commit than the user saw: the new branch starts there.
    auto tip = verified_id(root, tracking);
    if (!tip) return fail(tip.error());
    auto switched = checkout_remote_branch(repo_path, remote_branch, local_name, *tip);
    if (!switched && !switched.error().starts_with(kRefreshFailedPrefix)) {
        return fail(velto::format("已获取远程最新提交，但未能创建并切换本地分支：{}", switched.error()));
    }
    return switched;
}

}  // namespace velto::native_branch_tree

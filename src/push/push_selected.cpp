// Only the ticked outgoing commits to the upstream: the newest ticked one itself when the ticks are
// exactly what it adds, else copies made on the remote tip in a temporary worktree. The local
// branch, index and files never move.
#include "git/commit_log.h"
#include "git/remote.h"
#include "git/rev_parse.h"
#include "push/selective_push.h"
#include "push/push_steps.h"
#include "util/format.h"

namespace velto::native_selective_push {

namespace fs = std::filesystem;
using native_identity::IdentityProfile;

namespace {

// Copies `ids`, oldest first, onto the worktree's HEAD; the copy's tip, or the first failure with
// the worktree's cherry-pick aborted.
Result<std::string> copy_commits(const TemporaryWorktree& tree, const std::vector<std::string>& ids,
                                 const IdentityProfile* who) {
    const EnvPairs env = committer_env(who);
    std::optional<std::string> failure;
    for (const auto& id : ids) {
        if (auto picked = git_owned_env(tree.path, {"cherry-pick", "-x", id}, env); !picked) {
            failure = velto::format("复制提交 {} 时失败：{}\n远程未修改，当前工作区未修改。", short_id(id),
                                    picked.error());
            break;
        }
    }
    if (!failure) {
        auto tip = verified_id(tree.path, "HEAD");
        if (tip) return tip;
        failure = tip.error();
    }
    (void)git_owned(tree.path, {"cherry-pick", "--abort"});
    return fail(*failure);
}

Result<SnapshotPtr> push_tip(const fs::path& root, const PushSelectionDialog& sel, const std::string& tip,
                             const IdentityProfile* who, const std::string& url) {
    if (!is_object_id(tip) || !git_owned(root, {"merge-base", "--is-ancestor", sel.remote_oid, tip})) {
        return fail("目标提交不是远程分支的后继，已取消推送。");
    }
    // No force, no lease: the server's fast-forward rule is the guard.
    auto pushed = explained_authenticated_git(root, steps::push_args(sel.remote, {tip + ":refs/heads/" + sel.remote_branch}),
                                              who, url);
    if (!pushed) return fail(pushed.error());

    const std::string tracking = "refs/remotes/" + sel.upstream;
    auto tracked = verified_id(root, tracking);
    if (!tracked) return fail(steps::done_but(tracked.error()));
    // Only from the value the checks saw: a ref git (or anyone else) already moved is left alone.
    if (*tracked == sel.remote_oid) {
        if (auto moved = git_owned(root, {"update-ref", tracking, tip, sel.remote_oid}); !moved) {
            return fail(steps::done_but(moved.error()));
        }
    }
    return refresh_after_mutation(root);
}

}  // namespace

Result<SnapshotPtr> push_selected(PushSelectionDialog sel, std::optional<IdentityProfile> identity) {
    const IdentityProfile* who = identity ? &*identity : nullptr;
    auto root = checked_root(sel.repo);
    if (!root) return fail(root.error());
    constexpr std::string_view kChanged = "本地分支或远程跟踪状态已变化，请重新打开推送列表。";
    if (auto same = steps::expect_branch_at(*root, sel.branch, sel.head_oid, kChanged); !same) return fail(same.error());
    auto tracked = verified_id(*root, "refs/remotes/" + sel.upstream);
    if (!tracked) return fail(tracked.error());
    if (*tracked != sel.remote_oid) return fail(std::string(kChanged));

    // Asked again rather than trusting the plan the dialog showed.
    auto direct = sel.strategy();
    if (!direct) return fail(direct.error());
    auto url = remote_url(*root, sel.remote);
    if (!url) return fail(url.error());
    auto on_server = remote_head(*root, sel.remote, sel.remote_branch, who, *url);
    if (!on_server) return fail(on_server.error());
    if (*on_server != sel.remote_oid) return fail("远程分支已有新变化；本次未推送。请先获取变更并重新选择。");
    const auto ids = sel.selected_ids();

    if (*direct) return push_tip(*root, sel, **direct, who, *url);

    auto tree = TemporaryWorktree::create(*root, sel.remote_oid);
    if (!tree) return fail(tree.error());
    auto tip = copy_commits(*tree, ids, who);
    Result<SnapshotPtr> pushed = tip ? push_tip(*root, sel, *tip, who, *url) : Result<SnapshotPtr>(fail(tip.error()));
    return steps::removing(std::move(*tree), std::move(pushed), "已推送");
}

}  // namespace velto::native_selective_push

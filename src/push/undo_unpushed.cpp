// One unpushed commit taken out of the current branch: its changes stay staged, later commits are
// re-created on its parent in a temporary worktree, and the branch moves exactly once at the end.
#include "git/local_writes.h"
#include "git/commit_log.h"
#include "git/operation_state.h"
#include "git/remote.h"
#include "git/rev_parse.h"
#include "push/selective_push.h"
#include "push/push_steps.h"
#include "util/format.h"

namespace velto::native_selective_push {

namespace fs = std::filesystem;
using native_identity::IdentityProfile;

namespace {

constexpr std::string_view kBranchChanged = "本地分支或提交已变化，请重新打开推送框。";

// A bisect is not among them: it moves no branch, and a bisect that checked out a commit has
// already been refused for its detached HEAD.
// The operation's name when one is under way; empty when none is.
Result<std::string_view> operation_unfinished(const fs::path& root) {
    auto state = operation_state(root);
    if (!state) return fail(state.error());
    OperationState counted = *state;
    counted.bisect = false;
    return operation_name(counted);
}

bool same_ids(const std::vector<PushCommit>& a, const std::vector<PushCommit>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const PushCommit& x, const PushCommit& y) { return x.id == y.id; });
}

// The one write to the user's repository. "reset --soft" would move the branch to `to` whatever it
// points at by now, dropping a commit made meanwhile in a terminal or an editor. This moves only
// the branch, as a soft reset does, and only from `from`.
Result<void> move_branch(const fs::path& root, const std::string& branch, const std::string& to, const std::string& from) {
    auto on = head_branch(root);
    if (!on) return fail(on.error());
    if (!*on || **on != branch) return fail(std::string(kBranchChanged));
    const std::string ref = "refs/heads/" + branch;
    auto moved = git_owned(root, {"update-ref", "-m", "velto: 撤销未推送的提交", ref, to, from});
    if (moved) return {};
    // Only a branch that is no longer where the user saw it is reported as changed.
    auto now = verified_id(root, ref);
    if (now && *now == from) return fail(moved.error());
    return fail(std::string(kBranchChanged));
}

// Re-creates `later` on `parent` in a temporary worktree and moves the branch to the last copy.
// The worktree is removed whatever happens.
Result<void> rebuild_after(const fs::path& root, const PushDialog& dialog, const std::string& parent,
                           std::span<const PushCommit> later, const IdentityProfile* who) {
    auto tree = TemporaryWorktree::create(root, parent);
    if (!tree) return fail(tree.error());
    const EnvPairs env = committer_env(who);

    // Without a committer (no identity, nothing in git's configuration) every copy would fail, and
    // the first failure would read as a conflict between commits: git's own words say what is missing.
    if (auto committer = git_owned_env(tree->path, {"var", "GIT_COMMITTER_IDENT"}, env); !committer) {
        return steps::removing(std::move(*tree), Result<void>(fail(committer.error())), "提交已撤销");
    }
    Result<void> outcome;
    for (const auto& c : later) {
        if (auto picked = git_owned_env(tree->path, {"cherry-pick", c.id}, env); !picked) {
            outcome = fail(velto::format("重建后续提交 {} 时发生冲突：{}\n原分支和文件未修改。请先处理提交之间的依赖。",
                                         short_id(c.id), picked.error()));
            break;
        }
    }
    Result<std::string> tip = fail(std::string());
    if (outcome) {
        tip = verified_id(tree->path, "HEAD");
        if (!tip) outcome = fail(tip.error());
    }
    if (!outcome) {
        (void)git_owned(tree->path, {"cherry-pick", "--abort"});
    } else if (auto still = ensure_undo_state(root, dialog); !still) {
        outcome = fail(still.error());
    } else {
        outcome = move_branch(root, dialog.branch, *tip, dialog.head_oid);
    }

    return steps::removing(std::move(*tree), std::move(outcome), "提交已撤销");
}

}  // namespace

Result<void> ensure_undo_state(const fs::path& root, const PushDialog& dialog) {
    if (auto same = steps::expect_branch_at(root, dialog.branch, dialog.head_oid, kBranchChanged); !same) {
        return fail(same.error());
    }
    if (!dialog.upstream) return fail("当前分支没有上游，无法确定预推送提交。");
    const std::string tracking = "refs/remotes/" + *dialog.upstream;
    // The full upstream ref: git's short form turns "origin/x" into "remotes/origin/x" beside a
    // local branch named "origin/x".
    auto upstream = git_bytes(root, {"for-each-ref", "--format=%(upstream)", "refs/heads/" + dialog.branch});
    if (!upstream) return fail(upstream.error());
    if (std::string_view(*upstream).substr(0, upstream->find('\n')) != tracking) return fail("本地分支的跟踪关系已变化，请重新打开推送框。");
    auto tracked = verified_id(root, tracking);
    if (!tracked) return fail(tracked.error());
    if (!dialog.upstream_oid || *dialog.upstream_oid != *tracked) return fail("远程跟踪状态已变化，请重新打开推送框。");
    return {};
}

Result<SnapshotPtr> undo_unpushed_commit(PushDialog dialog, std::string commit_id, std::optional<IdentityProfile> identity) {
    const IdentityProfile* who = identity ? &*identity : nullptr;
    auto root = checked_root(dialog.repo);
    if (!root) return fail(root.error());
    if (auto state = ensure_undo_state(*root, dialog); !state) return fail(state.error());
    auto unfinished = operation_unfinished(*root);
    if (!unfinished) return fail(unfinished.error());
    if (!unfinished->empty()) return fail(velto::format("当前有未完成的{}，请先完成它。", *unfinished));

    auto fresh = load_outgoing_commits(*root, *dialog.upstream_oid, dialog.head_oid);
    if (!fresh) return fail(fresh.error());
    if (!same_ids(*fresh, dialog.commits) || fresh->empty() || fresh->back().id != dialog.head_oid) {
        return fail("预推送提交已变化，请刷新后重试。");
    }
    auto at = std::find_if(fresh->begin(), fresh->end(), [&](const PushCommit& c) { return c.id == commit_id; });
    if (at == fresh->end()) return fail("该提交不在当前预推送列表中。");
    const std::size_t position = static_cast<std::size_t>(at - fresh->begin());
    if (!replayable_after(*fresh, position)) return fail("此提交之后的历史包含合并或分叉，无法安全地只撤销这一项。");
    const std::string parent = at->parents[0];

    Result<void> undone = position + 1 == fresh->size()
                              ? move_branch(*root, dialog.branch, parent, dialog.head_oid)
                              : rebuild_after(*root, dialog, parent, std::span(*fresh).subspan(position + 1), who);
    if (!undone) return fail(undone.error());
    return refresh_after_mutation(*root);
}

}  // namespace velto::native_selective_push

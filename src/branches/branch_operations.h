#pragma once
// Branch operations of the branch dialogs: local deletes, renames and upstream changes, the
// server-side create, delete and rename, and fetching a remote branch into a new local one.
//
// Each write follows check-then-act: the caller passes the names and commit ids the user saw, the
// operation reads every one of them again with git right before it changes anything, and refuses
// with a finished message when something differs. Every refusal leaves the refs and the
// configuration as they were. Writes run on a job thread and end with the repository read again
// (`refresh_after_mutation`); once something has been written, a later failure carries the prefix
// "操作已完成，但仓库状态刷新失败：".
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/backup_branch.h"
#include "git/snapshot.h"
#include "identity/identity.h"
#include "util/result.h"

namespace velto::native_branch_tree {

// ---- queries --------------------------------------------------------------------------------

// The upstream of the local branch `name`: a remote-tracking name ("remote/branch") when it is
// a remote-tracking branch, else git's full upstream ref as it stands (a local upstream stays
// "refs/heads/…", so it can never pass for a remote-tracking name); none without an upstream or
// when the branch does not exist. Runs git in `root`; the GUI thread may call it.
Result<std::optional<std::string>> branch_upstream(const std::filesystem::path& root, std::string_view name);

// A remote-tracking name split at its first "/": both parts view into `name`.
struct RemoteBranchParts {
    std::string_view remote;
    std::string_view branch;  // may hold "/" itself
};
// "远程分支名称无效。" without a "/", with "/" first or last, or with a leading "-"; the branch part
// must pass `validate_branch_name` ("分支名称无效。").
Result<RemoteBranchParts> remote_branch_parts(std::string_view name);

// ---- local branches -------------------------------------------------------------------------

// Deletes the local branch `name`, which must still be at `expected_tip` and not checked out.
// Without `force` git's safe delete, which refuses unmerged work; with it, for roll-back backup
// branches only, the ref is removed only while it still holds `expected_tip`.
Result<SnapshotPtr> delete_local_branch(const std::string& repo_path, const std::string& name,
                                        const std::string& expected_tip, bool force);

// Renames the local branch `old_name` (still at `expected_tip`) to the free name `new_name`.
Result<SnapshotPtr> rename_local_branch(const std::string& repo_path, const std::string& old_name,
                                        const std::string& expected_tip, const std::string& new_name);

// Makes the remote-tracking branch `target` ("remote/branch", still at `target_tip`) the upstream
// of `local_name` (still at `local_tip`, its upstream still `old_upstream` as `branch_upstream`
// read it when the dialog opened).
Result<SnapshotPtr> set_branch_tracking(const std::string& repo_path, const std::string& local_name,
                                        const std::string& local_tip, const std::optional<std::string>& old_upstream,
                                        const std::string& target, const std::string& target_tip);

// ---- branches on the server -----------------------------------------------------------------
// `identity` is the active identity's copy, or none; its token reaches git only through the
// child's environment. Every check runs before the first push; the pushes carry an exact lease.
// Names typed by the user are passed trimmed.

// Creates `new_name` on the remote of `source` ("remote/branch") at `source_tip`, the commit the
// user saw; the new remote-tracking branch follows.
Result<SnapshotPtr> create_remote_branch(const std::string& repo_path, const std::string& source,
                                         const std::string& source_tip, const std::string& new_name,
                                         const std::optional<native_identity::IdentityProfile>& identity);

// Deletes the branch behind the remote-tracking `name` from its server while it is still at
// `expected_tip`; refuses the server's default branch and the current branch's upstream.
Result<SnapshotPtr> delete_remote_branch(const std::string& repo_path, const std::string& name,
                                         const std::string& expected_tip,
                                         const std::optional<native_identity::IdentityProfile>& identity);

// Renames the server branch behind `source` to `new_name` on the same remote: creates the new
// name at `expected_tip`, then deletes the old one (two pushes: servers cannot rename atomically);
// the remote-tracking refs and the local branches that tracked the old name follow.
Result<SnapshotPtr> rename_remote_branch(const std::string& repo_path, const std::string& source,
                                         const std::string& expected_tip, const std::string& new_name,
                                         const std::optional<native_identity::IdentityProfile>& identity);

// ---- leaving a detached HEAD -----------------------------------------------------------------

// Begins every notice about commits that a switch left on no ref; the shell titles the notice by it.
inline constexpr std::string_view kLeftBehindPrefix = "离开游离的 HEAD 时";

// The commits a detached HEAD held that nothing holds once HEAD has moved on, counted as git's own
// checkout counts them for its warning: reachable from the old HEAD, from no ref (branches,
// remote-tracking branches, tags, the stash, any other) and not from the new HEAD. Another work
// tree's HEAD keeps nothing, for git as here.
struct LeftBehind {
    std::string head;  // the old HEAD, abbreviated as git abbreviates it
    std::size_t count = 0;
    // (abbreviated id, subject) of the first of them in git's order, as many as the notice names.
    std::vector<std::pair<std::string, std::string>> named;
};
// git names four of them, and a fifth only when it is the last: a line "and 1 more" would say less.
inline constexpr std::size_t kLeftBehindNamed = 4;

// What `old_head` (a full commit id) leaves behind in the repository at `root` as it is now.
Result<LeftBehind> left_behind(const std::filesystem::path& root, const std::string& old_head);
// The notice for `left` (count above 0): the commits, and how to keep them with a branch.
std::string left_behind_notice(const LeftBehind& left);

// A switch's new snapshot and, after a switch away from a detached HEAD that left commits on no
// ref, the notice naming them.
struct SwitchOutcome {
    SnapshotPtr snapshot;
    std::optional<std::string> notice;
};
// Runs `move`, a switch of HEAD in the repository at `repo_path` that ends with the repository
// read again, and says what it left behind. The switch is never refused for it: git allows it, and
// the notice tells what git did. When only the refresh after the switch failed, the notice follows
// that message.
Result<SwitchOutcome> switch_away(const std::string& repo_path, const std::function<Result<SnapshotPtr>()>& move);

// ---- remote checkout ------------------------------------------------------------------------

// Fetches the branch of `remote_branch` ("remote/branch", which must still be at `expected_tip`
// locally) into its remote-tracking ref, then creates `local_name` at the fetched commit,
// tracking it, and switches to it.
Result<SnapshotPtr> fetch_and_checkout_remote_branch(const std::string& repo_path, const std::string& remote_branch,
                                                     const std::string& local_name, const std::string& expected_tip,
                                                     const std::optional<native_identity::IdentityProfile>& identity);

}  // namespace velto::native_branch_tree

namespace velto::native_branch_tree_testing {
// Tests only: runs after each server-side push that went through, before the program looks at the
// remote-tracking refs (none: nothing), so a test can move a ref as a fetch meanwhile would.
void set_after_push(std::function<void()> hook);
}  // namespace velto::native_branch_tree_testing

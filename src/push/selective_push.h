#pragma once
// The guarded push: the push dialog's state, read from a snapshot when the dialog opens, and the
// three writes that consume it. Pushing HEAD to several remote branches of one remote, pushing only
// the ticked outgoing commits (directly, or copied onto the remote tip in a throw-away worktree),
// and taking one unpushed commit out of the branch with its changes staged.
//
// Every fact a write relies on is copied into the state at load, so each write can refuse when the
// repository or the server changed since the user looked. Nothing is ever forced: the server's
// fast-forward rule and "--atomic" are the guards, tracking refs move only from their old value.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/snapshot.h"
#include "identity/identity.h"
#include "util/result.h"

namespace velto::native_selective_push {

// One outgoing commit: on HEAD, not on the upstream.
struct PushCommit {
    std::string id;                    // full id: 40 (SHA-1) or 64 (SHA-256) lower-case hex digits
    std::vector<std::string> parents;  // as the log gives them; empty for a root commit
    std::string subject;               // trimmed
    bool selected = false;             // the row's tick box
};

// One remote-tracking branch HEAD can be pushed to.
struct PushTarget {
    std::string name;    // "remote/branch", the key in Snapshot::remote_branches
    std::string remote;  // before the first "/"
    std::string branch;  // after it
    std::string oid;     // the tracking ref's commit at load
    bool selected = false;
};

// What deciding a selective push needs, taken from the dialog in one pass so that a worker can
// answer it without a copy of a long commit list.
struct StrategyQuestion {
    std::string repo;
    std::string remote_oid;
    std::vector<std::string> ids;  // the ticked commits, oldest first
    bool ticked_merge = false;     // a ticked commit has more than one parent
};

// How the ticked commits can reach the remote branch: the id to push directly, none for a
// replay, or a message (nothing ticked; a merge among commits that would need copying). Runs
// "rev-list".
Result<std::optional<std::string>> answer_strategy(const StrategyQuestion& question);

// The plan for pushing only ticked commits to the current upstream; present only when allowed.
struct PushSelectionDialog {
    std::string repo;
    std::string branch;         // the local branch
    std::string upstream;       // "remote/branch"
    std::string remote;
    std::string remote_branch;
    std::string remote_oid;     // refs/remotes/<upstream> as the dialog read it
    std::string head_oid;       // HEAD, found on the branch at the snapshot's commit in that reading
    std::vector<PushCommit> commits;  // outgoing from remote_oid, oldest first; ticks live here
    // Absent: not computed. Present and empty: the ticked commits are copied (replay). Present with
    // an id: that newest ticked commit is pushed as it is.
    std::optional<std::optional<std::string>> plan;

    // Ids of the ticked commits, oldest first.
    std::vector<std::string> selected_ids() const;
    StrategyQuestion strategy_question() const;
    // `answer_strategy` of this selection's question, on the calling thread (the push's job).
    Result<std::optional<std::string>> strategy() const;
};

// The whole dialog. Created by `load`, edited by the dialog, moved whole into a confirmed job.
struct PushDialog {
    std::string repo;
    std::string branch;
    std::string head_oid;
    std::optional<std::string> upstream;
    std::optional<std::string> upstream_oid;  // absent when no outgoing list was built
    std::vector<PushCommit> commits;          // outgoing, oldest first (parents before children)
    std::vector<PushTarget> targets;          // sorted by name, bytewise
    std::optional<PushSelectionDialog> selection;
    std::optional<std::string> undo_target;   // the undo confirmation is showing for this id
    bool confirm_targets = false;             // the push-to-targets confirmation is showing
    // `can_undo_commit` of every row, worked out once at load so that drawing a long list asks
    // nothing per row per frame. Empty for a dialog made another way.
    std::vector<bool> undoable;

    // Reads the repository again on the calling thread (a worker: it can take seconds on a long
    // outgoing list); the dialog or the reason it cannot open. The selection section is added only when it can be built; its failures stay silent.
    static Result<PushDialog> load(const Snapshot& snapshot);

    // Whether the commit at `index` can be undone on its own (`replayable_after` on `commits`).
    bool can_undo_commit(std::size_t index) const;
    // Copies of the ticked targets, in list order.
    std::vector<PushTarget> selected_targets() const;
    // The one remote of the ticked targets, or why there is none.
    Result<std::string> selected_remote() const;
};

// Exactly 40 or 64 lower-case hexadecimal digits: a full object id of either hash.
bool is_object_id(std::string_view text);

// "log --reverse --topo-order" of upstream_oid..head in `repo`: the outgoing commits, oldest first.
// Lines that do not parse (fewer than three fields, a first field that is no full id) are skipped.
Result<std::vector<PushCommit>> load_outgoing_commits(const std::filesystem::path& repo, std::string_view upstream_oid,
                                                      std::string_view head);

// Whether the commit at `index` can be taken out and every later commit re-applied on its parent
// one by one: it has one parent, and every later commit has exactly the previous one as parent.
bool replayable_after(std::span<const PushCommit> commits, std::size_t index);

// What the server holds for "refs/heads/" + branch (a full id), asked through `url` with the
// identity's token, or a message.
Result<std::string> remote_head(const std::filesystem::path& root, std::string_view remote, std::string_view branch,
                                const native_identity::IdentityProfile* identity, std::string_view url);

// HEAD pushed to every ticked target of one remote in one push ("--atomic" with two or more),
// after checking again what the user saw. Runs on the job thread; returns the fresh snapshot.
Result<SnapshotPtr> push_to_targets(PushDialog dialog, std::optional<native_identity::IdentityProfile> identity);

// Only the ticked commits to the upstream: the newest ticked one itself when the ticks are exactly
// what it adds, else copies made in a temporary worktree. The local branch never moves.
Result<SnapshotPtr> push_selected(PushSelectionDialog selection, std::optional<native_identity::IdentityProfile> identity);

// Takes the outgoing commit `commit_id` out of the branch; its changes end up staged with whatever
// was staged before, the working tree is not touched, later commits are re-created on its parent.
// The identity only supplies the committer of the re-created commits. The server is not contacted.
Result<SnapshotPtr> undo_unpushed_commit(PushDialog dialog, std::string commit_id,
                                         std::optional<native_identity::IdentityProfile> identity);

// The branch, HEAD, the branch's upstream and the upstream's commit are still those of the dialog.
Result<void> ensure_undo_state(const std::filesystem::path& root, const PushDialog& dialog);

// A detached git worktree of `repo`, in a private folder of its own under the temporary folder.
// It does not remove itself: its owner calls `remove` on every path once it was created.
struct TemporaryWorktree {
    std::filesystem::path repo;  // the repository it is registered in
    std::filesystem::path path;  // the worktree folder

    // One more for every creation attempt, so two made in the same nanosecond still differ.
    static inline std::atomic<std::uint64_t> NEXT{0};

    // A new folder "velto-selective-push-{pid}-{ns}-{NEXT}-XXXXXX" (mode 0700, made by mkdtemp)
    // with `commit` checked out, detached.
    static Result<TemporaryWorktree> create(const std::filesystem::path& root, std::string_view commit);
    // "worktree remove --force"; when git cannot (a lock, a damaged entry), the folder is removed
    // without following links and then only this worktree's own administrative entry. Success when
    // neither remains; otherwise a message that names what remains.
    Result<void> remove() &&;
};

namespace push_testing {
// Tests only: the fallback clean-up of a temporary worktree fails to delete anything, as a folder
// on a disk that went away would.
void refuse_fallback_removal(bool refuse);
}  // namespace push_testing

}  // namespace velto::native_selective_push

#pragma once
// The history page's branch filter, the states of the branch dialogs the shell holds and what the
// branch lists hand to their dispatcher.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "git/snapshot.h"
#include "util/clock.h"

namespace velto::native_branch_tree {

struct BranchScope {
    enum class Kind { All, Local, Remote };
    Kind kind = Kind::All;
    std::string name;  // Local: the branch; Remote: "remote/branch"; All: empty

    static BranchScope all() { return {}; }
    static BranchScope local(std::string name) { return {Kind::Local, std::move(name)}; }
    static BranchScope remote(std::string name) { return {Kind::Remote, std::move(name)}; }
    bool operator==(const BranchScope&) const = default;

    // Where the history walk starts: for All every local tip, then (with `include_remote`) every
    // remote-tracking tip, in the maps' own order and with repeats, then a detached HEAD; for a
    // branch its one tip, or nothing when the snapshot lacks it (a remote-tracking branch counts
    // only with `include_remote`).
    std::vector<std::string> tips(const Snapshot& snapshot, bool include_remote) const;
    // "所有分支", "本地：{}" or "远程：{}", the name decoded: a text to draw, never a name for git.
    std::string label() const;
    // All always; a branch while the snapshot has it, a remote-tracking one only with `include_remote`.
    bool exists(const Snapshot& snapshot, bool include_remote) const;
};

// What a branch name refers to: a row of the local list or of the remote-tracking list, the
// target of a rename or a deletion.
enum class BranchKind : std::uint8_t { Local = 0, RemoteTracking = 1 };

// ---- dialog records: the names and commit ids the user saw when the dialog opened -----------

// Fetch a remote-tracking branch and check it out under a local name.
struct RemoteCheckout {
    std::string remote_branch;  // "remote/branch"
    std::string tip;
    std::string local_name;     // as typed; starts as the text after the first "/", drawn (checkout_name)
};

// Create a branch on the server from the tip of a remote-tracking branch.
struct RemoteBranchCreateDialog {
    std::string repo;
    std::string source;  // "remote/branch"
    std::string source_tip;
    std::string new_name;  // as typed, on the source's remote
};

// Make a remote-tracking branch the upstream of a local branch.
struct BranchTrackingDialog {
    std::string repo;
    std::string local_branch;
    std::string local_tip;
    std::optional<std::string> old_upstream;  // as read when the dialog opened
    std::string target;  // "remote/branch"
    std::string target_tip;
    bool acknowledged = false;
};

// The branch a rename or a deletion is about.
struct BranchDeleteTarget {
    BranchKind kind = BranchKind::Local;
    std::string name;  // local name, or "remote/branch"
    std::string tip;
    bool operator==(const BranchDeleteTarget&) const = default;
};

struct BranchRenameDialog {
    std::string repo;
    BranchDeleteTarget target;
    std::string new_name;  // as typed; starts as the old local name or the branch part alone, drawn
    bool acknowledged = false;  // asked for a rename on the server only
};

struct BranchDeleteDialog {
    std::string repo;
    BranchDeleteTarget target;
    std::string confirmation;  // the backup branch's full name typed again, compared untrimmed
    bool acknowledged = false;
    bool force_backup = false;  // delete a roll-back backup with its unmerged commits
};

// ---- what the branch lists ask for --------------------------------------------------------

// One action of the branch lists per frame; the widget drawn last in the frame wins.
namespace branch_action {
struct Select {
    BranchScope scope;
};
struct Switch {
    std::string name;
};
struct RequestRemoteCheckout {
    std::string name;
};
struct CreateRemote {
    std::string source;
};
struct SetTracking {
    std::string local;
    std::string remote;
};
struct Rename {
    BranchScope scope;
};
struct Delete {
    BranchScope scope;
};
}  // namespace branch_action
using BranchAction = std::variant<branch_action::Select, branch_action::Switch, branch_action::RequestRemoteCheckout,
                                  branch_action::CreateRemote, branch_action::SetTracking, branch_action::Rename,
                                  branch_action::Delete>;

// The remote-tracking names of one snapshot in byte order, sorted once per snapshot: with many
// branches a sort every frame would cost more than drawing the visible rows.
class RemoteNames {
public:
    const std::vector<std::string>& of(const SnapshotPtr& snapshot);

private:
    std::weak_ptr<const Snapshot> source_;  // never keeps an old snapshot alive
    std::vector<std::string> names_;
};

// A click on a local row of the branches page, held back for the double-click time: the scope
// change shows 提交图谱, and the second click of a double click would then never reach the page.
struct PendingRowClick {
    std::string repo;
    std::string name;
    Instant at;
    int frame = 0;  // the last frame that drew the page; a page left meanwhile drops the click
};

}  // namespace velto::native_branch_tree

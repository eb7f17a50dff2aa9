#pragma once
// The history page's branch filter and the states of the branch dialogs the shell holds.
#include <string>
#include <vector>

#include "git/snapshot.h"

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
    // remote-tracking tip, in the maps' own order and with repeats; for a branch its one tip, or
    // nothing when the snapshot lacks it (a remote-tracking branch counts only with `include_remote`).
    std::vector<std::string> tips(const Snapshot& snapshot, bool include_remote) const;
    // "所有分支", "本地：{}" or "远程：{}".
    std::string label() const;
    // All always; a branch while the snapshot has it, a remote-tracking one only with `include_remote`.
    bool exists(const Snapshot& snapshot, bool include_remote) const;
};

struct RemoteCheckout {};
struct RemoteBranchCreateDialog {};
struct BranchTrackingDialog {};
struct BranchRenameDialog {};
struct BranchDeleteDialog {};

}  // namespace velto::native_branch_tree

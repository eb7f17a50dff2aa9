#pragma once
// The history page's branch filter and the states of the branch dialogs the shell holds.
#include <string>

namespace velto::native_branch_tree {

struct BranchScope {
    enum class Kind { All, Local, Remote };
    Kind kind = Kind::All;
    std::string name;  // Local: the branch; Remote: "remote/branch"; All: empty

    static BranchScope all() { return {}; }
    static BranchScope local(std::string name) { return {Kind::Local, std::move(name)}; }
    static BranchScope remote(std::string name) { return {Kind::Remote, std::move(name)}; }
    bool operator==(const BranchScope&) const = default;
};

struct RemoteCheckout {};
struct RemoteBranchCreateDialog {};
struct BranchTrackingDialog {};
struct BranchRenameDialog {};
struct BranchDeleteDialog {};

}  // namespace velto::native_branch_tree

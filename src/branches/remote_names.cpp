// The remote-tracking names of a snapshot, sorted once per snapshot for the branch lists.
#include <algorithm>

#include "branches/branch_tree.h"

namespace velto::native_branch_tree {

const std::vector<std::string>& RemoteNames::of(const SnapshotPtr& snapshot) {
    if (!snapshot) {
        source_.reset();
        names_.clear();
        return names_;
    }
    if (source_.lock() == snapshot) return names_;
    names_.clear();
    names_.reserve(snapshot->remote_branches.size());
    for (const auto& [name, branch] : snapshot->remote_branches) names_.push_back(name);
    std::sort(names_.begin(), names_.end());  // std::string's order is plain byte order
    source_ = snapshot;
    return names_;
}

}  // namespace velto::native_branch_tree

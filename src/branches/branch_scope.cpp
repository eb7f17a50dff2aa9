// The history filter: the branch or branches it shows and its label.
#include "branches/branch_tree.h"
#include "util/format.h"
#include "util/unicode.h"

namespace velto {

namespace native_branch_tree {

std::vector<std::string> BranchScope::tips(const Snapshot& snapshot, bool include_remote) const {
    std::vector<std::string> out;
    switch (kind) {
        case Kind::All:
            out.reserve(snapshot.local_heads.size() + (include_remote ? snapshot.remote_branches.size() : 0));
            for (const auto& [branch, tip] : snapshot.local_heads) out.push_back(tip);
            if (include_remote) {
                for (const auto& [branch, remote] : snapshot.remote_branches) out.push_back(remote.oid);
            }
            // The log holds HEAD's commits too: a detached HEAD's own commits (made there, a
            // checked-out tag, a rebase under way) are on no branch, and the count would name
            // commits the table never draws. On a branch HEAD is that branch's tip already.
            if (snapshot.head && snapshot.detached()) out.push_back(*snapshot.head);
            break;
        case Kind::Local:
            if (auto it = snapshot.local_heads.find(name); it != snapshot.local_heads.end()) out.push_back(it->second);
            break;
        case Kind::Remote:
            if (!include_remote) break;
            if (auto it = snapshot.remote_branches.find(name); it != snapshot.remote_branches.end()) {
                out.push_back(it->second.oid);
            }
            break;
    }
    return out;
}

std::string BranchScope::label() const {
    switch (kind) {
        case Kind::Local: return velto::format("本地：{}", unicode::from_utf8_lossy(name));
        case Kind::Remote: return velto::format("远程：{}", unicode::from_utf8_lossy(name));
        case Kind::All: break;
    }
    return "所有分支";
}

bool BranchScope::exists(const Snapshot& snapshot, bool include_remote) const {
    switch (kind) {
        case Kind::Local: return snapshot.local_heads.contains(name);
        case Kind::Remote: return include_remote && snapshot.remote_branches.contains(name);
        case Kind::All: break;
    }
    return true;
}

}  // namespace native_branch_tree

}  // namespace velto

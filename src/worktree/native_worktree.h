#pragma once
// The working-tree panel's state held by the shell.
#include <string>
#include <vector>

namespace velto::native_worktree {

struct WorktreeState {
    std::string filter;
    std::vector<std::string> staged_selection;
    std::vector<std::string> unstaged_selection;
    float groups_ratio = 0.5f;
    // The working-tree diff on display is the staged one.
    bool diff_staged = false;
    bool operator==(const WorktreeState&) const = default;
};

}  // namespace velto::native_worktree

#pragma once
// The working-tree panel: its state held by the shell, and the two file groups (staged and
// unstaged) it draws. A group changes nothing in the repository: every request of the user leaves
// `file_group` as an `Action`, which the panel (VeltoApp::draw_worktree_files) runs.
//
// Per-frame work is bounded by the rows on screen: what depends only on the snapshot and the
// filter (the group's files, the visible list, the selected count) is kept in the group's
// selection and rebuilt when one of them changes.
#include <imgui.h>
#include <imgui_internal.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "git/snapshot.h"

namespace velto::native_worktree {

struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using PathSet = std::unordered_set<std::string, PathHash, std::equal_to<>>;
using PathViews = std::unordered_set<std::string_view, PathHash, std::equal_to<>>;

// What a group keeps of the snapshot it drew last; rebuilt when the snapshot or the filter changes.
struct GroupCache {
    SnapshotPtr snapshot;                 // held, so the pointers below stay valid
    std::size_t total = 0;                // files of the group
    std::optional<std::string> filter;    // the filter text `visible` was built for
    std::vector<const RepoFile*> visible;
    std::optional<std::uint64_t> counted; // the selection version `selected_visible` was counted for
    std::size_t selected_visible = 0;
    std::optional<std::uint64_t> candidates_for;  // the same for the ".gitignore" menu's paths
    std::vector<std::string> ignore_candidates;
};

// The selected paths of one group. Order plays no part: actions list paths in visible order.
class Selection {
public:
    bool contains(std::string_view path) const { return paths_.find(path) != paths_.end(); }
    void insert(std::string_view path);
    void erase(std::string_view path);
    void clear();
    std::size_t size() const { return paths_.size(); }
    bool empty() const { return paths_.empty(); }
    const PathSet& paths() const { return paths_; }
    // Changes with every change of the paths.
    std::uint64_t version() const { return version_; }
    // Drops every path that is not in `keep`.
    void keep_only(const PathViews& keep);

    GroupCache cache;

    bool operator==(const Selection& other) const { return paths_ == other.paths_; }

private:
    PathSet paths_;
    std::uint64_t version_ = 0;
};

struct WorktreeState {
    std::string filter;
    Selection staged_selection;
    Selection unstaged_selection;
    float groups_ratio = 0.5f;
    // The working-tree diff on display is the staged one.
    bool diff_staged = false;
    // The staged files of the snapshot last asked about (the footer's count, the commit dialog).
    SnapshotPtr staged_of;
    std::vector<std::string> staged;

    bool operator==(const WorktreeState& o) const {
        return filter == o.filter && staged_selection == o.staged_selection &&
               unstaged_selection == o.unstaged_selection && groups_ratio == o.groups_ratio &&
               diff_staged == o.diff_staged;
    }
    // `staged_paths` of the snapshot's files, computed once per snapshot (none: empty).
    const std::vector<std::string>& staged_of_snapshot(const SnapshotPtr& snapshot);
};

// The paths of the files whose staged flag is set, in snapshot order.
std::vector<std::string> staged_paths(const std::vector<RepoFile>& files);

// What the user asked of a group in one frame.
struct Action {
    struct Open {  // show the diff of this file in this group
        bool staged = false;
        std::string path;
        bool operator==(const Open&) const = default;
    };
    struct Stage {  // stage the paths (asked by the unstaged group) or unstage them
        bool stage = false;
        std::vector<std::string> paths;
        bool operator==(const Stage&) const = default;
    };
    struct Ignore {  // literal rules for these untracked paths in the root ".gitignore"
        std::vector<std::string> paths;
        bool operator==(const Ignore&) const = default;
    };
    std::variant<Open, Stage, Ignore> value;
    bool operator==(const Action&) const = default;
};

// The row whose diff is on display: its path and group.
struct ShownFile {
    std::string_view path;
    bool staged = false;
};

// The group's files in snapshot order whose path as drawn holds the filter, both lower-cased the
// full Unicode way; the filter is trimmed first, and an empty one keeps every file of the group.
std::vector<const RepoFile*> files_in_group(const std::vector<RepoFile>& files, bool staged, std::string_view filter);
// The visible paths in visible order: all of them, or only the selected ones.
std::vector<std::string> action_paths(const std::vector<const RepoFile*>& visible, const Selection& selection, bool all);
// Selects every visible path, or unselects them; paths hidden by the filter are left alone.
void select_visible(Selection& selection, const std::vector<const RepoFile*>& visible, bool select);
// One line at 12 points from rect's left edge, centred vertically, clipped to rect (within the
// current clip area); adds nothing to the layout.
void text(const ImRect& rect, std::string_view text, ImU32 colour);

// The untracked files among the selected visible ones, which the ".gitignore" menu offers.
std::vector<std::string> ignore_candidates(const std::vector<const RepoFile*>& visible, const Selection& selection);
// The change-kind icon of a status letter (anything unknown, or longer than a letter, is "modified").
int icon_kind(std::string_view status);
// The header's height for the group's width and height.
float header_height(float width, float height);
// "{}  ({})" with the group's name and "{visible}/{total}" while a filter is set, else the total.
std::string title(bool staged, std::size_t visible, std::size_t total, bool filtered);
// Whether the select-all box shows checked and whether it can be changed.
struct SelectAllState {
    bool checked = false;
    bool enabled = false;
};
SelectAllState select_all_state(std::size_t visible, std::size_t selected_visible, std::size_t selection_size,
                                bool busy);

// The commit dialog's content width: the window's width less 60 points, at most 520.
float commit_dialog_width(float screen_width);

// A button with white text on the blue of the page's main actions ("填写提交信息", the commit).
bool primary_button(const char* label, ImVec2 size);

// The one action of a frame: the staged group's when both groups answered one.
std::optional<Action> frame_action(std::optional<Action> staged, std::optional<Action> unstaged);

// Draws one group into `rect` (screen points) of the current window from the snapshot's files,
// narrowed by `filter`; `selection` is the group's and is changed in place. Answers the action
// the user took in this frame, if any.
std::optional<Action> file_group(const ImRect& rect, const SnapshotPtr& snapshot, bool staged, const std::string& filter,
                                 Selection& selection, const std::optional<ShownFile>& shown, bool busy);

inline constexpr float ROW_HEIGHT = 22.0f;
inline constexpr float FONT_SIZE = 12.0f;
inline constexpr float NARROW_BELOW = 390.0f;
inline constexpr float SEARCH_HEIGHT = 28.0f;  // the filter row above the groups
inline constexpr float FOOTER_HEIGHT = 32.0f;  // the commit footer below them
inline constexpr float MIN_GROUP_ROWS = 2.0f;

// The least height of one group of `width`: its header and two rows.
float group_min_height(float width);
// The least height of the file panel's content: the filter row, both groups with the bar
// between them, and the footer.
float files_min_height(float width);

}  // namespace velto::native_worktree

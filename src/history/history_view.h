#pragma once
// The history page's table, header and commit detail.
#include <imgui.h>
#include <imgui_internal.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/file_icons.h"
#include "ui/split_view.h"
#include "git/snapshot.h"
#include "history/history_model.h"
#include "worktree/history_diff_loaders.h"

namespace velto::native_history_view {

// The split and the bordered panel are the toolkit layer's; the history page and its tests name
// them as its own.
using split_view::bordered_panel;
using split_view::cell_text;
using split_view::CELL_FONT_SIZE;
using split_view::dragged_ratio;
using split_view::Panel;
using split_view::split;
using split_view::SPLIT_BAR;
using split_view::split_layout;
using split_view::SplitLayout;
using split_view::SplitMinimums;
using split_view::TITLE_BAR;

// ---- The history table: a header of five resizable columns, the working-tree row and one row per
// shown commit with its lanes, sync badge, branch labels, subject, date, author and short id.

inline constexpr float ROW_HEIGHT = 21.0f;
inline constexpr float HEADER_HEIGHT = 23.0f;

// What the user asked for in one frame; all empty when nothing happened. Commits are named by
// their full id: the rows on screen may still be those of the snapshot before the current one.
struct TableAction {
    // Absent: no change; empty: the working-tree row; else the chosen commit's id.
    std::optional<std::optional<std::string>> select;
    std::optional<std::string> rollback;  // full id chosen with "本地仓库回退此版本"
    std::optional<std::string> undo;      // full id chosen with "撤销提交"
};

using ColumnWidths = std::array<float, 5>;  // graph, message, date, author, commit

struct ColumnDrag {
    int divider = 0;  // 0..3, between column i and i + 1
    float press_x = 0;
    ColumnWidths start{};
};

// The column layout, one for the whole program: read at the start of a
// table frame, written back at its end.
struct ColumnState {
    std::optional<ColumnDrag> drag;
    std::optional<std::uint64_t> last_pass;  // frame number the header was last drawn enabled
    std::optional<ColumnWidths> widths;      // chosen by the user; none = the defaults
};
ColumnState read_columns();
void write_columns(const ColumnState& state);

// max(16 × lanes + 24, 84): wide enough for every lane.
float graph_column_width(std::size_t lanes);

// The graph column's bounds. A history with thousands of open lanes would otherwise push the
// subject, date, author and id off the screen and keep them there: its default and its minimum
// stop at 40 % of the table (never below 84), while a divider drag may still widen it to every lane.
struct GraphBounds {
    float least = 84;  // the default and the minimum
    float most = 84;   // every lane shown
};
GraphBounds graph_bounds(std::size_t lanes, float avail);

// The widths with nothing stored, for the table's available width less 16.
ColumnWidths default_widths(const GraphBounds& graph, float avail);
// This frame's widths: the defaults, or the stored ones raised to their minimums with the message
// column taking what is left.
ColumnWidths frame_widths(const std::optional<ColumnWidths>& stored, const GraphBounds& graph, float avail);
// Divider `divider` moved by `delta` from the widths at the press: only its two neighbours change,
// neither below its minimum, so the sum stays. The graph's divider is the one exception: once the
// message column is at its minimum, the graph goes on widening (up to every lane) and the table
// with it.
ColumnWidths moved_widths(const ColumnWidths& start, int divider, float delta, const GraphBounds& graph);

// The four dividers of the header: drags, Escape, a double-click back to the defaults. Changes
// `widths` for this frame and `state` for the next. `window_focused`: the application window has
// the input focus (a drag ends when it goes).
void column_handles(ColumnState& state, ColumnWidths& widths, const ImRect& header, const GraphBounds& graph,
                    float avail, bool window_focused);

enum class SyncBadge { None, ToPull, ToPush };
SyncBadge sync_badge(const native_sync_marks::IncomingCommits& incoming, std::string_view id);
// "未拉取：…" for the header's note and a commit's hover text.
std::string pull_explanation(const Snapshot& snapshot);
std::string commit_tooltip(const Commit& commit, SyncBadge badge, const Snapshot& snapshot);
// "{} 个文件 · {} 已暂存" of the working-tree row.
std::string worktree_row_text(const Snapshot& snapshot);
// The date as "2024-05-01 09:30".
std::string date_cell(std::string_view date);

// Where a row's branch labels go: from `cursor`, each clamp(7 × characters + 16, 40, 150) wide
// and 4 apart, until the next one would end beyond `limit`.
struct LabelBox {
    std::uint32_t tip;  // index into Labels::tips
    float x;
    float width;
};
float label_width(std::string_view name);
std::vector<LabelBox> place_labels(const history_model::Labels& labels, std::string_view commit, bool show_remote,
                                   float cursor, float limit);

// The roll-back entry of a commit's menu: enabled, or why not.
struct RollbackEntry {
    bool enabled = true;
    std::string_view reason;
};
RollbackEntry rollback_entry(bool busy, bool is_head);

// Where `id` is in `snapshot`'s commits, or nothing. `model` (when it shows `snapshot`) answers
// from its index; otherwise the list is searched once per list and id.
std::optional<std::size_t> find_commit(const Snapshot& snapshot, const history_model::Model* model,
                                       std::string_view id);

// Draws the table in the current window and answers the user's requests. `model` gives the rows
// and lanes. A model of an earlier snapshot of the same repository is drawn until the one of
// `snapshot` is ready, so the rows never blink away; when the new one comes, the first commit on
// screen stays where it was. Without a model only the working-tree row is there. `selection` is
// the selected commit's id (none: the working-tree row).
TableAction history_table(const Snapshot& snapshot, const history_model::Model* model,
                          std::optional<std::string_view> selection, bool show_remote, bool busy, bool enabled,
                          bool window_focused = true);

// ---- The history page's header and the commit detail.

// "查看：{} · 工作分支：{} · {} 次提交 · {} 个变更".
std::string page_summary(const Snapshot& snapshot, const native_branch_tree::BranchScope& scope);
// The note beside it: its text and hover text, or nothing.
struct SyncNote {
    std::string text;
    std::string hover;
};
std::optional<SyncNote> sync_note(const Snapshot& snapshot);

// The five lines above a commit's files: id, author, date, parents, subject.
std::array<std::string, 5> detail_lines(const Commit& commit);
// Counted once when a detail is adopted, not per frame.
struct DetailSums {
    std::size_t files = 0;
    std::uint64_t additions = 0;
    std::uint64_t deletions = 0;
};
DetailSums detail_sums(const std::vector<native_history::CommitFile>& files);
std::string detail_summary(const DetailSums& sums);
FileIconKind file_icon(std::string_view status);
// "二进制" or "+{}  -{}".
std::string file_counts(const native_history::CommitFile& file);
std::string file_tooltip(const native_history::CommitFile& file);

}  // namespace velto::native_history_view

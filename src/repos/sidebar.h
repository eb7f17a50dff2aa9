#pragma once
// The sidebar's decisions, apart from its drawing (VeltoApp::draw_sidebar and its parts,
// src/app/repos/sidebar.cpp): which recent entries are shown and how they split by identity, the
// texts and widths of a row, where a dragged row would land, and what "验证并关联当前身份" does.
// The free functions are defined in src/repos/sidebar.cpp; the choices that read the application
// (VeltoApp::shown_recent, recent_row_menu, current_repo_binding_decision) in src/app/repos/sidebar.cpp.
#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// The recent entries the list shows this frame. With a split, the entries bound to another
// identity follow the others and start at `other_start`.
struct ShownRecent {
    std::vector<std::string> paths;
    std::optional<std::size_t> other_start;
    bool whole_list = false;  // manage mode, 查看全部, or no active identity
};

// The weak line of an empty list.
std::string_view empty_recent_text(bool whole_list);

// A row's name: the path's last component, or the whole path when it has none.
std::string recent_row_name(const std::string& path);

// The name button's width for the row's two counts; `spacing` is the style's horizontal item
// spacing. Never below 48 points.
float recent_name_width(float available, std::uint32_t dirty, std::uint32_t behind, float spacing, bool manage);

// The name buttons of the rows drawn this frame, in display order.
struct RecentRowRect {
    std::string path;
    ImVec2 min;
    ImVec2 max;
};
using RecentRowDrop = std::vector<RecentRowRect>;

struct RecentDropTarget {
    std::size_t index = 0;  // into the rows
    bool after = false;
    bool operator==(const RecentDropTarget&) const = default;
};

// Where a dragged row lands for the pointer: the first row whose centre lies below it (before
// that row), else after the last row; none outside the visible rectangle `clip_min`..`clip_max`,
// more than 4 points above the first row or below the last, or across the split (a row bound
// to another identity stays in its group; `dragged_other` is whether the dragged row is one).
std::optional<RecentDropTarget> recent_drop_target(const RecentRowDrop& rows, std::optional<ImVec2> pointer,
                                                   ImVec2 clip_min, ImVec2 clip_max,
                                                   std::optional<std::size_t> other_start, bool dragged_other);

// Which entries of a row's context menu may be chosen.
struct RecentRowMenu {
    bool remove = false;  // 从最近仓库移除（保留文件）
    bool erase = false;   // 永久删除本地文件夹…
    bool operator==(const RecentRowMenu&) const = default;
};

// What "验证并关联当前身份" does: open the configuration for the active identity (with a notice
// in place of the configuration's own, when given), or start the binding probe.
struct CurrentRepoBinding {
    enum class Action { Configure, Probe };
    Action action = Action::Configure;
    std::optional<std::string> notice;
    bool operator==(const CurrentRepoBinding&) const = default;
};

// The requests of rows and menus, carried out after the list.
struct RecentRequests {
    std::optional<std::string> remove;
    std::optional<std::string> erase;
};

}  // namespace velto

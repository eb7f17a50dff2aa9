#pragma once
// What a row of the recent list shows besides its name: the status badge with its explanation
// (VeltoApp::recent_status, src/app/repos/recent_status.cpp), the short text of a failed access
// check, and the pill-shaped count badges for uncommitted files and commits behind the upstream.
// The texts and sizes are plain functions; the drawing calls them.
#include <imgui.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace velto {

// A row's status: the short badge text and the long explanation shown on hover.
struct RecentStatus {
    std::string badge;
    std::string tooltip;
    bool operator==(const RecentStatus&) const = default;
};

// The two badges after which a row shows no status line: the folder is bound to another identity,
// or the active identity's token reached it.
inline constexpr const char* kOtherIdentityBadge = "其他身份";
inline constexpr const char* kAccessibleBadge = "当前身份令牌可访问";

// The badge text of a failed access check, from the words its message holds.
std::string_view recent_failure_label(std::string_view message);

// The count badges of a row: the count below 100, else "99+"; 21 points wide below 100, 30 from
// 100, 0 for no count (rows draw badges only for counts of at least 1).
std::string recent_badge_text(std::uint32_t count);
float recent_badge_width(std::uint32_t count);

inline constexpr ImU32 kDirtyBadgeFill = IM_COL32(39, 119, 210, 255);
inline constexpr ImU32 kDirtyBadgeText = IM_COL32(255, 255, 255, 255);
inline constexpr ImU32 kBehindBadgeFill = IM_COL32(255, 231, 187, 255);
inline constexpr ImU32 kBehindBadgeText = IM_COL32(155, 77, 9, 255);
std::string recent_dirty_tooltip(std::uint32_t count);
std::string recent_behind_tooltip(std::uint32_t count);

// Draws one count badge on the current line, as tall as the row's button; true while hovered.
bool recent_count_badge(std::uint32_t count, ImU32 fill, ImU32 text_colour, const std::string& tooltip);
// A row's two badges after its name button, each only for a count of at least 1: uncommitted
// files, then commits behind.
void recent_row_count_badges(std::uint32_t dirty, std::uint32_t behind);

}  // namespace velto

// The sidebar's decisions that need nothing of the application: the empty list's line, a row's
// name and width, and where a dragged row lands.
#include "repos/sidebar.h"

#include <algorithm>

#include "repos/recent_badges.h"
#include "repos/recent_list.h"
#include "util/unicode.h"

namespace velto {

namespace {

constexpr float kMinNameWidth = 48.0f;
constexpr float kDropReach = 4.0f;

}  // namespace

std::string_view empty_recent_text(bool whole_list) {
    return whole_list ? "暂无最近仓库" : "此身份暂无已关联且令牌可访问的仓库；查看全部可了解原因";
}

std::string recent_row_name(const std::string& path) {
    // A stored "/home/u/repo/" or "/home/u/repo/." is named "repo", as the list shows it elsewhere.
    const std::string name(last_name(path));
    if (name.empty() || !unicode::is_valid_utf8(name)) return path;
    return name;
}

float recent_name_width(float available, std::uint32_t dirty, std::uint32_t behind, float spacing, bool manage) {
    const float counts = recent_badge_width(dirty) + recent_badge_width(behind);
    const float k = static_cast<float>((dirty > 0 ? 1 : 0) + (behind > 0 ? 1 : 0));
    const float width = manage ? available - 48.0f - counts - k * spacing - spacing - 8.0f
                               : available - counts - k * spacing - 8.0f;
    return std::max(width, kMinNameWidth);
}

std::optional<RecentDropTarget> recent_drop_target(const RecentRowDrop& rows, std::optional<ImVec2> pointer,
                                                   ImVec2 clip_min, ImVec2 clip_max,
                                                   std::optional<std::size_t> other_start, bool dragged_other) {
    if (!pointer || rows.empty()) return std::nullopt;
    const ImVec2 p = *pointer;
    if (p.x < clip_min.x || p.x > clip_max.x || p.y < clip_min.y || p.y > clip_max.y) return std::nullopt;
    if (p.y < rows.front().min.y - kDropReach || p.y > rows.back().max.y + kDropReach) return std::nullopt;
    RecentDropTarget target{rows.size() - 1, true};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if ((rows[i].min.y + rows[i].max.y) / 2.0f > p.y) {
            target = {i, false};
            break;
        }
    }
    // Entries of another identity stay among themselves.
    if (other_start && (target.index >= *other_start) != dragged_other) return std::nullopt;
    return target;
}

}  // namespace velto

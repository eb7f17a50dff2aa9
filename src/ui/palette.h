#pragma once
// The colours of the history page and the file page, in one place. The two pages agree on most;
// where they differ (the file page's lighter headers and frames, its softer text) each keeps its
// own entry.
#include <imgui.h>

namespace velto::palette {

inline constexpr ImU32 WHITE = IM_COL32(255, 255, 255, 255);
inline constexpr ImU32 SELECTED = IM_COL32(43, 119, 203, 255);
inline constexpr ImU32 DIFF_HINT = IM_COL32(143, 152, 165, 255);

// The history page's table, its split bars and the title bars and frames of its panels.
inline constexpr ImU32 HEADER_FILL = IM_COL32(234, 238, 243, 255);
inline constexpr ImU32 BAR_ACTIVE = IM_COL32(177, 201, 229, 255);
inline constexpr ImU32 LINE = IM_COL32(151, 162, 176, 255);
inline constexpr ImU32 TEXT = IM_COL32(35, 44, 56, 255);

// The file page's groups and footer.
inline constexpr ImU32 FILE_HEADER_FILL = IM_COL32(241, 244, 248, 255);
inline constexpr ImU32 FILE_FRAME = IM_COL32(174, 184, 196, 255);
inline constexpr ImU32 FILE_TEXT = IM_COL32(40, 49, 61, 255);

}  // namespace velto::palette

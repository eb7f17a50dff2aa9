#pragma once
// The colours the pages share: the split bars and framed panels, and the hint of an empty diff.
#include <imgui.h>

namespace velto::palette {

inline constexpr ImU32 BAR_REST = IM_COL32(234, 238, 243, 255);
inline constexpr ImU32 BAR_ACTIVE = IM_COL32(177, 201, 229, 255);
inline constexpr ImU32 LINE = IM_COL32(151, 162, 176, 255);
inline constexpr ImU32 TITLE_TEXT = IM_COL32(35, 44, 56, 255);
inline constexpr ImU32 DIFF_HINT = IM_COL32(143, 152, 165, 255);

}  // namespace velto::palette

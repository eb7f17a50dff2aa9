#pragma once
// The toolbar's action tile: a fixed 62 x 48 point tile with a vector icon over a short label, an
// optional count badge in its top right corner, hover and pressed backgrounds, a disabled look
// and a tooltip. The icons are lines, arcs and small polygons, so they scale and can turn (the
// refresh icon spins while a refresh runs). What is painted where and in which colour are plain
// functions; `action_button` and `paint_icon` only hand them to the draw list.
#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto::native_toolbar {

enum class ToolbarIcon : std::uint8_t {
    Commit = 0,   // 提交
    Pull = 1,     // 拉取
    Push = 2,     // 推送
    Fetch = 3,    // 获取变更 / 获取中
    Refresh = 4,  // 刷新
};

inline constexpr ImU32 kActiveColour = IM_COL32(38, 111, 202, 255);         // icon and badge
inline constexpr ImU32 kInactiveIconColour = IM_COL32(167, 176, 188, 255);
inline constexpr ImU32 kInactiveLabelColour = IM_COL32(148, 155, 165, 255);
inline constexpr ImU32 kDisabledBadgeColour = IM_COL32(148, 160, 178, 255);
inline constexpr ImU32 kHoverColour = IM_COL32(232, 240, 251, 255);
inline constexpr ImU32 kPressedColour = IM_COL32(216, 230, 248, 255);
inline constexpr ImU32 kBadgeTextColour = IM_COL32(255, 255, 255, 255);

inline const ImVec2 kTileSize{62.0f, 48.0f};

// ---- icons --------------------------------------------------------------------------------

// One stroke or filled shape of an icon, in screen points.
struct IconShape {
    enum class Kind { Ring, Line, OpenPolyline, FilledTriangle };
    Kind kind = Kind::Line;
    std::vector<ImVec2> points;  // Ring: its centre; Line: the two ends
    float radius = 0;            // Ring
    float thickness = 0;         // strokes
};

// Every shape of `icon` centred on `centre`, turned clockwise on screen by `angle` radians.
std::vector<IconShape> icon_shapes(ToolbarIcon icon, ImVec2 centre, float angle);
void paint_icon(ImDrawList& painter, ToolbarIcon icon, ImVec2 centre, ImU32 colour, float angle);

// ---- the tile -----------------------------------------------------------------------------

// How the tile looks in a state: its background (none: no fill), icon, label and badge colours.
struct TileLook {
    std::optional<ImU32> background;
    ImU32 icon = 0;
    ImU32 label = 0;
    ImU32 badge = 0;
};
// `text` is the style's text colour, used for the label of an active tile. A disabled refresh
// tile whose icon turns keeps the active colours.
TileLook tile_look(ToolbarIcon icon, bool enabled, bool turning, bool hovered, bool focused, bool held, ImU32 text);

// The badge's text: none for no count or 0, the count up to 999, else "999+".
std::optional<std::string> badge_text(std::optional<std::uint32_t> count);
// The badge's rectangle for a text `text_width` wide: at least 16 wide, 16 high, its right edge
// 2 left of the tile's and its top 1 below the tile's.
struct Box {
    ImVec2 min;
    ImVec2 max;
};
Box badge_box(ImVec2 tile_min, float text_width);

struct TileResponse {
    bool clicked = false;
    bool hovered = false;
    bool held = false;
};

// Draws one tile at the cursor and takes 62 x 48 points of the layout. A disabled tile notices
// the pointer (for its tooltip) but cannot be clicked or take keyboard focus. `turn` is the
// refresh icon's angle while it turns, none otherwise. The id is the label.
TileResponse action_button(const char* label, ToolbarIcon icon, std::optional<std::uint32_t> badge, bool enabled,
                           const char* tooltip, std::optional<float> turn);

}  // namespace velto::native_toolbar

// The toolbar's action tile and its vector icons.
#include "repos/toolbar_icons.h"

#define IMGUI_DEFINE_MATH_OPERATORS
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

#include "ui/fonts.h"
#include "ui/widgets.h"

namespace velto::native_toolbar {

namespace {

// Builds the toolbar icons as geometry and draws one interactive tile through ImGui's internal
// item calls. The shape builder returns points already turned and in screen coordinates, and the
// painter turns each shape into one draw list call. The tile function first claims layout space
// and an id, then asks ImGui for the pointer state, and only then picks colours, because they
// depend on that state. Painting runs background, icon, label, badge, so later parts lie on top.
// Nothing is stored here between frames.
constexpr float kStroke = 1.6f;
constexpr float kArcStroke = 1.9f;
constexpr float kRingRadius = 10.5f;
constexpr float kArcRadius = 10.0f;
constexpr int kArcSteps = 40;  // 41 points
constexpr float kLabelSize = 12.0f;
constexpr float kBadgeTextSize = 10.0f;
constexpr float kBadgeHeight = 16.0f;
constexpr float kRounding = 5.0f;

// Points are given with y growing downwards; a positive angle turns clockwise on screen.
struct Turn {
    ImVec2 centre;
    float c, s;
    Turn(ImVec2 at, float angle) : centre(at), c(std::cos(angle)), s(std::sin(angle)) {}
    // With y downwards this turns clockwise: for a quarter turn c = 0 and s = 1, so the upward
    // point (0, -5) lands at (5, 0), to the right of the centre.
    ImVec2 operator()(float x, float y) const { return ImVec2(centre.x + x * c - y * s, centre.y + x * s + y * c); }
};

IconShape line(const Turn& at, float x0, float y0, float x1, float y1) {
    return {IconShape::Kind::Line, {at(x0, y0), at(x1, y1)}, 0, kStroke};
}

// The arc from t0 to t1 (radians from the positive x axis towards positive y) and its arrow head:
// the arc's last point, then the two given points.
void arc_with_head(std::vector<IconShape>& out, const Turn& at, float t0, float t1, ImVec2 p1, ImVec2 p2) {
    IconShape arc{IconShape::Kind::OpenPolyline, {}, 0, kArcStroke};
    arc.points.reserve(kArcSteps + 1);
    ImVec2 last;
    for (int i = 0; i <= kArcSteps; ++i) {
        // Both ends are included: i = 0 gives t0 and i = kArcSteps gives t1, so `last` leaves the
        // loop as the arc's exact end.
        const float t = t0 + (t1 - t0) * static_cast<float>(i) / kArcSteps;
        last = ImVec2(kArcRadius * std::cos(t), kArcRadius * std::sin(t));
        arc.points.push_back(at(last.x, last.y));
    }
    out.push_back(std::move(arc));
    // `last` was kept unturned, so all three corners pass through `at` exactly once and the head
    // stays joined to the arc at every angle.
    out.push_back({IconShape::Kind::FilledTriangle, {at(last.x, last.y), at(p1.x, p1.y), at(p2.x, p2.y)}, 0, 0});
}

}  // namespace

std::vector<IconShape> icon_shapes(ToolbarIcon icon, ImVec2 centre, float angle) {
    const Turn at(centre, angle);
    std::vector<IconShape> out;
    // A circle looks the same at any angle, so the ring takes the bare centre. Refresh has no ring
    // because its two arcs form the outline.
    if (icon != ToolbarIcon::Refresh) out.push_back({IconShape::Kind::Ring, {centre}, kRingRadius, kStroke});
    switch (icon) {
        case ToolbarIcon::Commit:
            out.push_back(line(at, -4.5f, 0, 4.5f, 0));
            out.push_back(line(at, 0, -4.5f, 0, 4.5f));
            break;
        case ToolbarIcon::Pull:
            out.push_back(line(at, 0, -5, 0, 5));
            out.push_back(line(at, -4, 1, 0, 5));
            out.push_back(line(at, 4, 1, 0, 5));
            break;
        case ToolbarIcon::Push:
            out.push_back(line(at, 0, 5, 0, -5));
            out.push_back(line(at, -4, -1, 0, -5));
            out.push_back(line(at, 4, -1, 0, -5));
            break;
        case ToolbarIcon::Fetch:
            out.push_back(line(at, 0, -5.5f, 0, 2));
            out.push_back(line(at, -3, -1, 0, 2));
            out.push_back(line(at, 3, -1, 0, 2));
            // The tray under the arrow: its sides start at y = 3.5, below the arrow's tip at y =
            // 2, and its top stays open.
            out.push_back({IconShape::Kind::OpenPolyline,
                           {at(-4.5f, 3.5f), at(-4.5f, 6), at(4.5f, 6), at(4.5f, 3.5f)},
                           0,
                           kStroke});
            break;
        case ToolbarIcon::Refresh: {
            constexpr float pi = std::numbers::pi_v<float>;
            // With y downwards, angles from pi to 340 degrees run over the top, from (-10, 0) to
            // about (9.4, -3.4). The second arc is this one turned by half a turn, head points
            // negated, which leaves a 20 degree gap after each arc.
            arc_with_head(out, at, pi, 340.0f * pi / 180.0f, ImVec2(5.1f, -7.3f), ImVec2(10, -10));
            arc_with_head(out, at, 0, 160.0f * pi / 180.0f, ImVec2(-5.1f, 7.3f), ImVec2(-10, 10));
            break;
        }
    }
    return out;
}

void paint_icon(ImDrawList& painter, ToolbarIcon icon, ImVec2 centre, ImU32 colour, float angle) {
    for (const IconShape& shape : icon_shapes(icon, centre, angle)) {
        switch (shape.kind) {
            case IconShape::Kind::Ring:
                // A segment count of 0 lets ImGui choose one to suit the radius.
                painter.AddCircle(shape.points[0], shape.radius, colour, 0, shape.thickness);
                break;
            case IconShape::Kind::Line:
                painter.AddLine(shape.points[0], shape.points[1], colour, shape.thickness);
                break;
            case IconShape::Kind::OpenPolyline:
                // Without the closed flag the last point is not joined to the first, which keeps
                // arcs and the tray open.
                painter.AddPolyline(shape.points.data(), static_cast<int>(shape.points.size()), colour, ImDrawFlags_None,
                                    shape.thickness);
                break;
            case IconShape::Kind::FilledTriangle:
                painter.AddTriangleFilled(shape.points[0], shape.points[1], shape.points[2], colour);
                break;
        }
    }
}

TileLook tile_look(ToolbarIcon icon, bool enabled, bool turning, bool hovered, bool focused, bool held, ImU32 text) {
    TileLook look;
    // A disabled tile gets no background even while hovered, and held wins over hover and focus.
    if (enabled && (hovered || focused || held)) look.background = held ? kPressedColour : kHoverColour;
    const bool active = enabled || (icon == ToolbarIcon::Refresh && turning);
    look.icon = active ? kActiveColour : kInactiveIconColour;
    look.label = active ? text : kInactiveLabelColour;
    // Unlike icon and label, the badge follows `enabled` alone, so a turning icon does not change
    // it.
    look.badge = enabled ? kActiveColour : kDisabledBadgeColour;
    return look;
}

std::optional<std::string> badge_text(std::optional<std::uint32_t> count) {
    if (!count || *count == 0) return std::nullopt;
    return *count > 999 ? std::string("999+") : std::to_string(*count);
}

Box badge_box(ImVec2 tile_min, float text_width) {
    // The badge grows leftwards from a fixed right edge. For a tile at (100, 50), text 20 wide
    // gives a width of 28 and a box from (132, 51) to (160, 67); text 6 wide is raised to 16.
    const float width = std::max(text_width + 8.0f, 16.0f);
    const float right = tile_min.x + kTileSize.x - 2.0f;
    const float top = tile_min.y + 1.0f;
    return {ImVec2(right - width, top), ImVec2(right, top + kBadgeHeight)};
}

TileResponse action_button(const char* label, ToolbarIcon icon, std::optional<std::uint32_t> badge, bool enabled,
                           const char* tooltip, std::optional<float> turn) {
    TileResponse response;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return response;
    // The id is hashed from the label and the window's id stack, so two tiles with one label need
    // different id scopes.
    const ImGuiID id = window->GetID(label);
    const ImVec2 min = window->DC.CursorPos;
    const ImRect tile(min, min + kTileSize);
    // Space is taken before the visibility test below, so a clipped tile still keeps its place in
    // the row.
    ImGui::ItemSize(tile);
    // A disabled tile is left out of keyboard navigation and only notices the pointer.
    if (!ImGui::ItemAdd(tile, id, nullptr, enabled ? 0 : ImGuiItemFlags_NoNav)) return response;
    if (enabled) {
        response.clicked = ImGui::ButtonBehavior(tile, id, &response.hovered, &response.held);
    } else {
        // `clicked` and `held` keep their false defaults on this path.
        response.hovered = ImGui::ItemHoverable(tile, id);
    }
    // This asks about the last submitted item, so it must come before any other item is added.
    const bool focused = enabled && ImGui::IsItemFocused();

    const TileLook look = tile_look(icon, enabled, turn.has_value(), response.hovered, focused, response.held,
                                    ImGui::GetColorU32(ImGuiCol_Text));
    ImDrawList& dl = *window->DrawList;
    if (look.background) {
        dl.AddRectFilled(tile.Min + ImVec2(1, 1), tile.Max - ImVec2(1, 1), *look.background, kRounding);
    }
    // The ring spans roughly 5 to 27 below the tile's top, clear of the label centred at 39.
    paint_icon(dl, icon, ImVec2(tile.GetCenter().x, tile.Min.y + 16.0f), look.icon, turn.value_or(0.0f));

    ImFont* font = fonts::font(fonts::TextStyle::Body);
    // Text after "##" counts towards the id but is neither measured nor drawn.
    const ImVec2 label_size = font->CalcTextSizeA(kLabelSize, FLT_MAX, 0.0f, label, ImGui::FindRenderedTextEnd(label));
    const ImVec2 label_centre(tile.GetCenter().x, tile.Max.y - 9.0f);
    dl.AddText(font, kLabelSize, label_centre - label_size * 0.5f, look.label, label, ImGui::FindRenderedTextEnd(label));

    if (auto text = badge_text(badge)) {
        // Measured with the same font and size as drawn below, so the box fits the text.
        const ImVec2 text_size = font->CalcTextSizeA(kBadgeTextSize, FLT_MAX, 0.0f, text->c_str());
        const Box box = badge_box(tile.Min, text_size.x);
        dl.AddRectFilled(box.min, box.max, look.badge, kRounding);
        const ImVec2 centre((box.min.x + box.max.x) / 2.0f, (box.min.y + box.max.y) / 2.0f);
        dl.AddText(font, kBadgeTextSize, centre - text_size * 0.5f, kBadgeTextColour, text->c_str());
    }
    if (response.hovered && tooltip && *tooltip) widgets::tooltip(tooltip);
    return response;
}

}  // namespace velto::native_toolbar

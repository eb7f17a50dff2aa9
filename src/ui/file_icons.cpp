/*
 * Turns a kind of change and a rectangle into plain shape data, then draws that data in white over
 * a coloured square. The geometry step touches no draw list, and painting goes by the counts and
 * flags it set, not by the kind.
 */
#include "ui/file_icons.h"

#include <algorithm>
#include <cmath>

namespace velto::native_file_icons {

IconGeometry icon_geometry(ImVec2 min, ImVec2 max, FileIconKind kind) {
    // The width alone sets the scale for both axes, so in a taller rectangle the glyph keeps its
    // proportions and sits towards the top.
    const float u = (max.x - min.x) / 16.0f;
    auto at = [&](float x, float y) { return ImVec2(min.x + x * u, min.y + y * u); };
    auto line = [&](IconGeometry& g, float x0, float y0, float x1, float y1) {
        // Nothing checks the count against the three slots; Renamed fills them all.
        g.lines[g.line_count++] = {at(x0, y0), at(x1, y1)};
    };
    IconGeometry g;
    // At 20 points wide u is 1.25, so 3.75 rounds to 4.
    g.rounding = static_cast<float>(std::clamp(std::lround(3.0f * u), 0L, 255L));
    g.stroke = 2.0f * u;
    switch (kind) {
        case FileIconKind::Modified:
            g.fill = IM_COL32(237, 159, 26, 255);
            g.pencil = true;
            g.pencil_body = {at(4, 10), at(10, 4), at(12, 6), at(6, 12)};
            // The tip shares the body's edge from (4, 10) to (6, 12), so the two join without a
            // gap. Both outlines run clockwise, as ImGui's anti-aliased fill expects.
            g.pencil_tip = {at(3, 13), at(4, 10), at(6, 12)};
            break;
        case FileIconKind::Added:
            g.fill = IM_COL32(43, 158, 104, 255);
            line(g, 4, 8, 12, 8);
            line(g, 8, 4, 8, 12);
            break;
        case FileIconKind::Deleted:
            g.fill = IM_COL32(218, 76, 67, 255);
            line(g, 4, 8, 12, 8);
            break;
        case FileIconKind::Renamed:
            g.fill = IM_COL32(131, 100, 177, 255);
            line(g, 3.5f, 8, 11.5f, 8);
            line(g, 8.5f, 5, 11.5f, 8);
            line(g, 8.5f, 11, 11.5f, 8);
            break;
        case FileIconKind::Copied:
            g.fill = IM_COL32(58, 129, 190, 255);
            g.squares = {Segment{at(4, 4), at(10, 10)}, Segment{at(6, 6), at(12, 12)}};
            g.square_count = 2;
            g.square_stroke = 1.2f * u;
            break;
        case FileIconKind::Conflict:
            g.fill = IM_COL32(193, 112, 36, 255);
            line(g, 8, 3.5f, 8, 9);
            g.dot = true;
            // The dot spans 10.9 to 13.1 on the grid, 1.9 units below the stem's end at 9.
            g.dot_centre = at(8, 12);
            g.dot_radius = 1.1f * u;
            break;
    }
    return g;
}

void paint(ImDrawList& dl, ImVec2 min, ImVec2 max, FileIconKind kind) {
    const IconGeometry g = icon_geometry(min, max, kind);
    const ImU32 white = IM_COL32_WHITE;
    // Passing true intersects with the clip rectangle already in force, so a half-scrolled row
    // stays cut off.
    dl.PushClipRect(min, max, true);
    dl.AddRectFilled(min, max, g.fill, g.rounding, ImDrawFlags_RoundCornersAll);
    for (int i = 0; i < g.line_count; ++i) dl.AddLine(g.lines[i].a, g.lines[i].b, white, g.stroke);
    for (int i = 0; i < g.square_count; ++i) {
        dl.AddRect(g.squares[i].a, g.squares[i].b, white, 0.0f, ImDrawFlags_RoundCornersNone, g.square_stroke);
    }
    if (g.pencil) {
        dl.AddConvexPolyFilled(g.pencil_body.data(), 4, white);
        dl.AddConvexPolyFilled(g.pencil_tip.data(), 3, white);
    }
    if (g.dot) dl.AddCircleFilled(g.dot_centre, g.dot_radius, white);
    dl.PopClipRect();
}

}  // namespace velto::native_file_icons

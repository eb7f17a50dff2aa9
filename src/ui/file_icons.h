#pragma once
// The small square that marks a file's kind of change: a rounded coloured square with a white
// vector glyph, drawn on a 16 x 16 grid scaled to the rectangle the caller reserved.
#include <imgui.h>

#include <array>
#include <cstdint>

namespace velto {

enum class FileIconKind : std::uint8_t {
    Modified = 0,
    Added = 1,
    Deleted = 2,
    Renamed = 3,
    Copied = 4,
    Conflict = 5,
};

namespace native_file_icons {

struct Segment {
    ImVec2 a;
    ImVec2 b;
};

// Everything `paint` draws, in screen points; fixed-size so a row costs no allocation.
struct IconGeometry {
    ImU32 fill = 0;
    float rounding = 0;  // whole points
    float stroke = 0;    // width of the glyph's lines
    std::array<Segment, 3> lines{};
    int line_count = 0;
    std::array<Segment, 2> squares{};  // outlines, min and max corners
    int square_count = 0;
    float square_stroke = 0;
    bool pencil = false;
    std::array<ImVec2, 4> pencil_body{};
    std::array<ImVec2, 3> pencil_tip{};
    bool dot = false;
    ImVec2 dot_centre{0, 0};
    float dot_radius = 0;
};

IconGeometry icon_geometry(ImVec2 min, ImVec2 max, FileIconKind kind);
// Paints into the draw list, clipped to its current clip rectangle and the icon's rectangle.
void paint(ImDrawList& draw_list, ImVec2 min, ImVec2 max, FileIconKind kind);

}  // namespace native_file_icons
}  // namespace velto

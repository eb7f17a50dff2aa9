/*
 * Pins down the file status icons in two steps: the geometry computed from a box and a kind, and
 * the painting of it into an ImGui draw list. The geometry tests need no ImGui context, as they
 * compare plain numbers at several widths and for several kinds. The paint test runs inside a
 * headless frame and reads back the clip rectangles of the draw commands.
 */
#include <gtest/gtest.h>

#include "app/headless_imgui.h"
#include "ui/file_icons.h"

namespace velto::native_file_icons {
namespace {

TEST(FileIcons, GeometryScalesWithTheIconWidth) {
    struct Case {
        const char* name;
        float size;
        float rounding, stroke;
    };
    // The expected stroke is an eighth of the width and the radius three sixteenths of it, rounded
    // to a whole number: 10 points give 1.25 and 1.875, so 2; 2000 points give 375, which the
    // limit cuts to 255.
    const Case cases[] = {
        {"16 points: radius 3, lines 2", 16, 3, 2},
        {"10 points: radius 2 from 1.875, lines 1.25", 10, 2, 1.25f},
        {"8 points: radius 1.5 rounds away from zero", 8, 2, 1},
        {"32 points", 32, 6, 4},
        {"huge icon: radius clamped to 255", 2000, 255, 250},
        {"empty icon", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IconGeometry g = icon_geometry({10, 20}, {10 + c.size, 20 + c.size}, FileIconKind::Added);
        EXPECT_EQ(g.rounding, c.rounding);
        EXPECT_FLOAT_EQ(g.stroke, c.stroke);
    }
}

TEST(FileIcons, GlyphsSitOnTheSixteenGrid) {
    // 10 points wide: one grid step is 0.625.
    const ImVec2 o(100, 200);
    const ImVec2 e(110, 210);
    // Turns grid units into points, so (8, 4) becomes (105, 202.5).
    auto at = [&](float x, float y) { return ImVec2(o.x + x * 0.625f, o.y + y * 0.625f); };
    auto same = [](ImVec2 a, ImVec2 b) { return std::abs(a.x - b.x) < 1e-4f && std::abs(a.y - b.y) < 1e-4f; };

    const IconGeometry added = icon_geometry(o, e, FileIconKind::Added);
    EXPECT_EQ(added.fill, IM_COL32(43, 158, 104, 255));
    ASSERT_EQ(added.line_count, 2);
    EXPECT_TRUE(same(added.lines[1].a, at(8, 4)) && same(added.lines[1].b, at(8, 12)));

    const IconGeometry renamed = icon_geometry(o, e, FileIconKind::Renamed);
    ASSERT_EQ(renamed.line_count, 3);
    EXPECT_TRUE(same(renamed.lines[0].a, at(3.5f, 8)) && same(renamed.lines[2].a, at(8.5f, 11)));

    const IconGeometry copied = icon_geometry(o, e, FileIconKind::Copied);
    EXPECT_EQ(copied.line_count, 0);
    ASSERT_EQ(copied.square_count, 2);
    EXPECT_TRUE(same(copied.squares[1].a, at(6, 6)) && same(copied.squares[1].b, at(12, 12)));
    EXPECT_FLOAT_EQ(copied.square_stroke, 0.75f);

    const IconGeometry modified = icon_geometry(o, e, FileIconKind::Modified);
    EXPECT_EQ(modified.fill, IM_COL32(237, 159, 26, 255));
    EXPECT_TRUE(modified.pencil);
    EXPECT_TRUE(same(modified.pencil_tip[0], at(3, 13)));

    const IconGeometry conflict = icon_geometry(o, e, FileIconKind::Conflict);
    EXPECT_TRUE(conflict.dot);
    EXPECT_TRUE(same(conflict.dot_centre, at(8, 12)));
    EXPECT_FLOAT_EQ(conflict.dot_radius, 1.1f * 0.625f);

    EXPECT_EQ(icon_geometry(o, e, FileIconKind::Deleted).fill, IM_COL32(218, 76, 67, 255));
}

TEST(FileIcons, PaintIsClippedToTheRowAndTheIcon) {
    test::HeadlessImGui gui;
    gui.frame({0, 0}, false, [] {
        ImDrawList& dl = *ImGui::GetForegroundDrawList();
        dl.PushClipRect({0, 0}, {108, 900});  // the row's clip ends inside the icon
        const int before = dl.CmdBuffer.Size;
        paint(dl, {100, 50}, {116, 66}, FileIconKind::Conflict);
        ASSERT_GT(dl.VtxBuffer.Size, 0);
        bool found = false;
        // Starts at the last command that existed before painting: ImGui changes the clip of a
        // still empty command in place instead of appending one, so the icon may land there.
        for (int i = before - 1; i < dl.CmdBuffer.Size; ++i) {
            const ImVec4 clip = dl.CmdBuffer[i].ClipRect;
            if (dl.CmdBuffer[i].ElemCount == 0) continue;
            found = true;
            EXPECT_EQ(clip.x, 100);
            EXPECT_EQ(clip.y, 50);
            EXPECT_EQ(clip.z, 108);
            EXPECT_EQ(clip.w, 66);
        }
        // Without this the loop would pass even if every command were empty.
        EXPECT_TRUE(found);
        dl.PopClipRect();
    });
}

}  // namespace
}  // namespace velto::native_file_icons

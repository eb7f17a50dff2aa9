// The toolbar's action tile: icon geometry, colours by state, the badge, and clicks and tooltips
// in a headless frame.
#include "repos/toolbar_icons.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "app/headless_imgui.h"

namespace velto::native_toolbar {
namespace {

// A float, so that the expected points are computed in the same precision as ImVec2 holds.
constexpr float kPi = std::numbers::pi_v<float>;

::testing::AssertionResult near(ImVec2 got, ImVec2 want) {
    // The tolerance applies to each axis by itself and absorbs the rounding of sines and cosines.
    if (std::abs(got.x - want.x) < 1e-3f && std::abs(got.y - want.y) < 1e-3f) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << got.x << ", " << got.y << ") is not (" << want.x << ", " << want.y
                                         << ")";
}

TEST(ToolbarIcons, StrokedIconsSitInTheirRing) {
    // Away from the origin, so that a shape which ignores the centre is noticed.
    const ImVec2 c(100, 50);
    struct Case {
        ToolbarIcon icon;
        // Start and end of each stroke as offsets from the centre, in the order in which the icon
        // lists them.
        std::vector<std::pair<ImVec2, ImVec2>> lines;
    };
    // Screen y grows downwards, so Pull's shaft from -5 to 5 points down, and its two head strokes
    // meet it at the tip (0, 5). Push is the same arrow upside down.
    const Case cases[] = {
        {ToolbarIcon::Commit, {{{-4.5f, 0}, {4.5f, 0}}, {{0, -4.5f}, {0, 4.5f}}}},
        {ToolbarIcon::Pull, {{{0, -5}, {0, 5}}, {{-4, 1}, {0, 5}}, {{4, 1}, {0, 5}}}},
        {ToolbarIcon::Push, {{{0, 5}, {0, -5}}, {{-4, -1}, {0, -5}}, {{4, -1}, {0, -5}}}},
        {ToolbarIcon::Fetch, {{{0, -5.5f}, {0, 2}}, {{-3, -1}, {0, 2}}, {{3, -1}, {0, 2}}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.icon));
        const std::vector<IconShape> shapes = icon_shapes(k.icon, c, 0);
        // The ring comes first and the strokes follow from index 1. An icon may have more shapes
        // than that: Fetch adds a polyline, which is checked below.
        ASSERT_GE(shapes.size(), 1 + k.lines.size());
        EXPECT_EQ(shapes[0].kind, IconShape::Kind::Ring);
        EXPECT_TRUE(near(shapes[0].points[0], c));
        EXPECT_EQ(shapes[0].radius, 10.5f);
        EXPECT_EQ(shapes[0].thickness, 1.6f);
        for (std::size_t i = 0; i < k.lines.size(); ++i) {
            const IconShape& s = shapes[1 + i];
            EXPECT_EQ(s.kind, IconShape::Kind::Line);
            EXPECT_EQ(s.thickness, 1.6f);
            // With the centre at (100, 50), Commit's first stroke runs from (95.5, 50) to (104.5,
            // 50).
            EXPECT_TRUE(near(s.points[0], ImVec2(c.x + k.lines[i].first.x, c.y + k.lines[i].first.y)));
            EXPECT_TRUE(near(s.points[1], ImVec2(c.x + k.lines[i].second.x, c.y + k.lines[i].second.y)));
        }
    }
    const std::vector<IconShape> fetch = icon_shapes(ToolbarIcon::Fetch, c, 0);
    // One ring, three strokes and the open polyline under the arrow.
    ASSERT_EQ(fetch.size(), 5u);
    EXPECT_EQ(fetch[4].kind, IconShape::Kind::OpenPolyline);
    ASSERT_EQ(fetch[4].points.size(), 4u);
    EXPECT_TRUE(near(fetch[4].points[0], ImVec2(c.x - 4.5f, c.y + 3.5f)));
    EXPECT_TRUE(near(fetch[4].points[2], ImVec2(c.x + 4.5f, c.y + 6)));
}

TEST(ToolbarIcons, RefreshIsTwoClockwiseArrowsThatTurnWithTheAngle) {
    const ImVec2 c(0, 0);
    const std::vector<IconShape> still = icon_shapes(ToolbarIcon::Refresh, c, 0);
    // An arc, its head, then the second arc and its head.
    ASSERT_EQ(still.size(), 4u);  // no ring
    const IconShape& arc_a = still[0];
    EXPECT_EQ(arc_a.kind, IconShape::Kind::OpenPolyline);
    EXPECT_EQ(arc_a.thickness, 1.9f);
    // 41 points make 40 steps of 4 degrees, from 180 to 340 degrees, so the middle point, number
    // 20, lies at 260. As y points down, growing angles run clockwise on screen: from the left,
    // over the top, to the right.
    ASSERT_EQ(arc_a.points.size(), 41u);
    EXPECT_TRUE(near(arc_a.points.front(), ImVec2(-10, 0)));  // starts left of the centre
    const ImVec2 end_a(10 * std::cos(340 * kPi / 180), 10 * std::sin(340 * kPi / 180));
    EXPECT_TRUE(near(arc_a.points.back(), end_a));
    EXPECT_TRUE(near(arc_a.points[20], ImVec2(10 * std::cos(260 * kPi / 180), 10 * std::sin(260 * kPi / 180))));
    const IconShape& head_a = still[1];
    EXPECT_EQ(head_a.kind, IconShape::Kind::FilledTriangle);
    EXPECT_TRUE(near(head_a.points[0], end_a));
    EXPECT_TRUE(near(head_a.points[1], ImVec2(5.1f, -7.3f)));
    EXPECT_TRUE(near(head_a.points[2], ImVec2(10, -10)));
    // The second arrow is the first one turned by half a circle about the centre, so (-10, 0)
    // becomes (10, 0) and the head's corner (10, -10) becomes (-10, 10).
    EXPECT_TRUE(near(still[2].points.front(), ImVec2(10, 0)));
    EXPECT_TRUE(near(still[3].points[2], ImVec2(-10, 10)));

    // A quarter turn clockwise on screen moves the start of arc A from the left to above.
    const std::vector<IconShape> turned = icon_shapes(ToolbarIcon::Refresh, ImVec2(5, 5), kPi / 2);
    // A quarter turn takes an offset (x, y) to (-y, x). The start (-10, 0) becomes (0, -10), and
    // the centre (5, 5) is added afterwards.
    EXPECT_TRUE(near(turned[0].points.front(), ImVec2(5, -5)));
    EXPECT_TRUE(near(turned[1].points[2], ImVec2(15, 15)));  // (10, -10) turned to (10, 10)
}

TEST(ToolbarTile, LookFollowsTheState) {
    // The normal label colour is handed in by the caller, so a label that comes back with this
    // value was taken from the argument.
    const ImU32 text = IM_COL32(35, 44, 56, 255);
    struct Case {
        const char* name;
        ToolbarIcon icon;
        bool enabled, turning, hovered, focused, held;
        // Empty means that no background is drawn.
        std::optional<ImU32> background;
        ImU32 icon_colour, label, badge;
    };
    // Being held wins over being hovered, and keyboard focus looks like hovering. A disabled tile
    // ignores the pointer. A disabled Refresh that turns keeps its active icon and label, since it
    // shows work in progress, but its badge is greyed like that of other disabled tiles.
    const Case cases[] = {
        {"idle", ToolbarIcon::Push, true, false, false, false, false, std::nullopt, kActiveColour, text, kActiveColour},
        {"hovered", ToolbarIcon::Push, true, false, true, false, false, kHoverColour, kActiveColour, text, kActiveColour},
        {"keyboard focus", ToolbarIcon::Pull, true, false, false, true, false, kHoverColour, kActiveColour, text,
         kActiveColour},
        {"pressed", ToolbarIcon::Commit, true, false, true, false, true, kPressedColour, kActiveColour, text,
         kActiveColour},
        {"disabled under the pointer", ToolbarIcon::Fetch, false, false, true, false, false, std::nullopt,
         kInactiveIconColour, kInactiveLabelColour, kDisabledBadgeColour},
        {"disabled refresh that turns", ToolbarIcon::Refresh, false, true, true, false, false, std::nullopt,
         kActiveColour, text, kDisabledBadgeColour},
        {"a turn angle means nothing to other icons", ToolbarIcon::Fetch, false, true, false, false, false,
         std::nullopt, kInactiveIconColour, kInactiveLabelColour, kDisabledBadgeColour},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TileLook look = tile_look(c.icon, c.enabled, c.turning, c.hovered, c.focused, c.held, text);
        EXPECT_EQ(look.background, c.background);
        EXPECT_EQ(look.icon, c.icon_colour);
        EXPECT_EQ(look.label, c.label);
        EXPECT_EQ(look.badge, c.badge);
    }
}

TEST(ToolbarTile, BadgeGrowsLeftFromTheTopRightCorner) {
    // The arguments are the tile's top left corner and the width of the number. The badge's right
    // edge stays at 160 and its height at 16 whatever the number. Text 6 wide gives a badge 16
    // wide, text 20 wide gives one of 28, and the growth goes to the left.
    const Box narrow = badge_box(ImVec2(100, 10), 6);
    EXPECT_TRUE(near(narrow.min, ImVec2(144, 11)));  // 16 wide, right edge at 160
    EXPECT_TRUE(near(narrow.max, ImVec2(160, 27)));
    const Box wide = badge_box(ImVec2(100, 10), 20);
    EXPECT_TRUE(near(wide.min, ImVec2(132, 11)));
    EXPECT_TRUE(near(wide.max, ImVec2(160, 27)));
}

TEST(ToolbarTile, DisabledTileShowsItsTooltipButCannotBeClicked) {
    test::HeadlessImGui gui;
    // Draws one frame with the tile at a fixed place and hands back the tile's answer.
    auto frame = [&](ImVec2 mouse, bool down, bool enabled) {
        TileResponse response;
        ImVec2 size;
        gui.frame(mouse, down, [&] {
            ImGui::SetNextWindowPos({0, 0});
            ImGui::SetNextWindowSize({400, 200});
            ImGui::Begin("toolbar", nullptr, ImGuiWindowFlags_NoDecoration);
            ImGui::SetCursorScreenPos({20, 20});
            response = action_button("推送", ToolbarIcon::Push, 3, enabled, "推送到远程", std::nullopt);
            // This refers to the last item submitted, so it has to come directly after the button.
            size = ImGui::GetItemRectSize();
            ImGui::End();
        });
        EXPECT_EQ(size.x, 62);
        EXPECT_EQ(size.y, 48);
        return response;
    };
    auto tooltip_shown = [&] {
        // ImGui gives its first tooltip window this name and keeps the window after it is hidden,
        // so finding it isn't enough: it must also be active in this frame.
        ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
        return tip && tip->Active;
    };
    // The tile covers (20, 20) to (82, 68). The second point is inside the window but off the
    // tile.
    const ImVec2 inside(50, 40), outside(300, 150);
    for (bool enabled : {false, true}) {
        SCOPED_TRACE(enabled ? "enabled" : "disabled");
        // Moves the pointer away first, so that the hover and tooltip of the round before have
        // ended.
        frame(outside, false, enabled);
        EXPECT_FALSE(tooltip_shown());
        // ImGui by default reports no hover for disabled items, so the tile has to ask for it;
        // without that the tooltip couldn't explain a disabled button.
        EXPECT_TRUE(frame(inside, false, enabled).hovered);
        EXPECT_TRUE(tooltip_shown());
        frame(inside, true, enabled);
        // The click is reported in the frame in which the button is let go over the tile, and only
        // when the tile is enabled.
        EXPECT_EQ(frame(inside, false, enabled).clicked, enabled);
    }
}

}  // namespace
}  // namespace velto::native_toolbar

// The drag and resize arithmetic of the window chrome and its fallback state machine, driven by
// synthetic frames: no window and no ImGui context.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/chrome.h"

namespace velto::native_chrome {
namespace {

using D = ResizeDirection;
using K = WindowCommand::Kind;

// Text for failure messages only. Coordinates are cut to whole numbers, so two commands that
// differ by a fraction read the same here.
std::string describe(const std::vector<WindowCommand>& cs) {
    std::string out;
    for (const WindowCommand& c : cs) {
        out += c.kind == K::OuterPosition ? "pos(" : c.kind == K::InnerSize ? "size(" : "other(";
        out += std::to_string(static_cast<int>(c.value.x)) + "," + std::to_string(static_cast<int>(c.value.y)) + ") ";
    }
    return out;
}

// The minimum size is 1050 by 680. A west or north drag must keep the opposite edge still, so the
// position moves by the change in size that was really applied, not by the pointer's movement.
TEST(ChromeResize, CompletedDragCommandsFollowDirectionAndClampAtMinimum) {
    struct Case {
        const char* name;
        D direction;
        ImVec2 origin, size, movement;
        std::vector<WindowCommand> expected;
    };
    const auto pos = WindowCommand::outer_position;
    const auto size = WindowCommand::inner_size;
    // First row: 1200 - 500 = 700 is raised to 1050, the width shrinks by 150 and x goes from 100
    // to 250, so the right edge stays at 1300. The north-west row does this on both axes: 1300 to
    // 1050 moves x by 250, and 800 to 680 moves y by 120. A size that ends up unchanged gives an
    // empty list.
    const Case cases[] = {
        {"west edge +500 on 1200 wide stops at the minimum", D::West, {100, 50}, {1200, 800}, {500, 0},
         {pos({250, 50}), size({1050, 800})}},
        {"west edge outwards grows and moves left", D::West, {100, 50}, {1200, 800}, {-40, 7}, {pos({60, 50}), size({1240, 800})}},
        {"south-east corner (-10,+20) only resizes", D::SouthEast, {100, 50}, {1400, 900}, {-10, 20}, {size({1390, 920})}},
        {"north edge upwards moves the top", D::North, {100, 50}, {1400, 900}, {3, -30}, {pos({100, 20}), size({1400, 930})}},
        {"north-west corner clamps both components", D::NorthWest, {100, 50}, {1300, 800}, {400, 400},
         {pos({350, 170}), size({1050, 680})}},
        {"north-east corner", D::NorthEast, {100, 50}, {1200, 800}, {50, -40}, {pos({100, 10}), size({1250, 840})}},
        {"south-west corner", D::SouthWest, {100, 50}, {1200, 800}, {-20, 10}, {pos({80, 50}), size({1220, 810})}},
        {"east edge ignores vertical movement", D::East, {0, 0}, {1200, 800}, {30, 99}, {size({1230, 800})}},
        {"shrinking a window already at the minimum sends nothing", D::SouthEast, {0, 0}, {1050, 680}, {-100, -100}, {}},
        {"south edge without movement sends nothing", D::South, {0, 0}, {1200, 800}, {0, 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison covers order too: where both commands are expected, the position comes
        // before the size.
        const auto got = resize_after_completed_drag(c.direction, c.origin, c.size, c.movement);
        EXPECT_EQ(got, c.expected) << describe(got);
    }
}

TEST(ChromeResize, HandlesAreHitCornersFirstThenEdges) {
    const Rect screen{{0, 0}, {1440, 900}};
    struct Case {
        const char* name;
        ImVec2 p;
        std::optional<D> expected;
    };
    // The corner squares reach deeper than the edge strips. (11, 11) lies beyond the 5-point edges
    // and is still a corner, while (12, 3) has left the square and falls to the top edge.
    const Case cases[] = {
        {"top-left pixel", {0, 0}, D::NorthWest},
        {"corner square reaches 11 points", {11, 11}, D::NorthWest},
        {"top edge just past the corner", {12, 3}, D::North},
        {"top-right", {1435, 4}, D::NorthEast},
        {"bottom-left", {4, 895}, D::SouthWest},
        {"bottom-right", {1439, 899}, D::SouthEast},
        {"bottom edge", {700, 897}, D::South},
        {"left edge", {2, 400}, D::West},
        {"right edge", {1437, 400}, D::East},
        {"left edge is 5 deep", {6, 400}, std::nullopt},
        {"middle", {700, 400}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hit_handle(screen, c.p), c.expected);
    }
}

TEST(ChromeLayout, TitleBarInsetMatchesHandlesAndVanishesWhenMaximised) {
    const Rect panel{{0, 0}, {1440, 38}};
    // The handles take 11 points at the sides and 5 at the top. The three buttons are 46 wide
    // each, 138 together, and end at 1440 - 11 = 1429, so the drag area stops at 1291, where the
    // minimise button begins.
    const TitleBarLayout normal = title_bar_layout(panel, false);
    EXPECT_EQ(normal.drag_area, (Rect{{11, 5}, {1440 - 11 - 138, 38}}));
    EXPECT_EQ(normal.buttons.minimize, (Rect{{1291, 5}, {1337, 38}}));
    EXPECT_EQ(normal.buttons.close, (Rect{{1383, 5}, {1429, 38}}));
    // The drag area never overlaps a handle.
    for (float x : {normal.drag_area.min.x, normal.drag_area.max.x - 1}) {
        EXPECT_FALSE(hit_handle({{0, 0}, {1440, 900}}, {x + 0.5f, normal.drag_area.min.y + 0.5f}).has_value());
    }
    // A maximised window has no handles to leave room for, so the bar fills the whole panel: 1440
    // - 138 = 1302, and the close button touches the right edge.
    const TitleBarLayout max = title_bar_layout(panel, true);
    EXPECT_EQ(max.drag_area, (Rect{{0, 0}, {1302, 38}}));
    EXPECT_EQ(max.buttons.close, (Rect{{1394, 0}, {1440, 38}}));
    EXPECT_EQ(max.logo, (Rect{{10.5f, 6.5f}, {35.5f, 31.5f}}));
}

TEST(ChromeLayout, CornerRadiusIsSquareWhenMaximisedOrFullScreen) {
    EXPECT_EQ(wanted_corner_radius(false, false), 10.0f);
    EXPECT_EQ(wanted_corner_radius(true, false), 0.0f);
    EXPECT_EQ(wanted_corner_radius(false, true), 0.0f);
}

TEST(ChromeColours, LinearWhiteIsGammaEncodedAndBlendedOverTheTitleBar) {
    // Only the colour channels are encoded; alpha stays linear. 62 / 255 is about 0.243, which
    // encodes to about 0.53 in sRGB, or 135 of 255.
    EXPECT_EQ(premultiplied_white(62 / 255.0f), IM_COL32(135, 135, 135, 62));
    EXPECT_EQ(premultiplied_white(32 / 255.0f), IM_COL32(99, 99, 99, 32));
    // The divider's premultiplied grey over the focused fill; blue saturates.
    EXPECT_EQ(over_opaque(IM_COL32(148, 148, 148, 76), title_bar_fill(true)), IM_COL32(165, 206, 255, 255));
    EXPECT_EQ(title_bar_fill(false), IM_COL32(75, 104, 143, 255));
}

// ---- The fallback state machine

class RecordingHost : public ChromeHost {
public:
    // Stays at its defaults in these tests: the window's state reaches the state machine through
    // DragFrame.
    ViewportInfo view;
    std::vector<WindowCommand> sent;
    ViewportInfo viewport() override { return view; }
    void send(const WindowCommand& c) override { sent.push_back(c); }
    std::optional<ImTextureID> create_texture(const Icon&) override { return std::nullopt; }
};

// One step of input. The defaults describe a focused, restored window, and the case tables fill
// the fields by position, so reordering them changes the meaning of the rows.
struct Frame {
    std::vector<PointerEvent> events;
    // The button's state at the end of the frame, set apart from the events so that the two can
    // disagree.
    bool down = false;
    ImVec2 inner_origin{100, 50};  // where the window system has the window in this frame
    bool escape = false;
    bool focused = true;
    bool maximized = false;
    // When false, the top of the outer rectangle becomes NaN.
    bool finite = true;
};

// Points are relative to the window's content, not to the desktop.
PointerEvent press(float x, float y) { return {true, {x, y}}; }
PointerEvent release(float x, float y) { return {false, {x, y}}; }

struct DragRun {
    std::vector<WindowCommand> sent;
    bool attempt_left = false;
};

// Feeds the frames in order to recover_unapplied_drag and hands the attempt each call returns to
// the next one, as that is the only state kept between frames. `layer_owns` is the answer given
// for any point asked about.
DragRun run(const std::vector<Frame>& frames, bool layer_owns = true) {
    RecordingHost host;
    std::optional<DragAttempt> attempt;
    for (const Frame& f : frames) {
        DragFrame d;
        const ImVec2 o = f.inner_origin;
        // The window has a 4-point frame on the left and 20 above, as a decorating system would.
        d.viewport.inner_rect = Rect{o, {o.x + 1200, o.y + 800}};
        // With the default origin (100, 50) the outer corner is (96, 30), the base of the expected
        // positions. It differs from the inner corner so that mixing up the two rectangles shows.
        d.viewport.outer_rect = Rect{{o.x - 4, f.finite ? o.y - 20 : std::nanf("")}, {o.x + 1204, o.y + 804}};
        d.viewport.focused = f.focused;
        d.viewport.maximized = f.maximized;
        d.events = f.events;
        d.primary_down = f.down;
        d.escape_pressed = f.escape;
        d.screen = {{0, 0}, {1200, 800}};
        // For a width of 1200 this spans x from 11 to 1051, so a press at 1150 lands on the
        // caption buttons.
        d.drag_area = title_bar_layout({{0, 0}, {1200, 38}}, false).drag_area;
        attempt = recover_unapplied_drag(attempt, d, [&](std::uint8_t, ImVec2) { return layer_owns; }, host);
    }
    return {host.sent, attempt.has_value()};
}

TEST(ChromeDragFallback, SyntheticEventListsGiveTheExpectedCommands) {
    const auto pos = WindowCommand::outer_position;
    const auto size = WindowCommand::inner_size;
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        std::vector<WindowCommand> expected;
        // Last, so that rows with an uncovered window can leave it out.
        bool layer_owns = true;
    };
    // Positions start from the outer corner, sizes from the inner 1200 by 800. The west edge row
    // wants 700, gets 1050, and so moves x by 150 from 96. Of the two rows where the window system
    // moves the window, the first releases at the point of the press, which alone would send
    // nothing; the second releases 200 points away, which proves that the change itself is
    // remembered.
    const Case cases[] = {
        {"title drag moves the outer origin by the pointer movement",
         {{{press(300, 20)}, true}, {{}, true}, {{release(420, 70)}, false}},
         {pos({96 + 120, 30 + 50})}},
        {"press and release in one frame still count",
         {{{press(300, 20), release(300, 90)}, false}},
         {pos({96, 30 + 70})}},
        {"a movement within the click distance is a click",
         {{{press(300, 20)}, true}, {{release(304, 23)}, false}},
         {}},
        {"west edge drag clamps at the minimum width",
         {{{press(2, 400)}, true}, {{release(502, 400)}, false}},
         {pos({96 + 150, 30}), size({1050, 800})}},
        {"south-east corner drag resizes only",
         {{{press(1195, 795)}, true}, {{release(1185, 815)}, false}},
         {size({1190, 820})}},
        {"the window system moved the window itself",
         {{{press(300, 20)}, true}, {{}, true, {180, 90}}, {{release(300, 20)}, false, {180, 90}}},
         {}},
        {"a change seen once stays seen even if the window returns",
         {{{press(300, 20)}, true}, {{}, true, {180, 90}}, {{release(500, 20)}, false}},
         {}},
        {"escape during the drag forgets the attempt",
         {{{press(300, 20)}, true}, {{}, true, {100, 50}, true}, {{release(500, 120)}, false}},
         {}},
        {"losing focus forgets the attempt",
         {{{press(300, 20)}, true}, {{}, true, {100, 50}, false, false}, {{release(500, 120)}, false}},
         {}},
        {"a maximised window has no fallback",
         {{{press(300, 20)}, true, {100, 50}, false, true, true}, {{release(500, 120)}, false, {100, 50}, false, true, true}},
         {}},
        {"an unreported, non-finite rectangle keeps it inactive",
         {{{press(300, 20)}, true, {100, 50}, false, true, false, false}, {{release(500, 120)}, false}},
         {}},
        {"a release without a press does nothing", {{{release(500, 120)}, false}}, {}},
        {"a button found up at the end of the frame ends the attempt",
         {{{press(300, 20)}, false}, {{release(500, 120)}, false}},
         {}},
        {"a press in the page forgets an earlier attempt",
         {{{press(300, 20)}, true}, {{press(600, 400)}, true}, {{release(800, 500)}, false}},
         {}},
        {"a press on the caption buttons records nothing",
         {{{press(1150, 20)}, true}, {{release(900, 200)}, false}},
         {}},
        {"a covered edge records nothing",
         {{{press(2, 400)}, true}, {{release(502, 400)}, false}},
         {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DragRun r = run(c.frames, c.layer_owns);
        EXPECT_EQ(r.sent, c.expected) << describe(r.sent);
        // Each list ends with the button up, so no attempt may outlive it, whether or not commands
        // were sent.
        EXPECT_FALSE(r.attempt_left);
    }
}

// These lists stop with the button still down. Presses on the title bar and the west edge leave an
// attempt waiting for its release; one in the middle of the page never starts any.
TEST(ChromeDragFallback, AttemptIsKeptWhileTheButtonIsHeld) {
    EXPECT_TRUE(run({{{press(300, 20)}, true}, {{}, true}}).attempt_left);
    EXPECT_TRUE(run({{{press(2, 400)}, true}}).attempt_left);
    EXPECT_FALSE(run({{{press(600, 400)}, true}}).attempt_left);
}

}  // namespace
}  // namespace velto::native_chrome

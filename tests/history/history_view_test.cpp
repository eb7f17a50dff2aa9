// The shared panel helpers drawn headless: where a split puts its parts and bar, how a drag moves
// it, and what a bordered panel and a cell paint.
#include "history/history_view.h"

#include <gtest/gtest.h>

#include <functional>

#include "ui/fonts.h"
#include "app/headless_imgui.h"

namespace velto::native_history_view {
namespace {

// Checks the layout arithmetic first on its own, as plain function calls, and then the drawing
// helpers inside real toolkit frames. The fixture puts one 800 by 600 window at the origin, so
// window and screen coordinates agree, and feeds it a pointer position and button state frame by
// frame. A drag is therefore a series of frames, and their order matters. Painted text comes back
// through the text observer, clipping through the window's draw list. Rects are compared exactly,
// so the layout cases use numbers that come out even.
bool same(const ImRect& a, const ImRect& b) {
    return a.Min.x == b.Min.x && a.Min.y == b.Min.y && a.Max.x == b.Max.x && a.Max.y == b.Max.y;
}

TEST(SplitLayout, BarAtTheClampedRatioOfTheUsableLength) {
    // The bar takes 6 points off the length before the ratio applies: 106 wide leaves 100, so 0.4
    // gives a bar from 40 to 46. In the last case the rect is shorter than the bar. The first part
    // still gets 0.5, as if one point were usable, and the second part starts at 6.5, past its own
    // end at 4.
    struct Case {
        const char* name;
        ImRect rect;
        float ratio;
        bool vertical;
        ImRect first, bar, second;
    } cases[] = {
        {"side by side at 0.4", {{0, 0}, {106, 50}}, 0.4f, false, {{0, 0}, {40, 50}}, {{40, 0}, {46, 50}}, {{46, 0}, {106, 50}}},
        {"one above the other at 0.5", {{10, 20}, {60, 226}}, 0.5f, true, {{10, 20}, {60, 120}}, {{10, 120}, {60, 126}},
         {{10, 126}, {60, 226}}},
        {"below the range is laid out at 0.25", {{0, 0}, {106, 10}}, 0.1f, false, {{0, 0}, {25, 10}}, {{25, 0}, {31, 10}},
         {{31, 0}, {106, 10}}},
        {"above the range is laid out at 0.75", {{0, 0}, {106, 10}}, 0.9f, false, {{0, 0}, {75, 10}}, {{75, 0}, {81, 10}},
         {{81, 0}, {106, 10}}},
        {"shorter than the bar still lays out", {{0, 0}, {4, 10}}, 0.5f, false, {{0, 0}, {0.5f, 10}}, {{0.5f, 0}, {6.5f, 10}},
         {{6.5f, 0}, {4, 10}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SplitLayout layout = split_layout(c.rect, c.ratio, c.vertical);
        EXPECT_TRUE(same(layout.first, c.first));
        EXPECT_TRUE(same(layout.bar, c.bar));
        EXPECT_TRUE(same(layout.second, c.second));
    }
    // Takes the pointer, the start and the usable length. A pointer before the start or past the
    // end gives the limits 0.25 and 0.75.
    EXPECT_FLOAT_EQ(dragged_ratio(50, 0, 100), 0.5f);
    EXPECT_FLOAT_EQ(dragged_ratio(-20, 0, 100), 0.25f);
    EXPECT_FLOAT_EQ(dragged_ratio(500, 0, 100), 0.75f);
}

TEST(SplitLayout, EachPartKeepsItsMinimumWhileThereIsRoomForBoth) {
    struct Case {
        const char* name;
        float height;  // of a rect one above the other, from y = 0
        float ratio;
        // With 406 high, 400 are usable. Ratio 0.75 asks for 300, but a lower minimum of 250 pulls
        // the bar back to 150. With 206 high, 200 are usable against minimums of 100 and 300, so
        // the upper part gets 200 * 100 / 400 = 50.
        SplitMinimums minimums;
        float bar_top;
    } cases[] = {
        {"room for both: the ratio rules", 406, 0.5f, {50, 100}, 200},
        {"the lower part would be short: the bar moves up", 406, 0.75f, {50, 250}, 150},
        {"the upper part would be short: the bar moves down", 406, 0.25f, {150, 50}, 150},
        {"no room for both: shared by the minimums", 206, 0.5f, {100, 300}, 50},
        {"no minimums: as before", 406, 0.75f, {}, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SplitLayout layout = split_layout(ImRect(ImVec2(0, 0), ImVec2(50, c.height)), c.ratio, true, c.minimums);
        EXPECT_FLOAT_EQ(layout.bar.Min.y, c.bar_top);
        EXPECT_FLOAT_EQ(layout.first.Max.y, c.bar_top);
        EXPECT_FLOAT_EQ(layout.second.Min.y, c.bar_top + SPLIT_BAR);
        EXPECT_FLOAT_EQ(layout.second.Max.y, c.height);
    }
}

class Helpers : public ::testing::Test {
protected:
    // The observer outlives the test body, and the one set below holds a reference to a local
    // vector. Left in place, it would write to a dead object when later text is drawn.
    ~Helpers() override { fonts::set_text_observer(nullptr); }
    void frame(const std::function<void()>& body, ImVec2 pointer = ImVec2(-1, -1), bool down = false) {
        gui.frame(pointer, down, [&] {
            // Begin consumes these two settings, so they have to come before it in each frame.
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(800, 600));
            ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
            body();
            ImGui::End();
        });
    }
    test::HeadlessImGui gui;
};

TEST_F(Helpers, DraggingTheBarStoresTheRatioOnlyWhileEnabled) {
    // 406 wide is 400 usable points plus the bar, which starts at 300 for a ratio of 0.5.
    const ImRect rect(ImVec2(100, 100), ImVec2(506, 400));
    float ratio = 0.5f;
    std::pair<ImRect, ImRect> parts;
    ImGuiMouseCursor cursor = ImGuiMouseCursor_Arrow;
    auto draw = [&](bool enabled, ImVec2 pointer, bool down) {
        frame([&] {
            parts = split(rect, ratio, false, "files-split", enabled);
            cursor = ImGui::GetMouseCursor();
        }, pointer, down);
    };
    const ImVec2 bar(100 + 0.5f * 400 + 3, 250);  // the middle of the bar
    draw(true, bar, false);  // the toolkit knows the window under the pointer from the frame before
    draw(true, bar, false);
    EXPECT_EQ(cursor, ImGuiMouseCursor_ResizeEW);
    // Pressing without moving lets the bar take hold of the pointer before the drag leaves it.
    draw(true, bar, true);
    draw(true, ImVec2(100 + 300, 250), true);
    EXPECT_FLOAT_EQ(ratio, 0.75f);  // 300 of 400 usable points
    draw(true, ImVec2(100 + 160, 250), true);
    EXPECT_FLOAT_EQ(ratio, 0.4f);
    // The frame after the drag lays out from the stored ratio: 100 + 0.4 * 400 = 260, and the bar
    // ends at 266.
    draw(true, ImVec2(100 + 160, 250), false);
    EXPECT_FLOAT_EQ(parts.first.Max.x, 260.0f);
    EXPECT_FLOAT_EQ(parts.second.Min.x, 266.0f);

    const ImVec2 moved(100 + 0.4f * 400 + 3, 250);
    draw(false, moved, false);
    EXPECT_EQ(cursor, ImGuiMouseCursor_Arrow);
    draw(false, moved, true);
    // Enabled, this would be 350 of 400 and store the upper limit 0.75.
    draw(false, ImVec2(450, 250), true);
    EXPECT_FLOAT_EQ(ratio, 0.4f);
}

TEST_F(Helpers, PanelAndCellPaintWhereTheyBelongClipped) {
    std::vector<std::pair<std::string, ImVec2>> drawn;
    fonts::set_text_observer([&](std::string_view t, ImVec2 p) { drawn.emplace_back(std::string(t), p); });
    ImVec2 content{};
    ImVec2 size{};
    bool clipped = false;
    const ImRect cell(ImVec2(300, 300), ImVec2(340, 320));
    frame([&] {
        {
            // The block ends the panel's lifetime before the cell is drawn and the draw list is
            // read.
            Panel panel = bordered_panel(ImRect(ImVec2(20, 30), ImVec2(220, 230)), "detail", "提交详情");
            content = ImGui::GetCursorScreenPos();
            size = ImGui::GetWindowSize();
        }
        cell_text(cell, "a text much wider than its cell\nsecond line", IM_COL32(35, 44, 56, 255), true);
        // A command without elements painted nothing, so its clip rect proves nothing.
        for (const ImDrawCmd& cmd : ImGui::GetWindowDrawList()->CmdBuffer) {
            clipped = clipped || (cmd.ElemCount > 0 && cmd.ClipRect.x == 300 && cmd.ClipRect.y == 300 &&
                                  cmd.ClipRect.z == 340 && cmd.ClipRect.w == 320);
        }
    });
    // The panel starts at (20, 30) and is 200 by 200. Content begins 1 point in and 24 down, and
    // loses 2 points of width and 25 of height.
    EXPECT_FLOAT_EQ(content.x, 21.0f);
    EXPECT_FLOAT_EQ(content.y, 54.0f);
    EXPECT_FLOAT_EQ(size.x, 198.0f);
    EXPECT_FLOAT_EQ(size.y, 175.0f);
    std::erase_if(drawn, [](const auto& d) { return d.first == "Debug"; });  // the toolkit's own fallback window
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_EQ(drawn[0].first, "提交详情");
    EXPECT_FLOAT_EQ(drawn[0].second.x, 26.0f);
    EXPECT_EQ(drawn[1].first, "a text much wider than its cell");  // one line only
    EXPECT_FLOAT_EQ(drawn[1].second.x, 306.0f);
    EXPECT_FLOAT_EQ(drawn[1].second.y, 304.0f);
    EXPECT_TRUE(clipped);
}

}  // namespace
}  // namespace velto::native_history_view

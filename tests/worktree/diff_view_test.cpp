// The compact diff view: how a diff text becomes rows, which controls a frame shows and what a
// click on them reports, and the one cached document per panel.
#include "worktree/diff_view.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/shell_fixture.h"
#include "util/format.h"

namespace velto::native_diff_view {
namespace {

using native_hunk_rollback::HunkState;
using enum LineKind;

// Builds an expected row. The parameters run in another order than the members of Line, so that a
// plain row needs just its kind and text; a removed row adds the old number, an added row passes
// {} for it, and a header row gives the hunk index last.
Line row(LineKind kind, std::string text, std::optional<std::size_t> old_line = std::nullopt,
         std::optional<std::size_t> new_line = std::nullopt, std::optional<std::size_t> hunk = std::nullopt) {
    return Line{old_line, new_line, hunk, std::move(text), kind};
}

// A hunk lasts while its header's counts do. With -1,1 +1,2 the row -x uses up the old side and +y
// leaves one new line open; -z no longer fits, so it ends the hunk, and +w after it is a plain row
// too, although the new count isn't used up.
TEST(DiffDocument, RowsNumbersAndWidths) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Line> lines;
        // Widest row in columns, measured without the leading sign and after tabs are expanded. In
        // "abcde\tx" the tab runs from column 5 to 8 and the row takes 9, so the 15 columns of the
        // header win. The message row has 28 characters of two columns each, hence 56.
        std::size_t max_columns;
        // Digits of the largest line number, with 3 as the least, even without rows. From 9998 the
        // last context row reaches 10000, which needs 5.
        std::size_t number_width;
    } cases[] = {
        {"a lone line feed gives no rows", "\n", {}, 0, 3},
        {"an empty text gives no rows", "", {}, 0, 3},
        {"a message text is one plain row", "该提交没有可显示的文本差异（可能是空提交或二进制变更）。",
         {row(Other, "该提交没有可显示的文本差异（可能是空提交或二进制变更）。")}, 56, 3},
        {"a new file's hunk numbers only the new side",
         "@@ -0,0 +1,3 @@\n+a\n+b\n+c\n",
         {row(HunkHeader, "@@ -0,0 +1,3 @@", {}, {}, 0), row(Added, "a", {}, 1), row(Added, "b", {}, 2),
          row(Added, "c", {}, 3)},
         15, 3},
        {"file headers before the first hunk are plain rows",
         "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-x\n+y\n",
         {row(Other, "--- a/f"), row(Other, "+++ b/f"), row(HunkHeader, "@@ -1 +1 @@", {}, {}, 0),
          row(Removed, "x", 1), row(Added, "y", {}, 1)},
         11, 3},
        {"a minus sign after the old count is used up ends the hunk",
         "@@ -1,1 +1,2 @@\n-x\n+y\n-z\n+w\n",
         {row(HunkHeader, "@@ -1,1 +1,2 @@", {}, {}, 0), row(Removed, "x", 1), row(Added, "y", {}, 1),
          row(Other, "-z"), row(Other, "+w")},
         15, 3},
        {"the missing-newline marker neither counts nor ends the hunk",
         "@@ -1,2 +1,2 @@\n-a\n\\ No newline at end of file\n+b\n a2\n",
         {row(HunkHeader, "@@ -1,2 +1,2 @@", {}, {}, 0), row(Removed, "a", 1),
          row(NoNewline, "\\ No newline at end of file"), row(Added, "b", {}, 1), row(Context, "a2", 2, 2)},
         27, 3},
        {"tabs go to the next multiple of four columns, a Chinese character takes two",
         "@@ -1,2 +1,2 @@\n abcde\tx\n 中\ty\n",
         {row(HunkHeader, "@@ -1,2 +1,2 @@", {}, {}, 0), row(Context, "abcde   x", 1, 1), row(Context, "中  y", 2, 2)},
         15, 3},
        {"a five-digit line number widens the gutters",
         "@@ -9998,3 +9998,3 @@\n a\n-b\n+B\n c\n",
         {row(HunkHeader, "@@ -9998,3 +9998,3 @@", {}, {}, 0), row(Context, "a", 9998, 9998),
          row(Removed, "b", 9999), row(Added, "B", {}, 9999), row(Context, "c", 10000, 10000)},
         21, 5},
        {"an empty context line (blank suppressed) ends the hunk",
         "@@ -1,3 +1,3 @@\n a\n\n-b\n+B\n",
         {row(HunkHeader, "@@ -1,3 +1,3 @@", {}, {}, 0), row(Context, "a", 1, 1), row(Other, ""), row(Other, "-b"),
          row(Other, "+B")},
         15, 3},
        {"a context line of one blank is an empty context row",
         "@@ -1,2 +1,2 @@\n \n-b\n+B\n",
         {row(HunkHeader, "@@ -1,2 +1,2 @@", {}, {}, 0), row(Context, "", 1, 1), row(Removed, "b", 2),
          row(Added, "B", {}, 2)},
         15, 3},
        {"line endings go, a carriage return inside stays, a last line without one counts",
         "@@ -1 +1 @@\r\n-a\rb\r\n+c",
         {row(HunkHeader, "@@ -1 +1 @@", {}, {}, 0), row(Removed, "a\rb", 1), row(Added, "c", {}, 1)}, 11, 3},
        // The diff keeps the file's bytes; what is drawn shows one U+FFFD for each invalid sequence
        // and keeps the valid bytes after it (the toolkit's own decoding swallows them).
        {"Latin-1 and GBK text is decoded for drawing only",
         "--- a/caf\xe9.txt\n@@ -1 +1 @@ caf\xe9\n-caf\xe9 x\n+\xd6\xd0\xce\xc4\tok\n",
         {row(Other, "--- a/caf\uFFFD.txt"), row(HunkHeader, "@@ -1 +1 @@ caf\uFFFD", {}, {}, 0),
          row(Removed, "caf\uFFFD x", 1), row(Added, "\uFFFD\uFFFD\uFFFD\uFFFD    ok", {}, 1)},
         17, 3},
        {"the second hunk carries index 1",
         "@@ -1 +1 @@\n-a\n+b\n@@ -9 +9 @@\n-c\n+d\n",
         {row(HunkHeader, "@@ -1 +1 @@", {}, {}, 0), row(Removed, "a", 1), row(Added, "b", {}, 1),
          row(HunkHeader, "@@ -9 +9 @@", {}, {}, 1), row(Removed, "c", 9), row(Added, "d", {}, 9)},
         11, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Document doc = build_document(c.text);
        EXPECT_EQ(doc.source, c.text);
        EXPECT_EQ(doc.lines, c.lines);
        EXPECT_EQ(doc.max_columns, c.max_columns);
        EXPECT_EQ(doc.number_width, c.number_width);
    }
}

TEST(DiffDocument, LineNumbersStopAtTheLargestValue) {
    const std::size_t top = std::numeric_limits<std::size_t>::max();
    // The second removed row would be numbered top + 1, which wraps to 0 in size_t; the number
    // stays at top instead.
    const Document doc = build_document(format("@@ -{},2 +1,1 @@\n-a\n-b\n", top));
    ASSERT_EQ(doc.lines.size(), 3u);
    EXPECT_EQ(doc.lines[1].old_line, top);
    EXPECT_EQ(doc.lines[2].old_line, top);
}

// An empty state list blocks nothing, so the enabled flag alone decides. Otherwise a single hunk
// in another state than Available is enough to turn the button off.
TEST(WholeFileButton, PressableOnlyWhenEveryHunkIsAvailable) {
    using enum HunkState;
    struct Case {
        const char* name;
        bool enabled;
        std::vector<HunkState> states;
        bool expected;
    } cases[] = {
        {"no states (a working-tree diff)", true, {}, true},
        {"no states while disabled", false, {}, false},
        {"all available", true, {Available, Available}, true},
        {"one mismatch", true, {Available, Mismatch}, false},
        {"one rolled back", true, {RolledBack, Available}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(whole_file_enabled(c.enabled, c.states), c.expected);
    }
}

// The pair is half open: first row, then one past the last. The numbers fit rows 19 high: 1900 /
// 19 = 100 and 2090 / 19 = 110, plus one more row gives 111. The end is cut to the row count (4 in
// the third check) and a view starting above the text begins at row 0.
TEST(VisibleRows, OnlyRowsThatMeetTheViewAndOneMore) {
    EXPECT_EQ(visible_rows(0, 190, 1000), (std::pair<std::size_t, std::size_t>{0, 11}));
    EXPECT_EQ(visible_rows(1900, 2090, 1000), (std::pair<std::size_t, std::size_t>{100, 111}));
    EXPECT_EQ(visible_rows(0, 190, 4), (std::pair<std::size_t, std::size_t>{0, 4}));
    EXPECT_EQ(visible_rows(-50, 10, 1), (std::pair<std::size_t, std::size_t>{0, 1}));
}

// ---- Frames --------------------------------------------------------------------------------

class DiffFrames : public test::ShellTest {
protected:
    // One frame of a 900 × 600 panel window drawing `body`, redrawn while the atlas grows.
    void panel(const std::function<void()>& body, ImVec2 pointer = ImVec2(-1, -1), bool down = false,
               const char* name = "diff-panel") {
        auto draw = [&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(900, 600));
            ImGui::Begin(name, nullptr, ImGuiWindowFlags_NoDecoration);
            body();
            ImGui::End();
        };
        // Comes before each frame, the repeated ones below included, because the checks that count
        // labels expect the texts of a single frame.
        forget();
        gui.frame(pointer, down, draw);
        // At most three more frames, ending as soon as rebuild() reports no change. They repeat
        // the same pointer and button, so body may run up to four times for one call.
        for (int i = 0; i < 3 && font_set->rebuild(); ++i) {
            upload();
            forget();
            gui.frame(pointer, down, draw);
        }
    }
    RollbackClicks show(const std::string& text, bool available, bool enabled, const std::vector<HunkState>& states,
                        ImVec2 pointer = ImVec2(-1, -1), bool down = false) {
        RollbackClicks clicks;
        // Each frame overwrites clicks, so the last redraw's answer is the one returned; a click
        // seen in an earlier frame of the same call would be lost.
        panel([&] { clicks = show_with_file_rollback(text, available, enabled, states); }, pointer, down);
        return clicks;
    }
    // Presses and releases at the text's place; answers the clicks of the releasing frame.
    RollbackClicks click(const std::string& text, bool available, bool enabled, const std::vector<HunkState>& states,
                         std::string_view label) {
        // Draws once without the pointer, so that at() can find the label and the glyphs are
        // loaded before the frames that matter.
        show(text, available, enabled, states);
        const ImVec2 p = at(label);
        // A frame with the button up over the label comes first; ImGui takes a press from the
        // change between up and down, and its buttons answer on release by default.
        show(text, available, enabled, states, p, false);
        show(text, available, enabled, states, p, true);
        return show(text, available, enabled, states, p, false);
    }
    // Compares whole strings, so the label of the whole-file button isn't counted as a hunk
    // button.
    std::size_t count(std::string_view text) const { return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text)); }

    // Both sides of the second hunk start at 10000, which puts a five-digit number into the
    // gutters.
    const std::string two_hunks = "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n-a\n+b\n c\n"
                                  "@@ -10000,1 +10000,1 @@\n-x\n+y\n";
};

TEST_F(DiffFrames, ControlsFollowTheHunkStates) {
    using enum HunkState;
    // States go by hunk index: the first hunk gets the button, the second the label that it can't
    // be rolled back.
    show(two_hunks, true, true, {Available, Mismatch});
    EXPECT_TRUE(shown("回滚此文件所有区块")) << all_texts();
    EXPECT_EQ(count("回滚区块"), 1u) << all_texts();
    EXPECT_TRUE(shown("不可回滚"));
    EXPECT_TRUE(shown("10000"));
    EXPECT_TRUE(shown("\xE2\x88\x92"));  // the minus sign of removed rows

    show(two_hunks, true, true, {RolledBack, Available});
    EXPECT_TRUE(shown("已回滚"));
    EXPECT_EQ(count("回滚区块"), 1u);

    // Without rollback the controls go, but the rows are still drawn.
    show(two_hunks, false, true, {});
    EXPECT_FALSE(shown("回滚此文件所有区块"));
    EXPECT_FALSE(shown("回滚区块"));
    EXPECT_TRUE(shown("@@ -1,2 +1,2 @@"));

    // The text isn't empty, yet it gives no rows, and that is what brings up the hint to choose a
    // file.
    show("\n", true, true, {});
    EXPECT_TRUE(shown("选择一个文件查看代码差异")) << all_texts();
}

TEST_F(DiffFrames, ClicksReportTheHunkAndTheWholeFile) {
    using enum HunkState;
    // The first member is the index of the clicked hunk, the second tells of the whole-file
    // button. With no states both hunks have a button and the first is pressed; in the next check
    // hunk 0 is a mismatch, so the one button left reports 1.
    EXPECT_EQ(click(two_hunks, true, true, {}, "回滚区块"), (RollbackClicks{0, false}));
    EXPECT_EQ(click(two_hunks, true, true, {Mismatch, Available}, "回滚区块"), (RollbackClicks{1, false}));
    EXPECT_EQ(click(two_hunks, true, true, {}, "回滚此文件所有区块"), (RollbackClicks{std::nullopt, true}));
    // Disabled controls report nothing.
    EXPECT_EQ(click(two_hunks, true, true, {Available, Mismatch}, "回滚此文件所有区块"), RollbackClicks{});
    EXPECT_EQ(click(two_hunks, true, false, {}, "回滚区块"), RollbackClicks{});
}

TEST_F(DiffFrames, OnlyVisibleRowsArePainted) {
    // The counts in the header cover all 5000 rows, so they stay context rows. The blank before
    // each row is its marker and isn't part of the drawn text.
    std::string text = "@@ -1,5000 +1,5000 @@\n";
    for (int i = 1; i <= 5000; ++i) text += format(" row {}\n", i);
    show(text, false, true, {});
    EXPECT_TRUE(shown("row 1"));
    EXPECT_FALSE(shown("row 100"));
    EXPECT_LT(texts.size(), 200u);
}

TEST_F(DiffFrames, OneDocumentPerPanelBuiltOncePerText) {
    const std::string a = "@@ -1 +1 @@\n-a\n+b\n";
    const std::string b = "@@ -1 +1 @@\n-c\n+d\n";
    auto in = [&](const char* name, const std::string& text) { panel([&] { document(text); }, {-1, -1}, false, name); };
    // The counter also holds what earlier tests built, so the checks use differences from here.
    const std::size_t start = native_diff_view_testing::documents_built();
    in("panel-1", a);
    in("panel-1", a);
    EXPECT_EQ(native_diff_view_testing::documents_built() - start, 1u);
    in("panel-1", b);
    in("panel-1", a);
    // Two more builds: b replaced a in the panel's single slot, so going back to a has to build it
    // again.
    EXPECT_EQ(native_diff_view_testing::documents_built() - start, 3u);
    // Another panel has its own slot: showing a text there leaves the first one's alone.
    in("panel-2", b);
    in("panel-1", a);
    in("panel-2", b);
    // Just the first b in panel-2 is new. The two calls after it find their texts still cached,
    // which would fail if the panels shared a slot.
    EXPECT_EQ(native_diff_view_testing::documents_built() - start, 4u);
}

}  // namespace
}  // namespace velto::native_diff_view

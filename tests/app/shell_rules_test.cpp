// The shell's drawing decisions taken on their own: the status line's first line, what an empty
// page shows, and the dialog sizes for a window size.
#include <gtest/gtest.h>

#include "app/shell_ui.h"

namespace velto {
namespace {

// The rows fix the rule: the text is cut at the first line feed, and at most one carriage return
// directly before it goes too. So "a\r\r\nb" becomes "a\r", while "a\rb" has no line feed and
// comes back whole.
TEST(StatusLine, ShowsTextUpToFirstLineFeedWithoutCarriageReturn) {
    struct Case {
        const char* name;
        std::string_view status;
        std::string_view line;
    } cases[] = {
        {"empty", "", ""},
        {"one line", "仓库状态已更新", "仓库状态已更新"},
        {"line feed", "拉取失败 · 查看原因\n细节", "拉取失败 · 查看原因"},
        {"carriage return and line feed", "第一行\r\n第二行", "第一行"},
        {"only the return before the feed goes", "a\r\r\nb", "a\r"},
        {"a return without a feed stays", "a\rb", "a\rb"},
        {"starts with a line feed", "\n第二行", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_first_line(c.status), c.line);
    }
}

TEST(PageRouter, EmptyPagesShowTheirHeadingAndHint) {
    struct Case {
        const char* name;
        Page page;
        std::optional<PageHint> hint;
    } cases[] = {
        {"files", Page::Files, PageHint{"文件状态", "打开一个本地 Git 仓库，或从远程克隆仓库。"}},
        {"history", Page::History, PageHint{"提交图谱", "导入仓库后显示真实提交历史。"}},
        {"branches", Page::Branches, PageHint{"分支", "导入仓库后显示本地和远程分支。"}},
        {"settings look the same either way", Page::Settings, std::nullopt},
        {"about looks the same either way", Page::About, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hint = empty_page_hint(c.page);
        // Both sides must agree on having a hint before either is read. Settings and About have
        // none on both sides, so the loop moves on without dereferencing an empty optional.
        ASSERT_EQ(hint.has_value(), c.hint.has_value());
        if (!hint) continue;
        EXPECT_EQ(hint->heading, c.hint->heading);
        EXPECT_EQ(hint->hint, c.hint->hint);
    }
}

// The rows fit the window width less 48, held between 240 and an upper limit of 620 for errors or
// 520 for notices. At 600 this gives 552: the error dialog takes it and the notice stops at 520.
// At 280 it gives 232, which is raised to 240.
TEST(DialogSize, WidthFollowsWindowWithinLimits) {
    struct Case {
        const char* name;
        float screen;
        float error;
        float notice;
    } cases[] = {
        {"wide window", 1440, 620, 520},
        {"between the limits", 560, 512, 512},
        {"error limit only", 600, 552, 520},
        {"narrower than 288", 280, 240, 240},
        {"tiny", 10, 240, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(error_dialog_width(c.screen), c.error);
        EXPECT_FLOAT_EQ(notice_dialog_width(c.screen), c.notice);
    }
    // The height limit fits 55% of the window height, 900 giving 495, with a floor of 120: a
    // height of 100 would give only 55.
    EXPECT_FLOAT_EQ(error_text_max_height(900), 495);
    EXPECT_FLOAT_EQ(error_text_max_height(100), 120);
}

}  // namespace
}  // namespace velto

// The window's panels, page router, status line and dialogs drawn headless: what each frame
// shows, which dialog lies on top and takes the input, and how dialogs close.
#include <imgui_internal.h>

#include "ui/modal_layer.h"
#include "ui/panels.h"
#include "app/shell_fixture.h"
#include "app/shell_ui.h"

namespace velto::test {
namespace {

using modal_layer::Slot;

// ImGui keeps its window list in display order, back to front, so of two windows the one with the
// larger index is drawn on top. A window that is not in the list gives -1.
int display_index(ImGuiWindow* w) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    for (int i = 0; i < g.Windows.Size; ++i) {
        if (g.Windows[i] == w) return i;
    }
    return -1;
}

// The dialog's id is appended whole, so "##velto-error" gives "##modal-backdrop/##velto-error".
// The result is null when no window of that name was ever created, so it has to be checked before
// use.
ImGuiWindow* backdrop_of(const char* id) { return ImGui::FindWindowByName((std::string("##modal-backdrop/") + id).c_str()); }

// Fixture with one fresh app per test. The app is a member, so it is built after the base has set
// up the ImGui context and fonts, and is destroyed before them.
class ShellDraw : public ShellTest {
protected:
    std::unique_ptr<VeltoApp> app = make_app();
    // Dialogs size themselves from their content one frame after they appear.
    void settle_frames(int n = 3) {
        // These frames use the default arguments: pointer at (-1, -1), button up, Escape up.
        // Settling therefore never hovers or clicks anything.
        for (int i = 0; i < n; ++i) frame(*app);
    }
    // A push notice with an error reported after it, as a failed follow-up would leave them.
    void notice_under_error(const char* notice, const char* error) {
        // The fields are set directly, so both dialogs appear in the same frame. The status text
        // differs from "就绪" on purpose: the tests tell by it whether the notice was really closed,
        // as that resets the status, while closing the error leaves it alone.
        app->push_notice = notice;
        app->error_message = error;
        app->status_text = "推送提示 · 查看说明";
        settle_frames();
    }
};

TEST_F(ShellDraw, EmptyPagesShowHeadingAndHintAndTheStartStatus) {
    for (Page p : {Page::Files, Page::History, Page::Branches}) {
        SCOPED_TRACE(std::string(page_name(p)));
        app->page = p;
        frame(*app);
        const auto hint = empty_page_hint(p);
        EXPECT_TRUE(shown(hint->heading)) << all_texts();
        EXPECT_TRUE(shown(hint->hint)) << all_texts();
        EXPECT_TRUE(shown("请选择或导入 Git 仓库"));
    }
    app->page = Page::Settings;
    frame(*app);
    EXPECT_TRUE(shown("配置"));
    // The recorded texts are cleared at the start of each frame, so this looks at the Settings
    // frame alone and not at the History page drawn in the loop above.
    EXPECT_FALSE(shown("导入仓库后显示真实提交历史。"));
}

TEST_F(ShellDraw, SidebarTabsSwitchThePage) {
    // A frame has to come before the first click, because at() looks up the position among the
    // texts of the last frame drawn.
    frame(*app);
    click(*app, at("分支"));
    EXPECT_EQ(app->page, Page::Branches);
    click(*app, at("关于"));
    EXPECT_EQ(app->page, Page::About);
}

TEST_F(ShellDraw, StatusLineShowsOnlyTheFirstLine) {
    // The CR LF break matters: cutting at the line feed alone would leave "第一行\r". The lookup
    // compares whole drawn strings, so the first check already demands the line without its tail.
    app->status_text = "第一行\r\n第二行";
    frame(*app);
    EXPECT_TRUE(shown("第一行"));
    EXPECT_FALSE(shown("第二行"));
    EXPECT_FALSE(shown("第一行\r"));
}

TEST_F(ShellDraw, FilesPageDropsTheHistorySelection) {
    auto snap = std::make_shared<Snapshot>();
    snap->root = "/tmp/示例";
    app->snapshot = snap;
    // Index 0 is set although the snapshot is given no commits; drawing the History page must
    // leave it alone, and only the change to Files clears it.
    app->history_selection = 0;
    app->page = Page::History;
    frame(*app);
    EXPECT_EQ(app->history_selection, std::optional<std::size_t>(0));
    app->page = Page::Files;
    frame(*app);
    EXPECT_FALSE(app->history_selection);
}

TEST_F(ShellDraw, ErrorDialogTitleWidthAndCloneButtonByMessagePrefix) {
    // The title depends on how the message begins. The last row carries a known prefix in the
    // middle and must get the general title; only the two messages about a folder that cannot be
    // opened as a repository offer the clone button.
    struct Case {
        const char* name;
        std::string message;
        const char* title;
        bool clone;
    } cases[] = {
        {"refresh failed", "操作已完成，但仓库状态刷新失败：status 失败", "操作已完成，刷新失败", false},
        {"pull failed", "拉取失败：网络", "拉取失败", false},
        {"pull prefix shorter than the refresh one", "拉取失败：", "拉取失败", false},
        {"not a repository", "所选文件夹不是 Git 仓库：/home/用户/文件夹", "无法打开仓库", true},
        {"a bare repository", "所选文件夹是裸仓库（没有工作区）：/srv/项目.git", "无法打开仓库", true},
        {"an open repository no longer its own", "仓库目录已不再是独立的 Git 仓库：/home/用户/项目", "仓库已不可用", false},
        {"anything else", "Git 命令失败：fatal", "操作失败", false},
        {"prefix not at the start", "注意：拉取失败：", "操作失败", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app->error_message = c.message;
        // The same dialog stays open from case to case with a new message, so it needs frames to
        // take its new size before it is measured.
        settle_frames();
        EXPECT_TRUE(shown(c.title)) << all_texts();
        EXPECT_TRUE(shown(c.message));
        EXPECT_TRUE(shown("关闭"));
        EXPECT_EQ(shown("克隆远程仓库"), c.clone);
        ImGuiWindow* dialog = modal_layer::dialog_window(Slot::Error);
        ASSERT_TRUE(dialog);
        // The width is 620 of content plus 12 of padding on each side, 644 in all. The centre
        // checked next is 720, half of the 1440 wide display.
        EXPECT_NEAR(dialog->Size.x, 620 + 2 * 12, 1.0f);
        // Centred in the window.
        EXPECT_NEAR(dialog->Pos.x + dialog->Size.x / 2, 720, 1.0f);
    }
}

TEST_F(ShellDraw, CloneButtonClosesTheErrorAndOpensTheCloneForm) {
    // The message must start with this prefix, or the dialog would have no clone button to click.
    app->error_message = "所选文件夹不是 Git 仓库：/srv/仓库";
    app->status_text = "就绪";
    settle_frames();
    click(*app, at("克隆远程仓库"));
    EXPECT_FALSE(app->error_message);
    EXPECT_TRUE(app->clone_form_open);
    EXPECT_EQ(app->status_text, "就绪");
}

TEST_F(ShellDraw, ErrorLiesOverTheNoticeAndTakesTheClicksMeantForIt) {
    notice_under_error("远程分支已更新，请先拉取。", "Git 命令失败：推送被拒绝");
    ImGuiWindow* notice = modal_layer::dialog_window(Slot::PushNotice);
    ImGuiWindow* error = modal_layer::dialog_window(Slot::Error);
    ASSERT_TRUE(notice && error);
    // From back to front the order must be notice backdrop, notice, error backdrop, error. The
    // error's backdrop thus covers the notice as well as the panels.
    EXPECT_LT(display_index(backdrop_of("##velto-push-notice")), display_index(notice));
    EXPECT_LT(display_index(notice), display_index(backdrop_of("##velto-error")));
    EXPECT_LT(display_index(backdrop_of("##velto-error")), display_index(error));
    EXPECT_EQ(modal_layer::top(), Slot::Error);

    // "知道了" lies under the error dialog (both are centred): the notice never sees the click.
    click(*app, at("知道了"));
    // The covered button's text is still recorded when drawn, so at() finds it, but the click
    // lands on the error dialog. The unchanged status shows that the notice's own closing did not
    // run.
    EXPECT_TRUE(app->push_notice);
    EXPECT_EQ(app->status_text, "推送提示 · 查看说明");
    click(*app, at("关闭"));
    EXPECT_FALSE(app->error_message);
    EXPECT_TRUE(app->push_notice);
    EXPECT_EQ(app->status_text, "推送提示 · 查看说明");
    settle_frames();
    click(*app, at("知道了"));
    EXPECT_FALSE(app->push_notice);
    EXPECT_EQ(app->status_text, "就绪");
}

TEST_F(ShellDraw, EveryBackdropIsBlackAtAlpha100OverTheWholeWindow) {
    notice_under_error("推送提示正文", "出错了");
    for (const char* id : {"##velto-push-notice", "##velto-error"}) {
        SCOPED_TRACE(id);
        ImGuiWindow* backdrop = backdrop_of(id);
        ASSERT_TRUE(backdrop);
        // The colour is read from vertex 0, so an empty buffer must stop the test first.
        ASSERT_FALSE(backdrop->DrawList->VtxBuffer.empty());
        // The window's background is the first shape of its draw list.
        EXPECT_EQ(backdrop->DrawList->VtxBuffer[0].col, IM_COL32(0, 0, 0, 100));
        EXPECT_EQ(backdrop->Pos.x, 0.0f);
        EXPECT_EQ(backdrop->Pos.y, 0.0f);
        EXPECT_EQ(backdrop->Size.x, ImGui::GetIO().DisplaySize.x);
        EXPECT_EQ(backdrop->Size.y, ImGui::GetIO().DisplaySize.y);
    }
}

TEST_F(ShellDraw, EscapeClosesOnlyTheTopmostDialog) {
    notice_under_error("推送提示正文", "出错了");
    // One frame with Escape down is one key press, and it may close one dialog only, though two
    // are open.
    frame(*app, ImVec2(-1, -1), false, true);
    EXPECT_FALSE(app->error_message);
    EXPECT_TRUE(app->push_notice);
    EXPECT_EQ(app->status_text, "推送提示 · 查看说明");
    frame(*app);  // Escape released; the notice is now on top
    frame(*app, ImVec2(-1, -1), false, true);
    EXPECT_FALSE(app->push_notice);
    EXPECT_EQ(app->status_text, "就绪");
}

TEST_F(ShellDraw, BackdropClickClosesButAPressStartedInsideDoesNot) {
    app->error_message = "出错了";
    app->status_text = "状态不变";
    settle_frames();
    // Pressed on the text, released outside.
    const ImVec2 inside = at("出错了");
    // Pointer over the text, press, move out with the button held, release. The press belongs to
    // the dialog, so the release over the backdrop must not count as a click there.
    frame(*app, inside, false);
    frame(*app, inside, true);
    // With a display 900 high, y = 880 lies near the bottom edge, well below a short centred
    // dialog, and so on the backdrop.
    frame(*app, ImVec2(700, 880), true);
    frame(*app, ImVec2(700, 880), false);
    EXPECT_TRUE(app->error_message);
    click(*app, ImVec2(700, 880));
    EXPECT_FALSE(app->error_message);
    EXPECT_EQ(app->status_text, "状态不变");
}

TEST_F(ShellDraw, BackdropBlocksThePanelsBehindTheDialog) {
    app->error_message = "出错了";
    settle_frames();
    // The tab's text is still drawn behind the backdrop, so its position is known, but the click
    // must not reach it. The page stays at History, where a new app starts.
    click(*app, at("分支"));
    EXPECT_EQ(app->page, Page::History);
}

TEST_F(ShellDraw, LongMessageScrollsWithinTheHeightLimit) {
    std::string message;
    for (int i = 0; i < 400; ++i) message += "第 " + std::to_string(i) + " 行\n";
    app->error_message = message;
    settle_frames();
    ImGuiWindow* dialog = modal_layer::dialog_window(Slot::Error);
    ASSERT_TRUE(dialog);
    // The text area is limited to about 0.55 of the window height, 495 of 900. The whole dialog
    // must be taller than that, with up to 150 more for what surrounds the text.
    EXPECT_LT(dialog->Size.y, 900.0f * 0.55f + 150.0f);
    EXPECT_GT(dialog->Size.y, 900.0f * 0.55f);
    ASSERT_FALSE(dialog->DC.ChildWindows.empty());
    // The first child window is the scrolling text area. Its height has to be at the limit, and a
    // positive ScrollMax shows that the 400 lines overflow it.
    EXPECT_NEAR(dialog->DC.ChildWindows[0]->Size.y, error_text_max_height(900), 1.0f);
    EXPECT_GT(dialog->DC.ChildWindows[0]->ScrollMax.y, 0.0f);
}

TEST_F(ShellDraw, NarrowWindowKeepsTheMinimumDialogWidth) {
    // The display is narrowed before the first frame. At 280 wide the dialogs fall to 240 of
    // content plus 24 of padding; the resulting 264 still fits.
    ImGui::GetIO().DisplaySize = ImVec2(280, 700);
    app->error_message = "出错了";
    app->push_notice = "提示";
    settle_frames();
    EXPECT_NEAR(modal_layer::dialog_window(Slot::Error)->Size.x, 240 + 24, 1.0f);
    EXPECT_NEAR(modal_layer::dialog_window(Slot::PushNotice)->Size.x, 240 + 24, 1.0f);
}

TEST_F(ShellDraw, SplitterResizesTheSidebarWithinItsLimitsAndTheStatusLineFollows) {
    frame(*app);
    EXPECT_FLOAT_EQ(panels::side_width(panels::SIDE_ID), 220);
    auto drag = [&](float to_x) {
        // The start is read anew for each drag, because the splitter sits at the sidebar's current
        // right edge and moves with it.
        const float from = panels::side_width(panels::SIDE_ID);
        frame(*app, ImVec2(from, 400), false);
        frame(*app, ImVec2(from, 400), true);
        frame(*app, ImVec2(from + 10, 400), true);
        frame(*app, ImVec2(to_x, 400), true);
        frame(*app, ImVec2(to_x, 400), false);
        frame(*app);
    };
    drag(260);
    EXPECT_FLOAT_EQ(panels::side_width(panels::SIDE_ID), 260);
    // Both 900 and 5 lie outside the allowed range, so the width stops at 320 and then at 96
    // instead of following the pointer.
    drag(900);
    EXPECT_FLOAT_EQ(panels::side_width(panels::SIDE_ID), 320);
    drag(5);
    EXPECT_FLOAT_EQ(panels::side_width(panels::SIDE_ID), 96);

    ImGuiWindow* side = ImGui::FindWindowByName(panels::SIDE_ID);
    ImGuiWindow* bottom = ImGui::FindWindowByName(panels::BOTTOM_ID);
    ImGuiWindow* top = ImGui::FindWindowByName(panels::TOP_ID);
    ASSERT_TRUE(side && bottom && top);
    // After the last drag the sidebar is 96 wide, so the status line must start at x = 96,
    // directly to its right.
    EXPECT_FLOAT_EQ(bottom->Pos.x, 96);
    EXPECT_FLOAT_EQ(bottom->Pos.y + bottom->Size.y, 900);
    EXPECT_FLOAT_EQ(side->Pos.y + side->Size.y, 900);  // the sidebar reaches the bottom edge
    EXPECT_FLOAT_EQ(side->Pos.y, top->Pos.y + top->Size.y);
    EXPECT_GE(top->Size.y, panels::MIN_BAR_HEIGHT);
}

// Every character the shell or the user's content puts on screen is in the atlas when the frame
// is shown: never the stand-in glyph.
TEST_F(ShellDraw, EveryTextRendersWithoutAMissingGlyph) {
    if (!font_set->has_cjk()) GTEST_SKIP() << "no Chinese font installed";
    auto check = [&](const char* scene) {
        SCOPED_TRACE(scene);
        for (const std::string& t : texts) {
            for (const char* s = t.data(); s < t.data() + t.size();) {
                unsigned int c = 0;
                // The decoder returns the number of bytes it read, 3 for "修" and 2 for "é". At
                // least one byte is stepped over, so the loop ends even if it returns 0.
                s += std::max(1, ImTextCharFromUtf8(&c, s, t.data() + t.size()));
                // Control characters such as line breaks need no glyph.
                if (c < 0x20) continue;
                EXPECT_TRUE(font_set->has_glyph(c)) << std::hex << "U+" << c << " in " << t;
            }
        }
    };
    for (Page p : {Page::Files, Page::History, Page::Branches, Page::Settings, Page::About}) {
        app->page = p;
        frame(*app);
        check("empty page");
    }
    struct Case {
        const char* name;
        const char* text;
    } user[] = {
        {"Chinese path", "/home/用户/项目/仓库"},
        {"subject", "修复：提交图谱中文显示（第 2 版）"},
        {"rare Han", "龘靐齉"},
        {"full width", "ＡＢＣ，。！？"},
        {"kana and Hangul", "カタカナ ひらがな 한국어"},
        {"accents", "café Ümlaut ñ"},
        {"symbols", "→ ✓ … «»"},
    };
    auto snap = std::make_shared<Snapshot>();
    snap->root = user[0].text;
    std::string log;
    for (const Case& c : user) {
        snap->files.push_back(RepoFile{std::string(c.text) + ".txt", "m", false, true, std::nullopt});
        snap->local_branches.push_back(std::string("功能/") + c.name);
        // One log record: five fields parted by \x1f and closed by \x1e, namely a 40-character
        // hash, an empty field, the author, the date and the subject with the text under test.
        log += std::string(40, 'a') + "\x1f\x1f" + "张三 <zhang@例子.com>\x1f" + "2024-01-02T03:04:05+08:00\x1f" + c.text + "\x1e";
    }
    snap->commits = CommitList::parse(log);
    app->snapshot = snap;
    app->repo_path = snap->root;
    app->repo_name = "仓库";
    for (Page p : {Page::Files, Page::History, Page::Branches}) {
        app->page = p;
        frame(*app);
        check(std::string(page_name(p)).c_str());
    }
    for (const Case& c : user) {
        app->status_text = c.text;
        // The prefix makes the error dialog show its clone button too, so that label is checked as
        // well.
        app->error_message = std::string("所选文件夹不是 Git 仓库：") + c.text;
        app->push_notice = std::string("推送：") + c.text;
        settle_frames(2);
        // Both dialogs draw the text behind a prefix, and the lookup wants a whole string, so it
        // is the status line that supplies the bare text.
        EXPECT_TRUE(shown(c.text)) << c.name;
        check(c.name);
    }
}

}  // namespace
}  // namespace velto::test

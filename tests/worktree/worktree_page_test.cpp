// The file-status page and the commit dialog in the whole window drawn headless, over real
// repositories: what the page shows, the jobs its groups start, and the dialog from its identity
// row to the commit and what the editor holds afterwards.
#include <gtest/gtest.h>

#include <algorithm>

#include <imgui_internal.h>

#include "ui/modal_layer.h"
#include "ui/panels.h"
#include "app/chrome.h"
#include "app/shell_fixture.h"
#include "identity/identity.h"
#include "platform/keyring.h"
#include "worktree/worktree_panel.h"

namespace velto::test {
namespace {

using native_identity::IdentityProfile;

// Drives a whole app over a real git repository, one drawn frame at a time, with its jobs run by
// hand. A test puts the repository into a state, lets reload() hand a fresh snapshot to the app,
// and draws frames so that texts and their positions exist before it looks them up or clicks. A
// click that starts a job leaves app->busy set and the work queued until finish_job() runs it,
// which gives a test room to act while the job is pending. Git's own answers then confirm what the
// app shows.
class WorktreePage : public ShellTest {
protected:
    explicit WorktreePage(ImVec2 display = ImVec2(1440, 900)) : ShellTest(display) {
        // Switched before make_app(), so the app is built with the memory keyring already in
        // place.
        native_keyring::use_memory_keyring();
        app = make_app();
    }
    ~WorktreePage() override { native_keyring::use_system_keyring(); }

    // A repository with a staged change, an unstaged change and an untracked file.
    void open_repo() {
        repo.commit_file("已暂存.txt", "1\n", "base");
        repo.commit_file("b.txt", "b\n", "second");
        repo.write("已暂存.txt", "2\n");
        repo.git({"add", "已暂存.txt"});
        repo.write("b.txt", "b changed\n");
        repo.write("新文件.txt", "new\n");
        reload();
        app->page = Page::Files;
    }
    // Callers must draw frames afterwards to see the new state. A failed ASSERT here returns from
    // this function only, so open_repo() would still carry on and set the page.
    void reload() {
        auto snap = [&] {
            // The guard lives only inside the lambda: the read counts as off the GUI thread, while
            // apply_snapshot() below runs after the guard is gone.
            runner_testing::OffGuiThread off_gui;  // the test's own read, as a load job makes it
            return read_repo(repo.path().string());
        }();
        ASSERT_TRUE(snap.has_value()) << snap.error();
        app->apply_snapshot(*snap, false);
    }
    // Saves the profile, makes it the active one on request, and only then syncs the app's list
    // with the store. The checks are EXPECT because ASSERT cannot be used in a function that
    // returns a value. The result of create() is dereferenced unchecked, so pass valid fields.
    IdentityProfile identity(const char* label, const char* name, const char* email, bool active) {
        IdentityProfile p = *IdentityProfile::create(label, name, email);
        EXPECT_TRUE(app->identity_store.upsert(p).has_value());
        if (active) { EXPECT_TRUE(app->identity_store.set_active(p.id).has_value()); }
        app->sync_identity_profiles();
        return p;
    }
    void frames(int n = 3) {
        for (int i = 0; i < n; ++i) frame(*app);
    }
    // Runs the job the page started and shows its result.
    void finish_job() {
        // Jobs wait in the fixture's queue until this call, so whatever a test checks before it is
        // the state with the job still pending.
        threads.run_all();
        frames();
    }
    // Look the window up again after drawing more frames or reopening the dialog, as the drag test
    // does, instead of keeping an old pointer.
    ImGuiWindow* dialog() const { return modal_layer::dialog_window(modal_layer::Slot::Commit); }
    // Types into the focused text field.
    void type(const char* text) {
        ImGui::GetIO().AddInputCharactersUTF8(text);
        frame(*app);
    }
    std::string head_subject() const { return repo.git_line({"log", "-1", "--format=%s"}); }

    // Declared before app, so the repository exists when the constructor body builds the app, and
    // the app is destroyed first.
    Repo repo = Repo::init(sandbox.dir("仓库"));
    std::unique_ptr<VeltoApp> app;
};

TEST_F(WorktreePage, ShowsBothGroupsTheFooterAndTheDiffOfTheChosenFile) {
    open_repo();
    frames();
    // The counts follow from open_repo(): one staged file, and two unstaged because the untracked
    // file is counted with the changed b.txt.
    for (const char* t : {"工作区变更", "已暂存文件  (1)", "未暂存文件  (2)", "1 个文件已准备提交", "填写提交信息",
                          "代码差异", "选择一个文件以查看代码差异", "已暂存.txt", "b.txt", "新文件.txt"}) {
        EXPECT_TRUE(shown(t)) << t << " in " << all_texts();
    }
    click(*app, at("已暂存.txt"));
    // The key is the group, a colon and the path. It is set by the click itself, before the diff
    // job has run.
    EXPECT_EQ(app->diff_key, "staged:已暂存.txt");
    finish_job();
    EXPECT_TRUE(shown("已暂存差异  ·  已暂存.txt")) << all_texts();
    // One line replaced by one line: git leaves out a hunk count of 1, so the header is not "-1,1
    // +1,1".
    EXPECT_TRUE(shown("@@ -1 +1 @@")) << all_texts();

    click(*app, at("b.txt"));
    EXPECT_EQ(app->diff_key, "unstaged:b.txt");
    finish_job();
    EXPECT_TRUE(shown("未暂存差异  ·  b.txt")) << all_texts();
    // The unstaged diff offers its roll-back; the staged one does not.
    EXPECT_TRUE(shown("回滚此文件所有区块"));
}

TEST_F(WorktreePage, StagingASelectedFileMovesItOutOfTheUnstagedSelection) {
    open_repo();
    frames();
    // The row's check box, left of the path.
    const ImVec2 path = at("b.txt");
    // The point lies 16 + 6 + 10 = 32 to the left of where the path's text starts, at the same
    // height.
    click(*app, ImVec2(path.x - 16 - 6 - 10, path.y));
    ASSERT_TRUE(app->worktree.unstaged_selection.contains("b.txt"));
    click(*app, at("暂存所选"));
    EXPECT_TRUE(app->busy);
    EXPECT_EQ(app->status_text, "正在暂存…");
    // A second request while the job runs is dropped, not queued.
    app->stage_files({"新文件.txt"}, true);
    finish_job();
    EXPECT_FALSE(app->busy);
    EXPECT_TRUE(app->worktree.unstaged_selection.empty());
    EXPECT_FALSE(app->worktree.staged_selection.contains("b.txt"));  // never selected by itself
    EXPECT_TRUE(shown("2 个文件已准备提交")) << all_texts();
    // That 新文件.txt is absent proves the second request was dropped. Without core.quotePath=false
    // git would print the Chinese name as quoted octal escapes and the comparison would fail.
    EXPECT_EQ(repo.git({"-c", "core.quotePath=false", "diff", "--cached", "--name-only"}), "b.txt\n已暂存.txt\n");
}

TEST_F(WorktreePage, TheFooterOpensTheDialogEvenWithNothingStaged) {
    identity("工作", "Zhang San", "zhang@example.com", true);
    repo.commit_file("a.txt", "a\n", "base");
    repo.write("a.txt", "changed\n");
    reload();
    app->page = Page::Files;
    frames();
    EXPECT_TRUE(shown("0 个文件已准备提交"));
    click(*app, at("填写提交信息"));
    EXPECT_TRUE(app->commit_dialog_open);
    // With a message and an active identity in place, the empty index is the one thing left that
    // can hold the commit back.
    app->commit_message = "说明";
    frames();
    EXPECT_TRUE(shown("提交 0 个已暂存文件"));
    EXPECT_TRUE(shown("请先在文件面板暂存需要提交的文件。"));
    click(*app, at("提交全部已暂存文件"));
    EXPECT_FALSE(app->busy);
    EXPECT_FALSE(app->error_message);
}

TEST_F(WorktreePage, ATrimmedMessageIsCommittedAndTheEditorEmptied) {
    identity("工作", "Zhang San", "zhang@example.com", true);
    open_repo();
    app->commit_dialog_open = true;
    frames();
    EXPECT_TRUE(shown("创建提交"));
    EXPECT_TRUE(shown("提交 1 个已暂存文件"));
    EXPECT_TRUE(shown("Zhang San <zhang@example.com>"));
    EXPECT_TRUE(shown("工作"));
    EXPECT_TRUE(shown("填写本次提交的说明…"));

    app->commit_message = " \n  ";
    frames();
    click(*app, at("提交全部已暂存文件"));
    EXPECT_FALSE(app->busy) << "spaces only: the button is disabled";
    EXPECT_FALSE(app->error_message);

    app->commit_message = " msg ";
    frames();
    click(*app, at("提交全部已暂存文件"));
    ASSERT_TRUE(app->busy);
    // The pending copy keeps the spaces as typed; they are gone in the commit's subject below.
    EXPECT_EQ(app->pending_commit_message, " msg ");
    finish_job();
    EXPECT_EQ(head_subject(), "msg");
    EXPECT_EQ(repo.git_line({"log", "-1", "--format=%an <%ae>"}), "Zhang San <zhang@example.com>");
    // The editor is emptied here because its text did not change during the job; the next test
    // covers text that did.
    EXPECT_EQ(app->commit_message, "");
    EXPECT_FALSE(app->commit_dialog_open);
    // Unstaged changes stay where they were.
    EXPECT_EQ(repo.read("b.txt"), "b changed\n");
}

TEST_F(WorktreePage, TextTypedWhileTheJobRunsIsKept) {
    identity("工作", "Zhang San", "zhang@example.com", true);
    open_repo();
    app->commit_dialog_open = true;
    frames();
    click(*app, at("填写本次提交的说明…"));
    type("第一版");
    EXPECT_EQ(app->commit_message, "第一版");
    click(*app, at("提交全部已暂存文件"));
    ASSERT_TRUE(app->busy);
    frames();
    EXPECT_TRUE(shown("提交全部已暂存文件"));
    // Back into the editor, after the text, while the commit runs.
    const ImVec2 text = at("第一版");
    // A click 200 to the right of the text's start lands past its end, which puts the caret behind
    // the last character, so the typed mark is appended.
    click(*app, ImVec2(text.x + 200, text.y));
    type("！");
    EXPECT_EQ(app->commit_message, "第一版！");
    finish_job();
    // The commit takes the text as it was at the click. The longer text in the editor is not part
    // of it and must survive the dialog's closing.
    EXPECT_EQ(head_subject(), "第一版");
    EXPECT_FALSE(app->commit_dialog_open);
    EXPECT_EQ(app->commit_message, "第一版！");
}

TEST_F(WorktreePage, AfterAFailedJobOnlyTheRefreshFailureClosesTheDialogAndClearsTheText) {
    struct Case {
        const char* name;
        std::string message;
        bool closed;
    } cases[] = {
        // The commit went through; only reading the repository again failed.
        {"refresh failed", std::string(kRefreshFailedPrefix) + "status 失败", true},
        {"the commit failed", "Git 命令失败：hook refused", false},
    };
    identity("工作", "Zhang San", "zhang@example.com", true);
    open_repo();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one app, so the error, the dialog and the message are set afresh for
        // each.
        app->error_message.reset();
        app->commit_dialog_open = true;
        app->commit_message = "msg";
        frames();
        click(*app, at("提交全部已暂存文件"));
        ASSERT_TRUE(app->busy);
        // Takes the job just queued, the last one, out of the queue so that it never runs; the
        // result handed over next stands in for its own. No row makes a real commit, so both start
        // from the same repository.
        threads.drop(threads.size() - 1);
        app->handle_job_result(fail(c.message));
        frames();
        EXPECT_EQ(app->commit_dialog_open, !c.closed);
        EXPECT_EQ(app->commit_message, c.closed ? "" : "msg");
        EXPECT_EQ(app->error_message, std::optional<std::string>(c.message));
    }
}

TEST_F(WorktreePage, WithoutAnActiveIdentityTheDialogWarnsAndCannotCommit) {
    // Saved but not made active, which is what sets this test apart from the ones that can commit.
    identity("个人", "Li Si", "li@example.com", false);
    open_repo();
    app->commit_dialog_open = true;
    app->commit_message = "msg";
    frames();
    EXPECT_TRUE(shown("请先保存并启用提交身份。"));
    EXPECT_TRUE(shown("请选择身份"));
    click(*app, at("提交全部已暂存文件"));
    EXPECT_FALSE(app->busy);

    // Choosing the identity in the list enables it.
    click(*app, at("请选择身份"));
    frames(2);
    click(*app, at("个人"));
    frames();
    EXPECT_TRUE(app->identity_store.active_profile());
    // Index 0, as this is the only saved identity.
    EXPECT_EQ(app->chosen_identity, std::optional<std::size_t>(0));
    EXPECT_TRUE(shown("Li Si <li@example.com>"));
    click(*app, at("提交全部已暂存文件"));
    EXPECT_TRUE(app->busy);
    finish_job();
}

TEST_F(WorktreePage, EscapeWithTheIdentityListOpenClosesOnlyTheList) {
    identity("工作", "Zhang San", "zhang@example.com", true);
    identity("个人", "Li Si", "li@example.com", false);
    open_repo();
    app->commit_dialog_open = true;
    frames();
    // The sidebar's identity picker shows the label too; the dialog's own is drawn after it.
    const auto last = std::find(texts.rbegin(), texts.rend(), std::string("工作"));
    ASSERT_NE(last, texts.rend());
    // Turns the reverse iterator into a forward index, since positions runs parallel to texts.
    // With 10 texts and the match at index 7, rend - last is 8, and less 1 gives 7.
    const ImVec2 label = positions[static_cast<std::size_t>(texts.rend() - last - 1)];
    click(*app, ImVec2(label.x + 3, label.y + 6));
    frames(2);
    ASSERT_TRUE(shown("个人")) << "list not open: " << all_texts();
    // The arguments are the pointer, the mouse button and Escape. The plain frame that follows
    // draws the outcome and releases the key, so the Escape further down is a new press.
    frame(*app, ImVec2(-1, -1), false, true);
    frame(*app);
    EXPECT_TRUE(app->commit_dialog_open);
    EXPECT_FALSE(shown("个人"));
    frame(*app, ImVec2(-1, -1), false, true);
    frame(*app);
    EXPECT_FALSE(app->commit_dialog_open);
}

TEST_F(WorktreePage, EscapeInTheEditorClosesTheDialogAndKeepsTheText) {
    identity("工作", "Zhang San", "zhang@example.com", true);
    open_repo();
    app->commit_dialog_open = true;
    frames();
    click(*app, at("填写本次提交的说明…"));
    type("写了一半");
    frame(*app, ImVec2(-1, -1), false, true);
    frame(*app);
    EXPECT_FALSE(app->commit_dialog_open);
    // ImGui's text field by default answers Escape by restoring the text it had when it was
    // activated, here an empty one, so this fails if that revert reaches the message.
    EXPECT_EQ(app->commit_message, "写了一半");
}

TEST_F(WorktreePage, TheTitleBarDragsTheDialogAndItOpensCentredAgain) {
    identity("工作", "Zhang San", "zhang@example.com", true);
    open_repo();
    app->commit_dialog_open = true;
    frames();
    ImGuiWindow* w = dialog();
    ASSERT_TRUE(w);
    const ImVec2 centre(w->Pos.x + w->Size.x / 2, w->Pos.y + w->Size.y / 2);
    // Half of the 1440 by 900 display: 720 and 450.
    EXPECT_NEAR(centre.x, 720, 1.0f);
    EXPECT_NEAR(centre.y, 450, 1.0f);
    const ImVec2 grip = at("创建提交");
    // The pointer first rests on the title with the button up, then presses, so the drag begins on
    // the title bar. Four steps of (20, 10) add up to (80, 40), which moves the centre from (720,
    // 450) to (800, 490).
    frame(*app, grip, false);
    frame(*app, grip, true);
    for (int i = 1; i <= 4; ++i) frame(*app, ImVec2(grip.x + 20 * i, grip.y + 10 * i), true);
    frame(*app, ImVec2(grip.x + 80, grip.y + 40), false);
    frames();
    // The stored position is the dialog's centre, not its corner. It exists only after a drag and
    // is dropped on closing, which is why the dialog opens centred again.
    ASSERT_TRUE(app->commit_dialog_pos);
    EXPECT_NEAR(app->commit_dialog_pos->first, 800, 1.0f);
    EXPECT_NEAR(app->commit_dialog_pos->second, 490, 1.0f);
    w = dialog();
    EXPECT_NEAR(w->Pos.x + w->Size.x / 2, 800, 1.0f);
    EXPECT_NEAR(w->Pos.y + w->Size.y / 2, 490, 1.0f);
    // The splits behind stay where they are while the dialog is open.
    EXPECT_FLOAT_EQ(app->file_width_ratio, 0.4f);

    frame(*app, ImVec2(-1, -1), false, true);
    frame(*app);
    EXPECT_FALSE(app->commit_dialog_open);
    EXPECT_FALSE(app->commit_dialog_pos);
    app->commit_dialog_open = true;
    frames();
    w = dialog();
    EXPECT_NEAR(w->Pos.x + w->Size.x / 2, 720, 1.0f);
}

TEST_F(WorktreePage, ManageIdentitiesShowsTheSettingsPageAndClosesTheDialog) {
    open_repo();
    app->commit_dialog_open = true;
    frames();
    click(*app, at("管理身份"));
    EXPECT_EQ(app->page, Page::Settings);
    EXPECT_FALSE(app->commit_dialog_open);
    EXPECT_FALSE(app->commit_dialog_pos);
}

class NarrowWindowPage : public WorktreePage {
protected:
    // 579 - 60 = 519, one below the 520 at which the width stops growing, so the narrowing itself
    // is measured and not the cap.
    NarrowWindowPage() : WorktreePage(ImVec2(579, 700)) {}
};

TEST_F(NarrowWindowPage, TheDialogIsSixtyPointsNarrowerThanTheWindow) {
    open_repo();
    app->commit_dialog_open = true;
    frames();
    ImGuiWindow* w = dialog();
    ASSERT_TRUE(w);
    // The window is 24 wider than the dialog's content width, 12 on each side: 519 + 24 = 543.
    EXPECT_NEAR(w->Size.x, 519 + 2 * 12, 1.0f);
    // A 1440 wide window gives 520 and not 1380, which shows the upper limit.
    EXPECT_NEAR(native_worktree::commit_dialog_width(1440), 520, 0.01f);
}

class LowWindowPage : public WorktreePage {
protected:
    // At a height of 260 the page no longer fits, which both tests below check through ScrollMax.y
    // before they scroll.
    LowWindowPage() : WorktreePage(ImVec2(900, 260)) {}
};

TEST_F(LowWindowPage, ALowWindowScrollsOverThePageWithItsFilterGroupsAndFooter) {
    open_repo();
    frames();
    // Too low for the page: it keeps its least size and the central panel scrolls over it, so
    // the groups keep their rows instead of being squeezed to nothing.
    EXPECT_TRUE(shown("筛选变更文件…")) << all_texts();
    ImGuiWindow* central = ImGui::FindWindowByName(panels::CENTRAL_ID);
    ASSERT_TRUE(central);
    EXPECT_GT(central->ScrollMax.y, 0.0f);
    // Scrolled to the end, the footer takes its click.
    central->ScrollTarget.y = central->ScrollMax.y;
    // A ratio of 0 puts the target at the top edge of the view. ImGui applies a scroll target when
    // the window next begins, so frames must be drawn before the click looks up the footer's
    // position.
    central->ScrollTargetCenterRatio.y = 0.0f;
    frames();
    click(*app, at("填写提交信息"));
    EXPECT_TRUE(app->commit_dialog_open);
}

TEST_F(LowWindowPage, TheWheelScrollsThePageOverItsScrollbarAsOverItsContent) {
    open_repo();
    frames();
    ImGuiWindow* central = ImGui::FindWindowByName(panels::CENTRAL_ID);
    ASSERT_TRUE(central);
    ASSERT_GT(central->ScrollMax.y, 0.0f);
    const ImRect bar = ImGui::GetWindowScrollbarRect(central, ImGuiAxis_Y);
    struct Case {
        const char* name;
        ImVec2 pointer;
    };
    // The right end of the bar lies under the window's resize edge, its own window above the page.
    const float edge = ImGui::GetIO().DisplaySize.x - native_chrome::HANDLE_EDGE / 2;
    // The positions are taken once, with the page unscrolled. The heading's stays right for its
    // row only because each row scrolls back to the top first.
    const Case cases[] = {
        {"over the scrollbar", ImVec2(bar.Min.x + 2, bar.GetCenter().y)},
        {"over the scrollbar under the resize edge", ImVec2(edge, bar.GetCenter().y)},
        {"over the page's heading", at("工作区变更")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        central->ScrollTarget.y = 0.0f;
        central->ScrollTargetCenterRatio.y = 0.0f;
        // These frames apply the scroll reset and settle which window the pointer is over before
        // the wheel turns.
        frame(*app, c.pointer);
        frame(*app, c.pointer);
        ASSERT_EQ(central->Scroll.y, 0.0f);
        // Negative turns the wheel down. The frame after the turn lets the new scroll target take
        // effect before it is checked.
        ImGui::GetIO().MouseWheel = -1.0f;
        frame(*app, c.pointer);
        ImGui::GetIO().MouseWheel = 0.0f;
        frame(*app, c.pointer);
        EXPECT_GT(central->Scroll.y, 0.0f);
    }
}

}  // namespace
}  // namespace velto::test

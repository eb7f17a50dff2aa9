// The roll-back dialog drawn headless over a real repository: the check and the roll-back run on
// held threads, so each test decides when (and whether) a worker answers.
#include "history/rollback_ui.h"

#include "app/shell_fixture.h"
#include "git/snapshot.h"
#include "history/rollback_support.h"

namespace velto::test {
namespace {

using native_rollback_ui::Confirmation;
using native_rollback_ui::RollbackDialog;
using native_rollback_ui::Step;
using State = RollbackDialog::State;

// Both ways out before the roll-back starts, Escape on a confirmation step and the cancel button
// during the check, must leave this same status.
constexpr const char* kCancelled = "已取消回退，仓库未修改。";

// ---- the confirmation's decisions ---------------------------------------------------------------

Confirmation at_final_step() {
    // Walks a confirmation to the last step by the same route as the user: each tick is set before
    // its advance, because advance does nothing without it. The two calls lead from Target to
    // Backup and from Backup to Final. The typed texts are still empty afterwards, so a caller has
    // to fill them in before can_execute can hold.
    Confirmation c;
    c.plan.branch = "main";
    c.plan.target = "0123456789abcdef0123456789abcdef01234567";
    c.plan.backup_branch = "velto-backup/rollback-1-0-fedcba98";
    c.target_checked = true;
    // The argument lists the branches that already exist; an empty list means the backup name
    // collides with nothing.
    c.advance({});
    c.impact_checked = true;
    c.advance({});
    return c;
}

TEST(RollbackConfirmation, StepsGoForwardOnlyOnceAcknowledged) {
    Confirmation c;
    c.plan.target = std::string(40, 'a');
    c.advance({});
    EXPECT_EQ(c.step, Step::Target);
    c.target_checked = true;
    c.advance({});
    EXPECT_EQ(c.step, Step::Backup);
    // The tick of the first step does not count for the second: without impact_checked this call
    // has to leave the step at Backup.
    c.advance({});
    EXPECT_EQ(c.step, Step::Backup);
    c.impact_checked = true;
    // Filled before the final step opens, to show that opening it clears both. Texts from an
    // earlier moment can therefore never enable the button, and the tests below type only after
    // the last advance.
    c.typed_branch = "left over";
    c.typed_prefix = "left over";
    c.advance({});
    EXPECT_EQ(c.step, Step::Final);
    EXPECT_EQ(c.typed_branch, "");
    EXPECT_EQ(c.typed_prefix, "");
    // Final is the last step, so a further advance has nowhere to go and must not wrap round or
    // leave it.
    c.advance({});
    EXPECT_EQ(c.step, Step::Final);
}

TEST(RollbackConfirmation, OnlyTheExactBranchAndPrefixEnableTheButton) {
    struct Case {
        const char* name;
        std::string branch;
        std::string prefix;
        bool enabled;
    };
    // The target starts with 0123456789ab, and exactly these 12 characters are wanted. Comparison
    // is literal: no trimming, no folding of case, and 11 or 13 characters are refused even though
    // both agree with the target as far as they go.
    const Case cases[] = {
        {"exact", "main", "0123456789ab", true},
        {"branch with a trailing space", "main ", "0123456789ab", false},
        {"branch in another case", "Main", "0123456789ab", false},
        {"prefix in upper case", "main", "0123456789AB", false},
        {"prefix too short", "main", "0123456789a", false},
        {"prefix too long", "main", "0123456789abc", false},
        {"nothing typed", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Confirmation conf = at_final_step();
        conf.typed_branch = c.branch;
        conf.typed_prefix = c.prefix;
        EXPECT_EQ(conf.can_execute(), c.enabled);
    }
    Confirmation unchecked = at_final_step();
    unchecked.typed_branch = "main";
    unchecked.typed_prefix = "0123456789ab";
    // The tick is withdrawn after the final step was reached and with both texts right, so
    // can_execute has to look at the tick itself and not infer it from the step.
    unchecked.impact_checked = false;
    EXPECT_FALSE(unchecked.can_execute());
}

// Git keeps branch names as paths, so a branch called velto-backup rules out any branch beneath
// velto-backup/. The refusal must come from that clash of prefixes, not just from an identical
// name, and it matters only while a backup is wanted.
TEST(RollbackConfirmation, ATakenBackupNameIsRefusedWhenTheFinalStepOpens) {
    for (bool backup : {true, false}) {
        SCOPED_TRACE(backup ? "backup ticked" : "backup unticked");
        Confirmation c;
        c.plan.branch = "main";
        c.plan.target = std::string(40, 'a');
        c.plan.backup_branch = "velto-backup/rollback-1-0-aaaaaaaa";
        c.target_checked = true;
        c.advance({"main", "velto-backup"});
        c.impact_checked = true;
        // Set before the advance that opens Final, since that call decides on the refusal. With
        // the backup unticked the name is not needed, so the same branches give no refusal and the
        // button is enabled.
        c.create_backup = backup;
        c.advance({"main", "velto-backup"});
        c.typed_branch = "main";
        c.typed_prefix = std::string(12, 'a');
        EXPECT_EQ(c.backup_refusal.has_value(), backup);
        EXPECT_EQ(c.can_execute(), !backup);
    }
}

// ---- the dialog in the application --------------------------------------------------------------

class RollbackDialogTest : public ShellTest {
protected:
    void SetUp() override {
        // The repository has to exist before open_repository, which reads it through h.
        h = std::make_unique<History>(three_commits(sandbox.dir("repo")));
        open_repository();
        // The dialog is a modal over any page; the history page would hold a thread slot of its
        // own for its model, and the tests count the held threads.
        app->page = Page::About;
    }
    // Puts a fresh reading of the repository into the application without using a held thread.
    // Tests call it again after adding a branch or replacing the application, since the snapshot
    // does not follow such changes.
    void open_repository() {
        // The lambda ends the guard's life with the read, so apply_snapshot below already runs as
        // GUI work again.
        auto snap = [&] {
            runner_testing::OffGuiThread off_gui;  // the test's own read, as a load job makes it
            return velto::snapshot(fs::canonical(h->repo.path()));
        }();
        ASSERT_TRUE(snap) << snap.error();
        app->apply_snapshot(*snap, false);
    }
    // Needs an open dialog. Once it may have closed, tests look at app->rollback_dialog itself
    // instead.
    State state() const { return app->rollback_dialog->state(); }
    // std::get throws when the dialog is at another stage, and the reference is good only while
    // the stage stays a Confirmation. Anything wanted after the roll-back has started must be
    // copied out first.
    Confirmation& confirmation() { return std::get<Confirmation>(app->rollback_dialog->stage); }
    const RollbackDialog::Finished& finished() const {
        return std::get<RollbackDialog::Finished>(app->rollback_dialog->stage);
    }
    // Opens the dialog and lets its check answer.
    void begin_and_check() {
        // Counted before the call, because an earlier round of the same test may already have left
        // workers in the list; the check is then the one at this index.
        const std::size_t index = threads.size();
        app->begin_local_rollback(h->first);
        ASSERT_EQ(threads.size(), index + 1);
        threads.run(index);
        // The worker's answer reaches the dialog only in a frame; the second frame below draws the
        // first step, so that its texts can be clicked.
        frame(*app);
        ASSERT_EQ(state(), State::Confirm) << std::get<RollbackDialog::Finished>(app->rollback_dialog->stage).message;
        frame(*app);
    }
    // Through the three steps with the mouse, the backup as given; the texts typed in step 3.
    void confirm_all(bool backup) {
        press("我已核对仓库、当前分支和目标版本");
        press("确认，下一步");
        ASSERT_EQ(confirmation().step, Step::Backup);
        // The backup is ticked from the start, so a press is needed only to do without it.
        if (!backup) press("回退前创建本地备份分支（推荐）");
        press("我理解上述影响与自己的备份选择");
        press("确认，下一步");
        ASSERT_EQ(confirmation().step, Step::Final);
        // Written straight into the confirmation, and only now: entering the final step has just
        // emptied both fields. The frame afterwards draws the button in its new state.
        confirmation().typed_branch = "main";
        confirmation().typed_prefix = h->first.substr(0, 12);
        frame(*app);
    }

    // A click on a text, then a frame that shows what the click changed.
    void press(const std::string& text) {
        click(*app, at(text));
        frame(*app);
    }

    std::unique_ptr<VeltoApp> app = make_app();
    std::unique_ptr<History> h;
};

TEST_F(RollbackDialogTest, CheckingHoldsBusyAndShowsTheReadOnlyNote) {
    // Both are opened beforehand so that the checks below can show the roll-back closing them.
    app->commit_dialog_open = true;
    app->clone_form_open = true;
    app->begin_local_rollback(h->first);
    EXPECT_TRUE(app->busy);
    EXPECT_FALSE(app->commit_dialog_open);
    EXPECT_FALSE(app->clone_form_open);
    EXPECT_EQ(app->status_text, "正在检查本地回退条件（尚未修改仓库）…");
    EXPECT_EQ(state(), State::Checking);
    frame(*app);
    EXPECT_TRUE(shown("正在检查目标提交、工作区和分支状态…")) << all_texts();
    EXPECT_TRUE(shown("此阶段只读取仓库，不会创建备份或执行回退。"));
    // A second request while the dialog is open starts nothing.
    app->begin_local_rollback(h->second);
    // The one thread is the first request's check, still held.
    EXPECT_EQ(threads.size(), 1u);

    threads.run(0);
    frame(*app);
    EXPECT_EQ(state(), State::Confirm);
    EXPECT_EQ(app->status_text, "请完成三步确认；确认前不会修改仓库。");
    frame(*app);
    EXPECT_TRUE(shown("第 1 / 3 步：确认仓库与目标")) << all_texts();
    // The repository has three commits and the target is the first, which leaves 2 behind.
    EXPECT_TRUE(shown("当前分支将退回历史版本，2 个后续提交将不再属于该分支；工作区和暂存区也会恢复为目标版本。"))
        << all_texts();
}

TEST_F(RollbackDialogTest, EscapeWhileConfirmingCancelsAndWritesNothing) {
    const RepoState before = capture(h->repo);
    begin_and_check();
    press("我已核对仓库、当前分支和目标版本");
    // Pointer outside the window, no mouse button, Escape pressed.
    frame(*app, ImVec2(-1, -1), false, true);
    EXPECT_FALSE(app->rollback_dialog);
    EXPECT_FALSE(app->busy);
    EXPECT_EQ(app->status_text, kCancelled);
    // Only the check ever ran; no roll-back worker was started.
    EXPECT_EQ(threads.size(), 1u);
    const RepoState after = capture(h->repo);
    EXPECT_EQ(before, after) << describe(before, after);
}

TEST_F(RollbackDialogTest, CancelWhileCheckingDropsTheLateAnswer) {
    app->begin_local_rollback(h->first);
    frame(*app);
    press("取消");
    EXPECT_FALSE(app->rollback_dialog);
    EXPECT_FALSE(app->busy);
    EXPECT_EQ(app->status_text, kCancelled);
    // The check answers after its dialog has gone. The answer must be dropped, not open the dialog
    // again at the confirmation.
    threads.run(0);
    frame(*app);
    EXPECT_FALSE(app->rollback_dialog);
}

TEST_F(RollbackDialogTest, UntickingTheBackupChangesTheWording) {
    begin_and_check();
    press("我已核对仓库、当前分支和目标版本");
    press("确认，下一步");
    EXPECT_TRUE(shown("备份只保存已提交历史，不包含未保存文件。")) << all_texts();
    EXPECT_TRUE(shown(confirmation().plan.backup_branch));
    press("回退前创建本地备份分支（推荐）");
    EXPECT_FALSE(confirmation().create_backup);
    EXPECT_TRUE(shown("不创建备份：回退后，本地分支上的后续提交可能无法再找回。")) << all_texts();
    // The name stays in the plan but must no longer be drawn, or the page would promise a branch
    // that will not be made.
    EXPECT_FALSE(shown(confirmation().plan.backup_branch));
    press("我理解上述影响与自己的备份选择");
    press("确认，下一步");
    EXPECT_TRUE(shown("将不创建备份分支，直接回退。")) << all_texts();
    EXPECT_TRUE(shown("确认不备份并回退本地仓库"));
    EXPECT_FALSE(shown("确认备份并回退本地仓库"));
    EXPECT_TRUE(shown("输入目标提交号前 12 位：" + h->first.substr(0, 12))) << all_texts();
}

TEST_F(RollbackDialogTest, ExecutingCannotBeClosedAndTheWindowStays) {
    begin_and_check();
    confirm_all(true);
    press("确认备份并回退本地仓库");
    ASSERT_EQ(state(), State::Executing);
    EXPECT_EQ(app->status_text, "正在执行已确认的本地回退…");
    // The check and the roll-back. The second stays held, which keeps the dialog in Executing for
    // the rest of the test.
    EXPECT_EQ(threads.size(), 2u);
    EXPECT_TRUE(shown("正在复核状态并执行本地回退…")) << all_texts();

    frame(*app, ImVec2(-1, -1), false, true);  // Escape
    click(*app, ImVec2(20, 60));               // the backdrop
    EXPECT_EQ(state(), State::Executing);
    // The argument asks for the window to close; cancel_close is the application's refusal while
    // the roll-back runs.
    EXPECT_TRUE(app->update_logic(true).cancel_close);
    EXPECT_EQ(app->status_text, "正在删除或回退本地仓库，请等待操作结果后再关闭程序。");
    EXPECT_TRUE(app->busy);
}

TEST_F(RollbackDialogTest, SuccessWithBackupAdoptsTheNewSnapshot) {
    // Both point into the history before the roll-back, and the third commit is no longer on the
    // branch afterwards. They are set here so that their clearing can be seen.
    app->history_selection = 0;
    app->detail_commit_id = h->third;
    begin_and_check();
    confirm_all(true);
    // A copy, because the press below replaces the Confirmation that holds the name.
    const std::string backup = confirmation().plan.backup_branch;
    press("确认备份并回退本地仓库");
    ASSERT_EQ(state(), State::Executing);
    // Thread 0 was the check, thread 1 is the roll-back.
    threads.run(1);
    frame(*app);
    ASSERT_EQ(state(), State::Finished);
    EXPECT_TRUE(finished().success) << finished().message;
    EXPECT_EQ(app->status_text, "本地回退完成；原提交备份：" + backup);
    EXPECT_FALSE(app->history_selection);
    EXPECT_FALSE(app->detail_commit_id);
    ASSERT_TRUE(app->snapshot);
    EXPECT_EQ(app->snapshot->head, h->first);
    // The adopted snapshot must have been read after the backup was made, or the new branch would
    // be absent from it.
    EXPECT_TRUE(app->snapshot->local_heads.contains(backup));
    EXPECT_TRUE(finished().message.starts_with("本地仓库已回退到 " + h->first + "。\n")) << finished().message;
    EXPECT_NE(finished().message.find("左侧“本地分支”中的备份分支：" + backup), std::string::npos);
    EXPECT_TRUE(finished().message.ends_with("\n\n远程仓库未修改。不要为了同步而强制推送。"));
    frame(*app);
    EXPECT_TRUE(shown("回退完成")) << all_texts();

    // Closing the outcome leaves its status and frees the application.
    press("关闭");
    EXPECT_FALSE(app->rollback_dialog);
    EXPECT_FALSE(app->busy);
    EXPECT_EQ(app->status_text, "本地回退完成；原提交备份：" + backup);
}

TEST_F(RollbackDialogTest, SuccessWithoutBackupSaysSo) {
    begin_and_check();
    confirm_all(false);
    press("确认不备份并回退本地仓库");
    threads.run(1);
    frame(*app);
    ASSERT_EQ(state(), State::Finished);
    EXPECT_TRUE(finished().success) << finished().message;
    EXPECT_EQ(app->status_text, "本地回退完成；未创建备份分支");
    EXPECT_NE(finished().message.find("\n按你的选择，本次未创建备份分支。原提交可能无法再找回。"), std::string::npos);
    // for-each-ref matches this pattern as a whole name or as a prefix up to a slash, so an empty
    // answer rules out every branch under velto-backup/ as well.
    EXPECT_EQ(h->repo.git_line({"for-each-ref", "refs/heads/velto-backup"}), "");
}

TEST_F(RollbackDialogTest, ARefusalEndsUnderItsHeading) {
    // Edited after the snapshot was taken, so the refusal has to come from the check's own look at
    // the working tree.
    h->repo.write("a.txt", "edited\n");
    app->begin_local_rollback(h->first);
    threads.run(0);
    frame(*app);
    ASSERT_EQ(state(), State::Finished);
    EXPECT_FALSE(finished().success);
    // The reason is told in the dialog; the status bar goes back to ready and does not stay at the
    // checking text.
    EXPECT_EQ(app->status_text, "就绪");
    frame(*app);
    EXPECT_TRUE(shown("已停止回退")) << all_texts();
    press("关闭");
    EXPECT_FALSE(app->rollback_dialog);
    EXPECT_FALSE(app->busy);
    EXPECT_EQ(app->status_text, "就绪");
}

TEST_F(RollbackDialogTest, AWorkerGoneWithoutAWordIsAnInterruption) {
    // The check comes first while no thread exists yet, hence drop(0) below. The second round adds
    // a check and a roll-back to the list, and the last of them is the one dropped.
    for (bool while_executing : {false, true}) {
        SCOPED_TRACE(while_executing ? "executing" : "checking");
        if (while_executing) {
            begin_and_check();
            confirm_all(true);
            press("确认备份并回退本地仓库");
            ASSERT_EQ(state(), State::Executing);
            threads.drop(threads.size() - 1);
        } else {
            app->begin_local_rollback(h->first);
            threads.drop(0);
        }
        frame(*app);
        ASSERT_EQ(state(), State::Finished);
        EXPECT_FALSE(finished().success);
        EXPECT_EQ(finished().message, native_rollback_ui::kWorkerLost);
        EXPECT_EQ(app->status_text, "就绪");
        press("关闭");
        // An assertion, since the next round could not begin with the dialog still open: a second
        // request then starts nothing.
        ASSERT_FALSE(app->rollback_dialog);
    }
}

TEST_F(RollbackDialogTest, AWorkerThatCannotStartAnswersAsAFailure) {
    // This starter fails at once and runs no work, so the failure has to reach the dialog without
    // any worker's answer.
    app = VeltoApp::with_recent({}, AppServices{&clock, [](Work, auto, auto) -> Result<void> {
                                                    return fail("无法启动后台线程：资源不足");
                                                }});
    // The new application knows no repository yet. The read is the test's own and does not go
    // through the failing starter.
    open_repository();
    app->begin_local_rollback(h->first);
    frame(*app);
    ASSERT_EQ(state(), State::Finished);
    EXPECT_EQ(finished().message, "无法启动后台线程：资源不足");
}

TEST_F(RollbackDialogTest, ATakenBackupNameKeepsTheButtonDisabled) {
    // A branch with the name of the backup folder; the snapshot from SetUp does not know it, so
    // the repository is opened again.
    h->repo.branch("velto-backup");
    open_repository();
    // Taken after the branch was added, so a difference at the end could only come from the
    // dialog.
    const RepoState before = capture(h->repo);
    begin_and_check();
    confirm_all(true);
    ASSERT_TRUE(confirmation().backup_refusal);
    EXPECT_TRUE(shown(*confirmation().backup_refusal)) << all_texts();
    // The texts are right and the ticks set, so only the refusal holds this click back; no second
    // thread may appear.
    press("确认备份并回退本地仓库");
    EXPECT_EQ(state(), State::Confirm);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(before, capture(h->repo));
}

}  // namespace
}  // namespace velto::test

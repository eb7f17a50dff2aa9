/*
 * Follows background jobs from their start to the frame that adopts their result, and checks what
 * the application state looks like afterwards. Most tests hand start_job a body that returns a
 * prepared result; the fixture holds that body until settle lets it finish, so the state between
 * start and result can be inspected or changed. The held threads and the fixture's clock make
 * order and time repeatable, while two tests supply their own way of starting threads to cover a
 * throwing body and a failed start. Fields named pending_* are set before a job and consumed by
 * its outcome, whether success or failure.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "app_fixture.h"
#include "git/snapshot.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::read_file;

// A snapshot of `root` with the given commits, newest first.
SnapshotPtr fake_snapshot(const std::string& root, const std::vector<std::string>& hashes = {},
                          std::vector<RepoFile> files = {}) {
    auto snap = std::make_shared<Snapshot>();
    snap->root = root;
    snap->branch = "main";
    std::string log;
    // Fields end in 0x1f and the record in 0x1e; the second field stays empty. The literals are
    // split because a hex escape takes in every hex digit that follows: written in one piece,
    // "\x1f" before "A" or "2024" would be read as a longer, different escape.
    for (const std::string& h : hashes) log += h + "\x1f\x1f" "A <a@x>\x1f" "2024-01-01T00:00:00+00:00\x1f" "s\x1e";
    snap->commits = CommitList::parse(std::move(log));
    snap->files = std::move(files);
    return snap;
}

// Wraps a finished result as a job body. The result is captured by value, so the body stays valid
// after the caller's argument is gone, however late the held thread runs it.
Job returning(JobResult result) {
    return [result]() { return result; };
}

class JobsTest : public test::AppTest {};

TEST_F(JobsTest, LoadJobIsAdoptedAndTheRepositoryJoinsTheRecentList) {
    auto repo = test::Repo::init(sandbox.dir("仓库"));
    repo.commit_file("a.txt", "a\n", "first");
    repo.write("a.txt", "changed\n");
    auto app = make_app();
    // The blanks around the path must be trimmed: the path, the recent list and the saved file are
    // all compared with the bare one below. The flags and the status are checked before settle
    // because load_repo sets them at once, not when the result arrives.
    app->load_repo("  " + repo.path().string() + "  ");
    EXPECT_TRUE(app->busy);
    EXPECT_TRUE(app->loading_repo);
    EXPECT_EQ(app->status_text, "正在读取仓库…");
    settle(*app);

    EXPECT_FALSE(app->busy);
    EXPECT_FALSE(app->job_receiver);
    ASSERT_TRUE(app->snapshot);
    EXPECT_EQ(app->repo_path, repo.path().string());
    EXPECT_EQ(app->repo_name, "仓库");
    EXPECT_EQ(app->status_text, "仓库状态已更新");
    EXPECT_EQ(app->page, Page::History);
    // The file edited after its commit is the one change counted here.
    EXPECT_EQ(app->recent_dirty[app->repo_path], 1u);
    EXPECT_EQ(app->recent_repos, std::vector<std::string>{repo.path().string()});
    EXPECT_EQ(read_file(recent_path()), "[\n  \"" + repo.path().string() + "\"\n]");
}

TEST_F(JobsTest, BlankPathOrBusyLoadStartsNothing) {
    auto app = make_app();
    // A path of blanks only is treated as none, so the opening status stays and no thread is
    // started. The second start_job below is dropped rather than queued: the first label remains
    // and one thread is held.
    app->load_repo(" \t ");
    EXPECT_FALSE(app->busy);
    EXPECT_EQ(app->status_text, "请选择或导入 Git 仓库");
    app->start_job("第一个…", Work::Writes, returning(fail("x")));
    app->start_job("第二个…", Work::Writes, returning(fail("y")));
    EXPECT_EQ(app->status_text, "第一个…");
    EXPECT_EQ(threads.size(), 1u);
}

TEST_F(JobsTest, FailingLoadOfAPlainFolderOffersCloning) {
    auto app = make_app();
    app->load_repo(sandbox.dir("plain").string());
    settle(*app);
    EXPECT_FALSE(app->busy);
    EXPECT_FALSE(app->snapshot);
    EXPECT_EQ(app->status_text, "就绪");
    ASSERT_TRUE(app->error_message);
    EXPECT_EQ(error_dialog_title(*app->error_message), "无法打开仓库");
    EXPECT_TRUE(error_offers_clone(*app->error_message));
    // Closing with true takes up the offer to clone, so the clone form opens as the error goes
    // away.
    app->close_error_dialog(true);
    EXPECT_FALSE(app->error_message);
    EXPECT_TRUE(app->clone_form_open);
    EXPECT_EQ(app->status_text, "就绪");
}

TEST_F(JobsTest, RecentEntryWithoutGitOrFolderIsExplained) {
    auto app = make_app();
    fs::path plain = sandbox.dir("plain");
    // Both calls fail before any job is started, hence no settle: the error is there on return and
    // busy stays false. The second error replaces the first without it being closed.
    app->load_recent_repo(plain.string());
    ASSERT_TRUE(app->error_message);
    EXPECT_TRUE(app->error_message->starts_with("所选文件夹不是 Git 仓库：" + plain.string() + "\n\n这条最近仓库记录"));
    app->load_recent_repo((sandbox.root() / "gone").string());
    EXPECT_TRUE(app->error_message->starts_with("最近仓库文件夹不存在：" + (sandbox.root() / "gone").string() + "\n\n"));
    EXPECT_FALSE(app->busy);
}

TEST_F(JobsTest, AnyJobBringingAnotherRepositoryDropsTheOldContext) {
    auto app = make_app();
    // Fills the state with things that belong to the old repository: a scope, open dialogs, a
    // filter, a page and a remote address. Any of them surviving the switch would apply to the
    // wrong repository.
    app->apply_snapshot(fake_snapshot("/repos/old", {"c1"}), false);
    app->branch_scope = native_branch_tree::BranchScope::local("feature");
    app->push_dialog.emplace();
    app->commit_dialog_open = true;
    app->worktree.filter = "src";
    app->page = Page::Branches;
    app->binding_remote_url = std::string("https://example.com/old.git");

    // What counts is the root in the result, not the kind of job: "/repos/clone" differs from
    // "/repos/old", so the context is reset. The second job below returns the same root and leaves
    // page and scope alone.
    app->start_job("正在克隆仓库…", Work::Writes, returning(fake_snapshot("/repos/clone")));
    settle(*app);
    EXPECT_EQ(app->repo_path, "/repos/clone");
    EXPECT_EQ(app->page, Page::History);
    EXPECT_EQ(app->branch_scope, native_branch_tree::BranchScope::all());
    EXPECT_FALSE(app->push_dialog);
    EXPECT_FALSE(app->commit_dialog_open);
    EXPECT_EQ(app->worktree, native_worktree::WorktreeState{});
    EXPECT_FALSE(app->binding_remote_url);
    EXPECT_EQ(app->recent_repos, std::vector<std::string>{"/repos/clone"});

    // A job on the same repository keeps its context and page.
    app->page = Page::Branches;
    app->branch_scope = native_branch_tree::BranchScope::local("feature");
    app->start_job("正在暂存…", Work::Writes, returning(fake_snapshot("/repos/clone")));
    settle(*app);
    EXPECT_EQ(app->page, Page::Branches);
    EXPECT_EQ(app->branch_scope, native_branch_tree::BranchScope::local("feature"));
}

TEST_F(JobsTest, FailurePrefixesChooseStatusAndDialogTitle) {
    struct Case {
        const char* name;
        std::string message;
        std::string status;
        std::string title;
    };
    // The start of the message selects both the status and the title. The last row is cut off
    // inside the prefix "拉取失败", so it must fall through to the general failure instead of matching
    // in part.
    const Case cases[] = {
        {"refresh failed", "操作已完成，但仓库状态刷新失败：x", "操作已完成，请刷新仓库状态", "操作已完成，刷新失败"},
        {"pull failed", "拉取失败：远程拒绝", "拉取失败 · 查看原因", "拉取失败"},
        {"not a repository", "所选文件夹不是 Git 仓库：/x", "就绪", "无法打开仓库"},
        {"other", "Git 命令失败：boom", "就绪", "操作失败"},
        {"shorter than a prefix", "拉取失", "就绪", "操作失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = make_app();
        // A notice waiting for a push must go when the job fails; left behind, it would be shown
        // after a later, unrelated success.
        app->pending_push_notice = "推送说明";
        app->start_job("正在推送…", Work::Writes, returning(fail(c.message)));
        settle(*app);
        EXPECT_FALSE(app->busy);
        EXPECT_EQ(app->status_text, c.status);
        ASSERT_TRUE(app->error_message);
        EXPECT_EQ(*app->error_message, c.message);
        EXPECT_EQ(error_dialog_title(*app->error_message), c.title);
        EXPECT_FALSE(app->pending_push_notice);
        EXPECT_FALSE(app->push_notice);
    }
}

TEST_F(JobsTest, SuccessfulPushShowsItsPendingNotice) {
    auto app = make_app();
    app->apply_snapshot(fake_snapshot("/r"), false);
    // The notice waits here until the job succeeds, then moves to push_notice and puts its own
    // hint in the status line in place of the usual success text. Closing the dialog returns the
    // status to idle.
    app->pending_push_notice = "已推送所选提交";
    app->start_job("正在选择性推送…", Work::Writes, returning(fake_snapshot("/r")));
    settle(*app);
    EXPECT_EQ(app->status_text, "推送提示 · 查看说明");
    EXPECT_EQ(app->push_notice, "已推送所选提交");
    app->close_notice_dialog();
    EXPECT_FALSE(app->push_notice);
    EXPECT_EQ(app->status_text, "就绪");
}

TEST_F(JobsTest, CommitFollowUpClearsTheEditorOnlyWhenUnchanged) {
    struct Case {
        const char* name;
        JobResult result;
        bool edited_meanwhile;
        std::string editor_after;
        bool dialog_open_after;
    };
    // A failed refresh after the operation still means the commit was made, so it clears the
    // editor as success does. Other failures keep the text, blanks included, and leave the dialog
    // open for another try.
    const Case cases[] = {
        {"success", fake_snapshot("/r"), false, "", false},
        {"success after an edit", fake_snapshot("/r"), true, "改过的说明", false},
        {"refresh failed", fail("操作已完成，但仓库状态刷新失败：x"), false, "", false},
        {"other failure", fail("Git 命令失败：x"), false, "  修复  \n", true},
        {"pull failure", fail("拉取失败：x"), false, "  修复  \n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = make_app();
        app->commit_message = "  修复  \n";
        app->commit_dialog_open = true;
        // This copy is what the editor is compared with when the result arrives. In the second row
        // the text changes in between, so the new text is kept although the dialog closes.
        app->pending_commit_message = app->commit_message;
        app->start_job("正在创建提交…", Work::Writes, returning(c.result));
        if (c.edited_meanwhile) app->commit_message = "改过的说明";
        settle(*app);
        EXPECT_EQ(app->commit_message, c.editor_after);
        EXPECT_EQ(app->commit_dialog_open, c.dialog_open_after);
        EXPECT_FALSE(app->pending_commit_message);
    }
}

TEST_F(JobsTest, BranchSelectionAndScopeRenameApplyOnlyWhenStillValid) {
    auto app = make_app();
    app->apply_snapshot(fake_snapshot("/r"), false);
    // The wanted branch becomes the scope only if the new snapshot is on it. The fake snapshot is
    // on "main", so this one applies and also leads to the history page; "other" below is dropped
    // and the scope stays.
    app->pending_branch_selection = "main";
    app->page = Page::Files;
    app->start_job("正在切换分支…", Work::Writes, returning(fake_snapshot("/r")));
    settle(*app);
    EXPECT_EQ(app->branch_scope, native_branch_tree::BranchScope::local("main"));
    EXPECT_EQ(app->page, Page::History);

    app->pending_branch_selection = "other";  // the job ended on "main"
    app->start_job("正在切换分支…", Work::Writes, returning(fake_snapshot("/r")));
    settle(*app);
    EXPECT_EQ(app->branch_scope, native_branch_tree::BranchScope::local("main"));

    using native_branch_tree::BranchScope;
    // The pair is the old scope and the new one, and the rename applies only while the old one is
    // selected: "main" becomes "trunk" here, whereas the pair starting at "gone" below matches
    // nothing and changes nothing.
    app->pending_scope_rename = std::pair{BranchScope::local("main"), BranchScope::local("trunk")};
    app->start_job("正在重命名本地分支…", Work::Writes, returning(fake_snapshot("/r")));
    settle(*app);
    EXPECT_EQ(app->branch_scope, BranchScope::local("trunk"));

    app->pending_scope_rename = std::pair{BranchScope::local("gone"), BranchScope::local("new")};
    app->start_job("正在重命名本地分支…", Work::Writes, returning(fake_snapshot("/r")));
    settle(*app);
    EXPECT_EQ(app->branch_scope, BranchScope::local("trunk"));
}

TEST_F(JobsTest, RefreshIconFinishesItsTurnAfterSuccessAndStopsAfterFailure) {
    struct Case {
        const char* name;
        std::chrono::milliseconds took;
        std::chrono::milliseconds until;
    };
    // The end is rounded up to whole turns of 800 ms: 300 ms of loading end after one turn, at
    // 800, and 1700 ms need a third turn, ending at 2400.
    const Case cases[] = {{"short load", std::chrono::milliseconds(300), std::chrono::milliseconds(800)},
                          {"longer load", std::chrono::milliseconds(1700), std::chrono::milliseconds(2400)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = make_app();
        app->start_job("正在读取仓库…", Work::Reads, returning(fake_snapshot("/r")));
        Instant start = clock.now();
        app->refresh_spin_start = start;
        clock.advance(c.took);
        settle(*app);
        ASSERT_TRUE(app->refresh_spin_until);
        EXPECT_NEAR(std::chrono::duration<double>(*app->refresh_spin_until - start).count(),
                    std::chrono::duration<double>(c.until).count(), 1e-3);
        // The icon turns by frames 16 ms apart; the logic wakes at the latest when the turn ends.
        const FrameRequests turning = app->update_logic(false);
        EXPECT_EQ(turning.redraw_after, std::chrono::milliseconds(16));
        // The time left is 800 - 300 = 500 ms in the first row and 2400 - 1700 = 700 ms in the
        // second; a later wake-up would leave the icon turning past its end.
        EXPECT_LE(turning.repaint_after, c.until - c.took);
        clock.set(*app->refresh_spin_until);
        const FrameRequests still = app->update_logic(false);
        EXPECT_FALSE(app->refresh_spin_start);
        EXPECT_GT(still.redraw_after, std::chrono::milliseconds(16));
    }
    auto app = make_app();
    app->start_job("正在读取仓库…", Work::Reads, returning(fail("x")));
    // The same start as above, but the job fails: the start is cleared and no end is set, so the
    // icon stops at once instead of completing its turn.
    app->refresh_spin_start = clock.now();
    settle(*app);
    EXPECT_FALSE(app->refresh_spin_start);
    EXPECT_FALSE(app->refresh_spin_until);
}

TEST_F(JobsTest, JobStartAndResultTellTheMonitorTheRepositoryChanged) {
    auto app = make_app();
    app->monitor.auto_fetch = false;
    app->apply_snapshot(fake_snapshot("/r"), false);
    app->update_logic(false);  // the monitor now watches "/r"
    ASSERT_TRUE(app->monitor.context);
    std::uint64_t generation = app->monitor.generation;
    // Moves the clock on from the frame above, so that a status read due "now" shows that
    // start_job itself brought it forward.
    clock.advance(std::chrono::seconds(3));
    app->start_job("正在暂存…", Work::Writes, returning(fake_snapshot("/r")));
    EXPECT_EQ(app->monitor.generation, generation + 1);
    EXPECT_EQ(app->monitor.next_status_at, clock.now());
    clock.advance(std::chrono::seconds(2));
    // The result raises the generation again, and the same frame starts a status read of it.
    settle(*app);
    EXPECT_GE(app->monitor.generation, generation + 2);
    ASSERT_TRUE(app->monitor.status_job);
    EXPECT_EQ(app->monitor.status_job->generation, app->monitor.generation);
    EXPECT_EQ(app->monitor.next_status_at, clock.now() + std::chrono::seconds(5));
}

TEST_F(JobsTest, JobThatEndsWithoutAResultIsAFailure) {
    auto app = make_app();
    app->loading_repo = true;
    app->pending_commit_message = "x";
    app->start_job("正在读取仓库…", Work::Reads, returning(fake_snapshot("/r")));
    // Throws the held body away without running it, so the prepared snapshot never arrives. The
    // next frame has to notice that and clear the busy flag, the loading flag and the pending
    // message; otherwise no further job could start.
    threads.drop(0);
    app->update_logic(false);
    EXPECT_FALSE(app->busy);
    EXPECT_FALSE(app->job_receiver);
    EXPECT_FALSE(app->loading_repo);
    EXPECT_FALSE(app->pending_commit_message);
    ASSERT_TRUE(app->error_message);
    EXPECT_EQ(app->status_text, "就绪");
    EXPECT_EQ(error_dialog_title(*app->error_message), "操作失败");
}

TEST_F(JobsTest, JobThreadThatThrowsEndsAsAFailureMessage) {
    // Real threads here: the exception must cross the real thread body.
    auto app = VeltoApp::with_recent({}, AppServices{&clock, {}});
    app->start_job("正在暂存…", Work::Writes, []() -> JobResult { throw std::runtime_error("索引已损坏"); });
    // The deadline only bounds a fault: a loaded machine may take seconds to start the thread.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (app->busy && std::chrono::steady_clock::now() < end) {
        // Only update_logic takes in the result, so the loop has to keep calling it; the pause
        // merely keeps the wait from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        app->update_logic(false);
    }
    EXPECT_FALSE(app->busy);
    ASSERT_TRUE(app->error_message);
    EXPECT_NE(app->error_message->find("索引已损坏"), std::string::npos) << *app->error_message;
}

TEST_F(JobsTest, ThreadThatCannotStartReleasesBusyInTheNextFrame) {
    // This starter refuses every thread and returns its reason. The reason must reach the user
    // word for word, and busy must be released, though no body ever ran to send a result.
    auto app = VeltoApp::with_recent({}, AppServices{&clock, [](Work, auto, auto) -> Result<void> {
                                                         return fail("无法启动后台线程：资源不足");
                                                     }});
    app->start_job("正在暂存…", Work::Writes, returning(fake_snapshot("/r")));
    app->update_logic(false);
    EXPECT_FALSE(app->busy);
    EXPECT_EQ(app->error_message, "无法启动后台线程：资源不足");
}

TEST_F(JobsTest, CloseIsRefusedOnlyWhileARollBackOrDeletionExecutes) {
    using native_repo_delete::DeleteDialog;
    using native_rollback_ui::RollbackDialog;
    struct Case {
        const char* name;
        std::optional<RollbackDialog::State> rollback;
        std::optional<DeleteDialog::State> deletion;
        bool refused;
    };
    const Case cases[] = {
        {"nothing open", std::nullopt, std::nullopt, false},
        {"roll-back confirming", RollbackDialog::State::Confirm, std::nullopt, false},
        {"roll-back executing", RollbackDialog::State::Executing, std::nullopt, true},
        {"deletion confirming", std::nullopt, DeleteDialog::State::Confirm, false},
        {"deletion deleting", std::nullopt, DeleteDialog::State::Deleting, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = make_app();
        // An executing roll-back's or deletion's worker is still running: its sender lives to the
        // end of the row.
        auto [sender, receiver] = make_channel<native_rollback_ui::CompletionMessage>();
        // The dialog's state follows from the alternative it is built with, so each row builds the
        // matching one. An empty optional compares unequal to any state and leaves the dialog
        // closed.
        if (c.rollback == RollbackDialog::State::Executing) {
            app->rollback_dialog = RollbackDialog{RollbackDialog::Executing{std::move(receiver)}};
        } else if (c.rollback) {
            app->rollback_dialog = RollbackDialog{native_rollback_ui::Confirmation{}};
        }
        auto [delete_sender, delete_receiver] = make_channel<native_repo_delete::PlanMessage>();
        if (c.deletion == DeleteDialog::State::Deleting) {
            app->delete_dialog = DeleteDialog{DeleteDialog::Deleting{std::move(delete_receiver)}};
        } else if (c.deletion) {
            app->delete_dialog = DeleteDialog{DeleteDialog::Confirm{}};
        }
        // Without a close request there is nothing to cancel, even while the work runs. The second
        // call makes the request: it is refused in the executing and deleting rows only, and only
        // then does the status line explain why.
        EXPECT_FALSE(app->update_logic(false).cancel_close);
        EXPECT_EQ(app->update_logic(true).cancel_close, c.refused);
        EXPECT_EQ(app->status_text == "正在删除或回退本地仓库，请等待操作结果后再关闭程序。", c.refused);
    }
}

}  // namespace
}  // namespace velto

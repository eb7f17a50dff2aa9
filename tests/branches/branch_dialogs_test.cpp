// The five branch dialogs drawn headless on a real repository: stale dialogs, trimmed names, the
// rename to the same name, Escape and the backdrop, the refusals while a fetch runs, the switch to
// an existing branch from the checkout dialog and the backup deletion's typed name.
#include <gtest/gtest.h>

#include <functional>

#include "branches/branch_ui.h"
#include "branches/branch_ui_fixture.h"
#include "support/repo_builder.h"

namespace velto::native_branch_tree {
namespace {

using test::Repo;

// Adds to the shared fixture what these tests need across the dialog kinds. Each open dialog is a
// record in its own slot of the app, so an empty slot means that dialog is closed.
class BranchDialogs : public test::BranchUiTest {
protected:
    // Whether any branch dialog is open.
    bool any_dialog() const {
        return app->remote_checkout || app->remote_branch_create_dialog || app->branch_tracking_dialog ||
               app->branch_rename_dialog || app->branch_delete_dialog;
    }
    void close_all() {
        app->remote_checkout.reset();
        app->remote_branch_create_dialog.reset();
        app->branch_tracking_dialog.reset();
        app->branch_rename_dialog.reset();
        app->branch_delete_dialog.reset();
    }
    // Asks Git itself instead of the app's snapshot, so it proves what a job wrote. The result is
    // empty for a branch without an upstream.
    std::string upstream_of(const std::string& branch) const {
        return work.git_line({"for-each-ref", "--format=%(upstream:short)", "refs/heads/" + branch});
    }
};

// How to open one dialog and fill it so that its confirm button would be enabled.
struct Opening {
    const char* name;
    BranchAction action;
    // Runs only after the action has been dispatched, because it writes into the dialog record
    // which that action creates.
    std::function<void(VeltoApp&)> fill;
    // The confirm button's label, used to find the button to press. Both delete dialogs share one
    // label, so it does not identify the dialog.
    const char* confirm;
};

// The tests below pick entries by index, for instance kOpenings[4] for the server-side rename. New
// entries belong at the end: inserting or reordering would pair dialogs with the wrong warnings
// and refusals.
const Opening kOpenings[] = {
    {"remote checkout", branch_action::RequestRemoteCheckout{"origin/B"},
     [](VeltoApp& a) { a.remote_checkout->local_name = "fresh"; }, "创建并切换本地分支"},
    {"remote branch create", branch_action::CreateRemote{"origin/B"},
     [](VeltoApp& a) { a.remote_branch_create_dialog->new_name = "topic"; }, "创建远程分支"},
    {"tracking", branch_action::SetTracking{"dev", "origin/B"},
     [](VeltoApp& a) { a.branch_tracking_dialog->acknowledged = true; }, "设置跟踪目标"},
    {"local rename", branch_action::Rename{BranchScope::local("dev")},
     [](VeltoApp& a) { a.branch_rename_dialog->new_name = "renamed"; }, "重命名本地分支"},
    {"server-side rename", branch_action::Rename{BranchScope::remote("origin/B")},
     [](VeltoApp& a) {
         a.branch_rename_dialog->new_name = "C";
         // The server-side rename wants the acknowledgement as well as a new name; the local
         // rename above needs only the name.
         a.branch_rename_dialog->acknowledged = true;
     },
     "确认重命名远程分支"},
    {"local delete", branch_action::Delete{BranchScope::local("dev")},
     [](VeltoApp& a) { a.branch_delete_dialog->acknowledged = true; }, "确认删除分支"},
    {"server-side delete", branch_action::Delete{BranchScope::remote("origin/B")},
     [](VeltoApp& a) { a.branch_delete_dialog->acknowledged = true; }, "确认删除分支"},
};

TEST_F(BranchDialogs, StaleDialogsStayOpenWithTheirWarningAndConfirmOff) {
    const std::string dev = work.rev("dev");
    const std::string b = work.rev("origin/B");
    const std::string elsewhere = work.rev("origin/dev");
    // The changes below move a branch to one of the other commits. If two of these were equal, the
    // move would change nothing and no dialog could become stale.
    ASSERT_NE(b, elsewhere);
    ASSERT_NE(dev, b);
    struct Change {
        const char* name;
        std::function<void()> apply, undo;
        bool repository;  // the path of the open repository changed, not a branch
    };
    // update-ref moves the branch without touching the working tree, and each undo puts back the
    // commit noted above.
    const Change moved_dev{"local branch moved", [&] { work.git({"update-ref", "refs/heads/dev", b}); },
                           [&] { work.git({"update-ref", "refs/heads/dev", dev}); }, false};
    const Change moved_b{"remote-tracking branch moved", [&] { work.git({"update-ref", "refs/remotes/origin/B", elsewhere}); },
                         [&] { work.git({"update-ref", "refs/remotes/origin/B", b}); }, false};
    const Change became_current{"local branch checked out", [&] { work.checkout("dev"); }, [&] { work.checkout("main"); },
                                false};
    // It has no functions to run: the flag makes the loop alter the app's repository path instead
    // of a branch.
    const Change other_repository{"repository path changed", nullptr, nullptr, true};
    struct Case {
        const Opening& opening;
        const Change& change;
        const char* warning;
    };
    const Case cases[] = {
        {kOpenings[0], moved_b, "远程分支已变化，请取消并重新选择。"},
        {kOpenings[1], moved_b, "源分支或仓库已变化，请刷新后重试。"},
        {kOpenings[1], other_repository, "源分支或仓库已变化，请刷新后重试。"},
        {kOpenings[2], moved_dev, "仓库或分支已变化，请刷新后重新选择。"},
        {kOpenings[2], moved_b, "仓库或分支已变化，请刷新后重新选择。"},
        {kOpenings[2], other_repository, "仓库或分支已变化，请刷新后重新选择。"},
        {kOpenings[3], moved_dev, "仓库或源分支已变化，请刷新后重新选择。"},
        {kOpenings[3], other_repository, "仓库或源分支已变化，请刷新后重新选择。"},
        {kOpenings[4], moved_b, "仓库或源分支已变化，请刷新后重新选择。"},
        {kOpenings[5], moved_dev, "仓库或分支已变化；请取消并刷新后重新选择。"},
        {kOpenings[5], became_current, "仓库或分支已变化；请取消并刷新后重新选择。"},
        {kOpenings[5], other_repository, "仓库或分支已变化；请取消并刷新后重新选择。"},
        {kOpenings[6], moved_b, "仓库或分支已变化；请取消并刷新后重新选择。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.opening.name) + ", " + c.change.name);
        // Each row ends by undoing its change in Git only. This reload brings the snapshot back in
        // line before the next dialog records what it sees.
        reload();
        const std::string path = app->repo_path;
        dispatch(c.opening.action);
        ASSERT_TRUE(any_dialog());
        c.opening.fill(*app);
        ui.idle(*app);
        // The warning must be absent before the change; otherwise its presence afterwards would
        // prove nothing.
        EXPECT_FALSE(ui.shown(c.warning));

        if (c.change.repository) {
            // The new path names the same directory with different text, "/x/work/." for
            // "/x/work", and the dialog still has to count as stale.
            app->repo_path = path + "/.";
        } else {
            c.change.apply();
            reload();
        }
        ui.idle(*app);
        EXPECT_TRUE(ui.shown(c.warning)) << ui.all_texts();
        // With the confirm button off, the press must have no effect at all: the dialog stays, no
        // job starts and no error appears.
        ui.press(*app, c.opening.confirm);
        EXPECT_TRUE(any_dialog());
        EXPECT_FALSE(app->busy);
        EXPECT_FALSE(app->error_message);

        close_all();
        // The next row takes its starting path from this field, so the altered one must not stay.
        app->repo_path = path;
        if (c.change.undo) c.change.undo();
    }
}

TEST_F(BranchDialogs, RenamingToItsOwnNameIsOffWithoutTheTakenWarning) {
    app->dispatch_branch_action(branch_action::Rename{BranchScope::local("dev")});
    struct Case {
        const char* name;
        const char* typed;
        bool taken_warning;
        bool enabled;
    };
    // Names are compared after trimming, so "  dev " is still the branch's own name. That blocks
    // the rename without claiming that another branch holds the name, unlike "main". "-x" is
    // refused as a name, again without the taken warning.
    const Case cases[] = {
        {"its own name", "dev", false, false},
        {"its own name with spaces", "  dev ", false, false},
        {"another branch's name", "main", true, false},
        {"a free name with spaces", " free  ", false, true},
        {"a name the program refuses", "-x", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app->branch_rename_dialog->new_name = c.typed;
        ui.idle(*app);
        EXPECT_EQ(ui.shown("此名称已被现有分支占用。"), c.taken_warning);
        // The check is computed here from the same record and snapshot instead of pressing the
        // button, since a press in the free-name row would start a real rename.
        const RenameCheck check_now = check(*app->branch_rename_dialog, app->repo_path, app->snapshot.get());
        EXPECT_EQ(check_now.can_confirm(*app->branch_rename_dialog, false), c.enabled);
    }
    // Its own name: the click does nothing.
    app->branch_rename_dialog->new_name = "dev";
    ui.idle(*app);
    ui.press(*app, "重命名本地分支");
    EXPECT_TRUE(app->branch_rename_dialog);
    EXPECT_FALSE(app->busy);
}

TEST_F(BranchDialogs, EscapeAndTheBackdropCancelEveryDialog) {
    for (const auto& o : kOpenings) {
        SCOPED_TRACE(o.name);
        dispatch(o.action);
        ASSERT_TRUE(any_dialog());
        ui.idle(*app);
        ui.escape(*app);
        EXPECT_FALSE(any_dialog());

        // Escape has closed the dialog, so it is opened afresh for the second way to cancel.
        dispatch(o.action);
        ASSERT_TRUE(any_dialog());
        ui.idle(*app);
        // This point lies outside the dialog's box, so the click falls on the backdrop.
        ui.click(*app, ImVec2(1430, 890));
        EXPECT_FALSE(any_dialog());
        EXPECT_FALSE(app->busy);
        EXPECT_FALSE(app->error_message);
    }
}

TEST_F(BranchDialogs, ServerSideConfirmationsWaitForAFetch) {
    struct Fetch {
        const char* name;
        std::function<void(VeltoApp&)> start;
    };
    // The senders stay alive: the fetches are still running while the dialogs confirm.
    auto [monitor_sender, monitor_receiver] = make_channel<native_auto_refresh::FetchMessage>();
    auto [behind_sender, behind_receiver] = make_channel<Result<std::optional<std::uint32_t>>>();
    const Fetch fetches[] = {
        {"the automatic refresh fetches",
         [&](VeltoApp& a) {
             // The channel never delivers a message, so the app goes on seeing this fetch as
             // running until the row clears it.
             a.monitor.fetch_job.emplace(
                 native_auto_refresh::MonitorJob<native_auto_refresh::FetchMessage>{monitor_receiver, 0, 0, {}});
         }},
        {"the behind counter fetches",
         [&](VeltoApp& a) { a.behind_workers.push_back(RecentBehindWorker{behind_receiver, a.repo_path, a.recent_check_generation}); }},
    };
    struct Case {
        const Opening& opening;
        const char* refusal;  // none: the job starts all the same
    };
    // The first three jobs change the server and have to wait for the fetch. The other three start
    // all the same: the checkout into a local branch, the local rename and the local delete.
    const Case cases[] = {
        {kOpenings[1], "正在获取远程状态，请完成后再创建远程分支。"},
        {kOpenings[4], "正在获取远程状态，请完成后再重命名远程分支。"},
        {kOpenings[6], "正在获取远程状态，请完成后再删除远程分支。"},
        {kOpenings[0], nullptr},
        {kOpenings[3], nullptr},
        {kOpenings[5], nullptr},
    };
    for (const auto& f : fetches) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(f.name) + ", " + c.opening.name);
            dispatch(c.opening.action);
            c.opening.fill(*app);
            ui.idle(*app);
            // The fetch begins only after the dialog is open and filled, so it is the confirmation
            // that gets refused, not the opening.
            f.start(*app);
            ASSERT_TRUE(app->branch_fetch_running());
            // Counted before the press, to tell the job this row starts from threads that were
            // already held.
            const std::size_t held = threads.size();
            ui.press(*app, c.opening.confirm);
            // The dialog closes whether the job starts or is refused. A refusal is reported
            // through the app's error message, not as a warning inside the dialog.
            EXPECT_FALSE(any_dialog());
            if (c.refusal) {
                EXPECT_EQ(app->error_message, std::optional<std::string>(c.refusal));
                EXPECT_FALSE(app->busy);
            } else {
                EXPECT_FALSE(app->error_message);
                EXPECT_TRUE(app->busy);
                // The job is dropped unrun: its result never comes, and the next row starts clean.
                threads.drop(held);
                ui.idle(*app);
                app->error_message.reset();
            }
            app->error_message.reset();
            app->monitor.fetch_job.reset();
            app->behind_workers.clear();
            // A started job can leave a pending selection or scope rename that is settled when its
            // result arrives. The dropped job has no result, so both are cleared here to keep them
            // out of the next row.
            app->pending_branch_selection.reset();
            app->pending_scope_rename.reset();
            ui.idle(*app);
            ASSERT_FALSE(app->busy);
        }
    }
}

TEST_F(BranchDialogs, CheckoutDialogSwitchesToTheExistingBranchOfThatName) {
    app->request_remote_checkout("origin/dev");
    ASSERT_TRUE(app->remote_checkout);
    app->remote_checkout->local_name = " dev ";
    ui.idle(*app);
    EXPECT_TRUE(ui.shown("同名本地分支已存在，可切换它，或填写新的本地分支名。"));
    const RemoteCheckoutCheck taken = check(*app->remote_checkout, app->snapshot.get());
    // The typed " dev " is trimmed and matches the existing branch, so creating is off and only
    // switching to that branch remains.
    EXPECT_FALSE(taken.can_create(*app->remote_checkout, false));

    // Only while the remote-tracking branch is as the dialog saw it. The server's branch moves, so
    // a background fetch agrees with the test.
    const std::string tip = work.rev("origin/dev");
    // Moving the branch in the upstream repository and fetching makes origin/dev differ from what
    // the open dialog recorded, so the offer to switch disappears. Putting the old commit back and
    // fetching again brings it back, with the same dialog still open.
    up.git({"update-ref", "refs/heads/dev", up.rev("main")});
    work.git({"fetch", "-q", "origin"});
    reload();
    EXPECT_FALSE(ui.shown("切换已有本地分支"));
    up.git({"update-ref", "refs/heads/dev", tip});
    work.git({"fetch", "-q", "origin"});
    reload();
    ASSERT_TRUE(ui.shown("切换已有本地分支"));

    // The record leaves its slot before the switch, which refuses while a checkout dialog is open.
    ui.press(*app, "切换已有本地分支");
    EXPECT_FALSE(app->remote_checkout);
    EXPECT_TRUE(app->busy);
    EXPECT_EQ(app->status_text, "正在切换本地分支…");
    // The job has been held until now, which is why the busy flag and the progress text could be
    // checked first.
    finish_job();
    EXPECT_EQ(app->snapshot->branch, "dev");
    EXPECT_EQ(app->branch_scope, BranchScope::local("dev"));
}

TEST_F(BranchDialogs, LocalJobsTakeTrimmedNamesAndMoveTheScope) {
    // The scope is set to the branch about to be renamed, so the test can see it follow the new
    // name.
    app->select_branch_scope(BranchScope::local("dev"));
    app->dispatch_branch_action(branch_action::Rename{BranchScope::local("dev")});
    app->branch_rename_dialog->new_name = "  renamed ";
    ui.idle(*app);
    ui.press(*app, "重命名本地分支");
    EXPECT_EQ(app->status_text, "正在重命名本地分支…");
    finish_job();
    EXPECT_EQ(app->snapshot->local_branches, (std::vector<std::string>{"main", "renamed"}));
    EXPECT_EQ(app->branch_scope, BranchScope::local("renamed"));

    app->request_remote_checkout("origin/B");
    app->remote_checkout->local_name = "\tmine  ";
    ui.idle(*app);
    ui.press(*app, "创建并切换本地分支");
    // The trimmed name is kept from the press until the job ends, when the new branch becomes the
    // selected scope.
    EXPECT_EQ(app->pending_branch_selection, std::optional<std::string>("mine"));
    EXPECT_EQ(app->status_text, "正在拉取并检出远程分支…");
    finish_job();
    ASSERT_FALSE(app->error_message) << *app->error_message;
    EXPECT_EQ(app->snapshot->branch, "mine");
    EXPECT_EQ(upstream_of("mine"), "origin/B");
    EXPECT_EQ(app->branch_scope, BranchScope::local("mine"));

    dispatch(branch_action::SetTracking{"renamed", "origin/a"});
    ASSERT_TRUE(app->branch_tracking_dialog);
    ui.idle(*app);
    // The renamed branch still has the upstream it had as dev, because Git moves the branch's
    // configuration along with its name.
    EXPECT_TRUE(ui.shown("原目标：origin/dev"));
    EXPECT_TRUE(ui.shown("新目标：origin/a"));
    ui.press(*app, "设置跟踪目标");
    // The first press comes before the acknowledgement and must start nothing. The same press
    // works once the box is ticked.
    EXPECT_FALSE(app->busy) << "not acknowledged";
    app->branch_tracking_dialog->acknowledged = true;
    ui.idle(*app);
    ui.press(*app, "设置跟踪目标");
    EXPECT_EQ(app->status_text, "正在设置分支跟踪目标…");
    finish_job();
    EXPECT_EQ(upstream_of("renamed"), "origin/a");
}

TEST_F(BranchDialogs, TheTrackingDialogNamesEveryOldUpstreamAsTheListsDo) {
    struct Case {
        const char* name;
        std::vector<std::string> setup;  // run on "dev" before the dialog opens
        const char* shown;
        const char* upstream_after;
    };
    // Every row sets its own starting upstream, since the row before it has left dev tracking
    // origin/B. For a local upstream Git stores the full name refs/heads/main, and the dialog has
    // to show just "main".
    const Case cases[] = {
        {"a local branch", {"branch", "-q", "-u", "main", "dev"}, "原目标：main", "origin/B"},
        {"a remote-tracking branch", {"branch", "-q", "-u", "origin/a", "dev"}, "原目标：origin/a", "origin/B"},
        {"none", {"branch", "-q", "--unset-upstream", "dev"}, "原目标：无", "origin/B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        work.git(c.setup);
        reload();
        dispatch(branch_action::SetTracking{"dev", "origin/B"});
        ASSERT_TRUE(app->branch_tracking_dialog);
        ui.idle(*app);
        EXPECT_TRUE(ui.shown(c.shown));
        EXPECT_FALSE(ui.shown("原目标：refs/heads/main"));
        app->branch_tracking_dialog->acknowledged = true;
        ui.idle(*app);
        ui.press(*app, "设置跟踪目标");
        // The job has to finish before the upstream is read, as it is this job that changes Git's
        // configuration.
        finish_job();
        ASSERT_FALSE(app->error_message) << *app->error_message;
        EXPECT_EQ(upstream_of("dev"), c.upstream_after);
    }
}

TEST_F(BranchDialogs, BackupDeletionWantsItsFullNameTypedExactly) {
    const std::string backup = "velto-backup/rollback-1700000000000000000-1-0123ABcd";
    work.git({"switch", "-q", "-c", backup});
    // This commit exists only on the backup, so Git's merged-only delete would refuse the branch
    // and only the forced one can remove it.
    work.commit_file("only-here.txt", "x\n", "unmerged work");
    // Git does not delete the branch that is checked out, so the test goes back to main first.
    work.checkout("main");
    reload();
    app->dispatch_branch_action(branch_action::Delete{BranchScope::local(backup)});
    ASSERT_TRUE(app->branch_delete_dialog);
    app->branch_delete_dialog->acknowledged = true;
    ui.idle(*app);
    EXPECT_TRUE(ui.shown("删除此回退备份（含未合并提交）"));
    EXPECT_TRUE(ui.shown("普通安全删除只允许已合并分支；回退备份通常需要勾选上方选项。"));

    struct Case {
        const char* name;
        bool force;
        std::string typed;
        bool enabled;
    };
    // The typed name counts only when forcing, and then it must match character for character.
    // Unlike the new names in the other dialogs it is not trimmed, so one trailing space keeps the
    // button off. Without force even "wrong" does not stand in the way.
    const Case cases[] = {
        {"safe delete", false, "", true},
        {"forced, nothing typed", true, "", false},
        {"forced, a trailing space", true, backup + " ", false},
        {"forced, a leading space", true, " " + backup, false},
        {"forced, other case", true, "velto-backup/rollback-1700000000000000000-1-0123abcd", false},
        {"forced, exact", true, backup, true},
        {"unticked again with a wrong name", false, "wrong", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app->branch_delete_dialog->force_backup = c.force;
        app->branch_delete_dialog->confirmation = c.typed;
        ui.idle(*app);
        EXPECT_EQ(ui.shown("此操作会删除备份分支；其独有提交可能无法再找回。请输入完整分支名确认："), c.force);
        const DeleteCheck now = check(*app->branch_delete_dialog, app->repo_path, app->snapshot.get());
        EXPECT_EQ(now.can_confirm(*app->branch_delete_dialog, false), c.enabled);
    }

    // The table asked the check alone. Here the real button is pressed, first with a trailing
    // space, which must start nothing, and then with the exact name.
    app->branch_delete_dialog->force_backup = true;
    app->branch_delete_dialog->confirmation = backup + " ";
    ui.idle(*app);
    ui.press(*app, "确认删除分支");
    EXPECT_FALSE(app->busy);
    app->branch_delete_dialog->confirmation = backup;
    ui.idle(*app);
    ui.press(*app, "确认删除分支");
    EXPECT_EQ(app->status_text, "正在删除本地分支…");
    finish_job();
    ASSERT_FALSE(app->error_message) << *app->error_message;
    EXPECT_EQ(app->snapshot->local_branches, (std::vector<std::string>{"dev", "main"}));
}

TEST_F(BranchDialogs, AnOrdinaryLocalBranchIsOnlyDeletedSafely) {
    work.git({"switch", "-q", "-c", "unmerged"});
    // The extra commit is on no other branch, which is what makes Git refuse the delete later on.
    work.commit_file("u.txt", "u\n", "not merged");
    work.checkout("main");
    reload();
    app->dispatch_branch_action(branch_action::Delete{BranchScope::local("unmerged")});
    app->branch_delete_dialog->acknowledged = true;
    ui.idle(*app);
    // The forced delete is offered for backup branches only, so an ordinary name such as
    // "unmerged" gets no such option.
    EXPECT_FALSE(ui.shown("删除此回退备份（含未合并提交）"));
    EXPECT_TRUE(ui.shown("如有未合并提交，Git 会拒绝安全删除；不会强制删除。"));
    ui.press(*app, "确认删除分支");
    finish_job();
    // The button itself is on, and the refusal comes from Git while the job runs. Git's own text
    // follows the fixed beginning, and the branch has to be still there afterwards.
    ASSERT_TRUE(app->error_message);
    EXPECT_TRUE(app->error_message->starts_with("删除本地分支失败：")) << *app->error_message;
    EXPECT_TRUE(app->snapshot->local_heads.contains("unmerged"));
}

}  // namespace
}  // namespace velto::native_branch_tree

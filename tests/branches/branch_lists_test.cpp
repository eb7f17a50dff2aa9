// The sidebar's branch lists on a real repository, drawn headless: their order and rows, the
// context menus, the dispatcher's silent refusals and what it opens, and the remote checkout
// request.
#include <gtest/gtest.h>

#include <functional>

#include "branches/branch_ui.h"
#include "branches/branch_ui_fixture.h"
#include "support/repo_builder.h"

namespace velto::native_branch_tree {
namespace {

namespace fs = std::filesystem;
using test::Repo;

// Every test starts with the fixture's clone loaded and drawn: main checked out, dev beside it,
// and four remote-tracking branches. Tests reach the app by pointer clicks on drawn text, by
// dispatching an action, or by calling a request directly. Text lookups see only the last frame,
// so a frame must be drawn after a state change before its text is searched. Git commands run on
// the repositories reach app->snapshot only through reload(), and a started job stays held, with
// busy set, until finish_job() runs it.
class BranchLists : public test::BranchUiTest {};

TEST_F(BranchLists, RemoteRowsAreInByteOrderAndBothTitlesCount) {
    ui.idle(*app);
    EXPECT_TRUE(ui.shown("所有分支"));
    EXPECT_TRUE(ui.shown("本地分支 (2)"));
    // The four are the upstream's main, dev, B and a; the origin/HEAD reference that a clone
    // normally sets up is not counted as a branch.
    EXPECT_TRUE(ui.shown("远程分支 (4)"));
    // The snapshot's map has no order; upper case sorts before lower case.
    const std::vector<std::string> expected = {"origin/B", "origin/a", "origin/dev", "origin/main"};
    // starting_with() keeps drawing order, so this equality checks the order of the rows as well
    // as their set.
    EXPECT_EQ(ui.starting_with("origin/"), expected);
    EXPECT_EQ(app->remote_names.of(app->snapshot), expected);
    // shown() compares whole texts, so the row "origin/dev" cannot satisfy this; the local row has
    // to be drawn by itself.
    EXPECT_TRUE(ui.shown("dev"));
    EXPECT_TRUE(ui.shown("main"));
}

TEST_F(BranchLists, SortedNamesFollowTheSnapshotAndNeverHoldAnOldOne) {
    // The history page keeps the snapshot its rows came from until its next model; only the
    // names' cache is under test here.
    app->page = Page::About;
    // This is a reference to the list the cache handed out, so its size is read before the reload
    // and the later calls to of(), and not after them.
    const std::vector<std::string>& first = app->remote_names.of(app->snapshot);
    EXPECT_EQ(first.size(), 4u);
    // The new branch needs both following steps: the fetch creates origin/C in the clone, and the
    // reload gives the app a snapshot that has it, taking the count from 4 to 5.
    up.branch("C");
    work.git({"fetch", "-q", "origin"});
    reload();
    // A weak pointer does not keep the snapshot alive. The next of() call ties the cache to this
    // snapshot, and the second reload replaces it in the app; if the cache owned a strong
    // reference, the pointer would not expire.
    std::weak_ptr<const Snapshot> old = app->snapshot;
    EXPECT_EQ(app->remote_names.of(app->snapshot).size(), 5u);
    reload();
    EXPECT_TRUE(old.expired());
    EXPECT_TRUE(app->remote_names.of(nullptr).empty());
}

TEST_F(BranchLists, RowClicksSelectDoubleClicksSwitchOrOfferTheCheckout) {
    // Starting on another page makes the jump to the history page observable.
    app->page = Page::Files;
    ui.idle(*app);
    // A lookup by text takes the first occurrence, and the sidebar is drawn before the central
    // page, so the click lands on the sidebar row even if the page shows the same name.
    ui.click(*app, "dev");
    EXPECT_EQ(app->branch_scope, BranchScope::local("dev"));
    EXPECT_EQ(app->page, Page::History);
    EXPECT_FALSE(app->busy);

    ui.click(*app, "origin/B");
    EXPECT_EQ(app->branch_scope, BranchScope::remote("origin/B"));

    app->page = Page::Files;
    ui.idle(*app);
    ui.click(*app, "所有分支");
    EXPECT_EQ(app->branch_scope, BranchScope::all());
    EXPECT_EQ(app->page, Page::History);

    // The current branch: a double click only selects it.
    ui.double_click(*app, ui.at("main"));
    EXPECT_EQ(app->branch_scope, BranchScope::local("main"));
    EXPECT_FALSE(app->busy);

    ui.double_click(*app, ui.at("origin/a"));
    ASSERT_TRUE(app->remote_checkout);
    EXPECT_EQ(app->remote_checkout->remote_branch, "origin/a");
    // An open checkout request blocks a switch to a local branch, so it is cleared before the
    // double click on dev below.
    app->remote_checkout.reset();
    ui.idle(*app);

    // The job's thread is held, so busy and the status text can still be seen after all the frames
    // of the double click. The snapshot names dev only once finish_job() has run the thread and
    // drawn the frames that take its result.
    ui.double_click(*app, ui.at("dev"));
    EXPECT_TRUE(app->busy);
    EXPECT_EQ(app->status_text, "正在切换本地分支…");
    finish_job();
    EXPECT_EQ(app->snapshot->branch, "dev");
    EXPECT_EQ(app->branch_scope, BranchScope::local("dev"));
}

TEST_F(BranchLists, CurrentBranchMenuKeepsSwitchAndDeleteOff) {
    ui.idle(*app);
    ui.click(*app, "main", true);
    ASSERT_TRUE(ui.shown("删除本地分支…")) << ui.all_texts();
    // The position is kept because the entry is used three times: two frames of hovering to bring
    // up the reason, then the click. The pointer must still rest on the entry in the frame that
    // shown() examines.
    const ImVec2 remove = ui.at("删除本地分支…");
    ui.frame(*app, {remove});
    ui.frame(*app, {remove});
    EXPECT_TRUE(ui.shown("当前工作分支不能删除；请先切换分支"));
    ui.click(*app, remove);
    EXPECT_FALSE(app->branch_delete_dialog);

    ui.click(*app, "main", true);
    ui.click(*app, "切换到此本地分支");
    // A real switch sets busy as soon as it is requested, so a false value here means that no job
    // was started.
    EXPECT_FALSE(app->busy);

    // The same entry on another branch opens the dialog.
    ui.click(*app, "dev", true);
    ui.click(*app, "删除本地分支…");
    ASSERT_TRUE(app->branch_delete_dialog);
    // The target records the branch's commit as well as its kind and name, so the expected value
    // takes the tip from the repository itself.
    EXPECT_EQ(app->branch_delete_dialog->target, (BranchDeleteTarget{BranchKind::Local, "dev", work.rev("dev")}));
}

TEST_F(BranchLists, UpstreamMenuKeepsServerDeleteOff) {
    ui.idle(*app);
    // The checked-out main tracks origin/main, which is what turns the deletion off here;
    // origin/dev, used further down, is tracked only by a branch that is not checked out.
    ui.click(*app, "origin/main", true);
    const ImVec2 remove = ui.at("删除服务器上的远程分支…");
    ui.frame(*app, {remove});
    ui.frame(*app, {remove});
    EXPECT_TRUE(ui.shown("当前工作分支正在跟踪此远程分支；请先切换或解除跟踪"));
    ui.click(*app, remove);
    EXPECT_FALSE(app->branch_delete_dialog);

    ui.click(*app, "origin/dev", true);
    ui.click(*app, "重命名服务器上的远程分支…");
    ASSERT_TRUE(app->branch_rename_dialog);
    // The proposed name leaves out the remote: "origin/dev" becomes "dev".
    EXPECT_EQ(app->branch_rename_dialog->new_name, "dev");
    EXPECT_EQ(app->branch_rename_dialog->target.kind, BranchKind::RemoteTracking);
}

TEST_F(BranchLists, TrackingSubmenuListsRemotesSortedAndOpensWithTheUpstreamRead) {
    ui.idle(*app);
    ui.click(*app, "dev", true);
    const ImVec2 menu = ui.at("跟踪远程分支");
    // The pointer rests on the entry for several frames so that the submenu is open and drawn in
    // the last one, the only frame whose texts are kept.
    ui.frame(*app, {menu});
    ui.frame(*app, {menu});
    ui.frame(*app, {menu});
    // The rows of the sidebar draw the same names; the submenu's come after them.
    const auto names = ui.starting_with("origin/");
    // Four names from the sidebar plus four from the submenu; a smaller count means the submenu
    // was not drawn, and the slice below would then be wrong.
    ASSERT_EQ(names.size(), 8u) << ui.all_texts();
    EXPECT_EQ(std::vector<std::string>(names.begin() + 4, names.end()),
              (std::vector<std::string>{"origin/B", "origin/a", "origin/dev", "origin/main"}));
}

TEST_F(BranchLists, TrackingSubmenuWithoutRemotesSaysSo) {
    // A repository made by init has no remote, and its single commit gives main a row to click.
    // open() puts it in the app in place of the clone.
    Repo lone = Repo::init(sandbox.dir("lone"));
    lone.commit_file("x.txt", "x\n", "only");
    open(lone);
    ui.idle(*app);
    EXPECT_TRUE(ui.shown("远程分支 (0)"));
    ui.click(*app, "main", true);
    const ImVec2 menu = ui.at("跟踪远程分支");
    ui.frame(*app, {menu});
    ui.frame(*app, {menu});
    ui.frame(*app, {menu});
    EXPECT_TRUE(ui.shown("尚无远程分支，请先获取远程变更")) << ui.all_texts();
}

TEST_F(BranchLists, DispatcherOpensEachDialogWithWhatTheSnapshotHolds) {
    app->dispatch_branch_action(branch_action::CreateRemote{"origin/B"});
    ASSERT_TRUE(app->remote_branch_create_dialog);
    EXPECT_EQ(app->remote_branch_create_dialog->source_tip, work.rev("origin/B"));
    EXPECT_EQ(app->remote_branch_create_dialog->repo, root());
    EXPECT_EQ(app->remote_branch_create_dialog->new_name, "");

    // The tracking dialog does not open within the dispatch. The fixture's helper also runs the
    // worker that reads the old upstream and polls for its result, while the other actions here
    // fill their slots at once.
    dispatch(branch_action::SetTracking{"dev", "origin/a"});
    ASSERT_TRUE(app->branch_tracking_dialog);
    EXPECT_EQ(app->branch_tracking_dialog->old_upstream, std::optional<std::string>("origin/dev"));
    EXPECT_EQ(app->branch_tracking_dialog->local_tip, work.rev("dev"));
    EXPECT_EQ(app->branch_tracking_dialog->target_tip, work.rev("origin/a"));
    EXPECT_FALSE(app->branch_tracking_dialog->acknowledged);

    // The create and tracking dialogs are still in their slots at this point, so an open dialog of
    // one kind does not stop another kind from opening.
    app->dispatch_branch_action(branch_action::Rename{BranchScope::local("dev")});
    ASSERT_TRUE(app->branch_rename_dialog);
    EXPECT_EQ(app->branch_rename_dialog->new_name, "dev");

    app->dispatch_branch_action(branch_action::Delete{BranchScope::remote("origin/dev")});
    ASSERT_TRUE(app->branch_delete_dialog);
    EXPECT_EQ(app->branch_delete_dialog->target,
              (BranchDeleteTarget{BranchKind::RemoteTracking, "origin/dev", work.rev("origin/dev")}));
    // A new delete dialog starts with nothing agreed to: both flags are off and the typed
    // confirmation is empty.
    EXPECT_FALSE(app->branch_delete_dialog->acknowledged);
    EXPECT_FALSE(app->branch_delete_dialog->force_backup);
    EXPECT_EQ(app->branch_delete_dialog->confirmation, "");
}

TEST_F(BranchLists, DispatcherRefusalsOpenNothingAndSayNothing) {
    // A local branch that shares the upstream's short name: git's own short form of the upstream
    // turns into "remotes/origin/main", the snapshot's does not.
    work.git({"branch", "origin/main", "main"});
    reload();
    // The row "delete of the current upstream" names origin/main, so the snapshot must still spell
    // the upstream that way despite the local branch of the same name.
    ASSERT_EQ(app->snapshot->upstream, std::optional<std::string>("origin/main"));
    // The .git directory is parked here by one row. Its presence after the checks is also the sign
    // that it has to be moved back.
    const fs::path moved = sandbox.root() / "moved-away";

    // setup runs after the reload and just before the dispatch; a null one means the action itself
    // is the reason for the refusal.
    struct Case {
        const char* name;
        BranchAction action;
        std::function<void(VeltoApp&)> setup;
    };
    // A checkout of a vanished branch is not among the rows, because that request sets
    // error_message, while the loop requires it to stay empty.
    const Case cases[] = {
        {"create from a stale name", branch_action::CreateRemote{"origin/gone"}, nullptr},
        {"create while busy", branch_action::CreateRemote{"origin/B"}, [](VeltoApp& a) { a.busy = true; }},
        {"create with its dialog open", branch_action::CreateRemote{"origin/B"},
         [](VeltoApp& a) { a.remote_branch_create_dialog.emplace(RemoteBranchCreateDialog{"x", "origin/a", "t", ""}); }},
        {"create without a repository", branch_action::CreateRemote{"origin/B"}, [](VeltoApp& a) { a.repo_path.clear(); }},
        {"tracking of a stale local", branch_action::SetTracking{"gone", "origin/B"}, nullptr},
        {"tracking to a stale remote", branch_action::SetTracking{"dev", "origin/gone"}, nullptr},
        {"tracking while busy", branch_action::SetTracking{"dev", "origin/B"}, [](VeltoApp& a) { a.busy = true; }},
        {"tracking with its dialog open", branch_action::SetTracking{"dev", "origin/B"},
         [](VeltoApp& a) { a.branch_tracking_dialog.emplace(); }},
        {"tracking when the repository cannot be read", branch_action::SetTracking{"dev", "origin/B"},
         [&](VeltoApp&) { fs::rename(work.path() / ".git", moved); }},
        {"rename of all", branch_action::Rename{BranchScope::all()}, nullptr},
        {"rename of a stale local", branch_action::Rename{BranchScope::local("gone")}, nullptr},
        {"rename of a stale remote", branch_action::Rename{BranchScope::remote("origin/gone")}, nullptr},
        {"rename while busy", branch_action::Rename{BranchScope::local("dev")}, [](VeltoApp& a) { a.busy = true; }},
        {"rename with its dialog open", branch_action::Rename{BranchScope::local("dev")},
         [](VeltoApp& a) { a.branch_rename_dialog.emplace(); }},
        {"delete of all", branch_action::Delete{BranchScope::all()}, nullptr},
        {"delete of the current branch", branch_action::Delete{BranchScope::local("main")}, nullptr},
        {"delete of the current upstream", branch_action::Delete{BranchScope::remote("origin/main")}, nullptr},
        {"delete of a stale remote", branch_action::Delete{BranchScope::remote("origin/gone")}, nullptr},
        {"delete while busy", branch_action::Delete{BranchScope::local("dev")}, [](VeltoApp& a) { a.busy = true; }},
        {"delete with its dialog open", branch_action::Delete{BranchScope::local("dev")},
         [](VeltoApp& a) { a.branch_delete_dialog.emplace(); }},
        {"checkout while busy", branch_action::RequestRemoteCheckout{"origin/B"}, [](VeltoApp& a) { a.busy = true; }},
        {"checkout with its dialog open", branch_action::RequestRemoteCheckout{"origin/B"},
         [](VeltoApp& a) { a.remote_checkout.emplace(); }},
        {"checkout without a snapshot", branch_action::RequestRemoteCheckout{"origin/B"},
         [](VeltoApp& a) { a.snapshot.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reload comes before setup because it replaces the snapshot and draws frames, which
        // would disturb the state that the row prepares.
        reload();
        // This copy keeps the snapshot alive through the row that resets the app's pointer, so it
        // can be put back afterwards.
        const SnapshotPtr before = app->snapshot;
        const std::string path = app->repo_path;
        if (c.setup) c.setup(*app);
        // Whatever the row had put in a slot stays exactly as it was.
        const bool create = app->remote_branch_create_dialog.has_value();
        const bool tracking = app->branch_tracking_dialog.has_value();
        const bool rename = app->branch_rename_dialog.has_value();
        const bool remove = app->branch_delete_dialog.has_value();
        const bool checkout = app->remote_checkout.has_value();
        const std::string status = app->status_text;
        const std::size_t held = threads.size();
        app->dispatch_branch_action(c.action);
        // The upstream is read on a worker; a repository that cannot be read opens nothing then.
        const bool reads = app->pending_tracking_dialog.has_value();
        // Only the row with the unreadable repository passes the immediate checks and starts a
        // read. The string_view makes this a comparison of characters; two const char* would
        // compare addresses.
        EXPECT_EQ(reads, std::string_view(c.name) == "tracking when the repository cannot be read");
        if (reads) {
            // The worker just started is the last thread in the list. Running it delivers the
            // failed read, and the poll then clears the pending entry without opening a dialog.
            threads.run(threads.size() - 1);
            app->poll_tracking_dialog_open();
            EXPECT_FALSE(app->pending_tracking_dialog);
        }
        EXPECT_EQ(app->remote_branch_create_dialog.has_value(), create);
        if (create) {
            // The prepared dialog has source origin/a while the action asks for origin/B, so an
            // unchanged source shows that the open dialog was not replaced.
            EXPECT_EQ(app->remote_branch_create_dialog->source, "origin/a");
        }
        EXPECT_EQ(app->branch_tracking_dialog.has_value(), tracking);
        EXPECT_EQ(app->branch_rename_dialog.has_value(), rename);
        EXPECT_EQ(app->branch_delete_dialog.has_value(), remove);
        EXPECT_EQ(app->remote_checkout.has_value(), checkout);
        EXPECT_FALSE(app->error_message);
        EXPECT_EQ(app->status_text, status);
        // A thread stays counted after it has run, so the row that reads the upstream ends with
        // one more than before and the others with the same number.
        EXPECT_EQ(threads.size(), held + (reads ? 1 : 0));
        // Back to the open repository for the next row.
        if (fs::exists(moved)) fs::rename(moved, work.path() / ".git");
        // Everything a setup may have changed is restored after each row, because a leftover busy
        // flag, empty path or open dialog could make the next row's refusal pass for the wrong
        // reason.
        app->busy = false;
        app->repo_path = path;
        app->snapshot = before;
        app->remote_branch_create_dialog.reset();
        app->branch_tracking_dialog.reset();
        app->branch_rename_dialog.reset();
        app->branch_delete_dialog.reset();
        app->remote_checkout.reset();
    }
}

TEST_F(BranchLists, RemoteCheckoutRequestProposesTheNameAfterTheFirstSlash) {
    up.branch("feature/x");
    work.git({"fetch", "-q", "origin"});
    reload();
    app->request_remote_checkout("origin/feature/x");
    ASSERT_TRUE(app->remote_checkout);
    // The split is at the first slash: "origin/feature/x" gives the remote "origin" and the name
    // "feature/x". Splitting at the last slash would propose just "x".
    EXPECT_EQ(app->remote_checkout->local_name, "feature/x");
    EXPECT_EQ(app->remote_checkout->tip, work.rev("origin/feature/x"));
    EXPECT_FALSE(app->error_message);
}

TEST_F(BranchLists, RemoteCheckoutRequestForAVanishedBranchSaysSo) {
    // A row drawn from the snapshot before a refresh that lost the branch: gone on the server and
    // pruned here, so a background fetch cannot bring it back.
    up.git({"branch", "-D", "a"});
    // Without --prune the clone would keep its origin/a reference after the server lost the
    // branch, and the request would still find it.
    work.git({"fetch", "-q", "--prune", "origin"});
    reload();
    app->request_remote_checkout("origin/a");
    // Unlike the silent refusals of the dispatcher, this request reports why nothing opened.
    EXPECT_FALSE(app->remote_checkout);
    EXPECT_EQ(app->error_message, std::optional<std::string>("所选远程分支已不存在，请刷新仓库。"));
}

}  // namespace
}  // namespace velto::native_branch_tree

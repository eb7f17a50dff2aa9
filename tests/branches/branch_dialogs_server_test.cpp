// The branch dialogs whose jobs reach the server, drawn headless against the loopback HTTPS
// server with the active identity's token: names typed with spaces arrive trimmed, the scope
// follows a rename, and no token reaches an argv or a file (checked by RemoteTest).
#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "branches/branch_ui.h"
#include "branches/branch_ui_fixture.h"
#include "support/remote_harness.h"
#include "util/unicode.h"

namespace velto::native_branch_tree {
namespace {

namespace fs = std::filesystem;
using test::Repo;

class ServerDialogs : public test::RemoteTest {
protected:
    void SetUp() override {
        RemoteTest::SetUp();
        save_identity();
        Repo writer = Repo::clone(bare().string(), sandbox.root() / "writer");
        writer.git({"switch", "-q", "-c", "dev"});
        writer.commit_file("dev.txt", "d\n", "dev work");
        writer.git({"push", "-q", "origin", "dev"});
        work = work_clone("work");
        app = VeltoApp::with_recent({}, AppServices{&clock, threads.spawner(), true});
        ASSERT_TRUE(app->identity_store.active_profile());
        app->load_repo(work.path().string());
        finish_job();
        ASSERT_TRUE(app->snapshot);
        // The monitor fetches as soon as the repository is open, and the server jobs are refused
        // while a fetch of it runs: it ends here, before the first press.
        finish_job();
        ASSERT_FALSE(app->monitor.fetch_running());
    }
    void finish_job() {
        threads.run_all();
        ui.idle(*app);
        ASSERT_FALSE(app->busy);
        ASSERT_FALSE(app->error_message) << *app->error_message;
    }
    fs::path bare() const { return served / kRepoPath; }
    std::string server_tip(const std::string& branch) const {
        return std::string(unicode::trim(test::run_git(bare(), {"for-each-ref", "--format=%(objectname)", "refs/heads/" + branch})));
    }

    ManualClock clock;
    test::HeldThreads threads;
    test::BranchUi ui;
    Repo work{""};
    std::unique_ptr<VeltoApp> app;
};

TEST_F(ServerDialogs, CreateFromARemoteBranchTakesTheTrimmedName) {
    const std::string main_tip = work.rev("origin/main");
    app->dispatch_branch_action(branch_action::CreateRemote{"origin/main"});
    ASSERT_TRUE(app->remote_branch_create_dialog);
    app->remote_branch_create_dialog->new_name = "  topic \t";
    ui.idle(*app);
    EXPECT_TRUE(ui.shown("目标远程：origin"));
    ui.press(*app, "创建远程分支");
    EXPECT_EQ(app->status_text, "正在创建远程分支…");
    finish_job();
    EXPECT_EQ(server_tip("topic"), main_tip);
    EXPECT_TRUE(app->snapshot->remote_branches.contains("origin/topic"));
}

TEST_F(ServerDialogs, ServerRenameTakesTheTrimmedNameAndTheScopeFollows) {
    const std::string dev_tip = work.rev("origin/dev");
    app->select_branch_scope(BranchScope::remote("origin/dev"));
    app->dispatch_branch_action(branch_action::Rename{BranchScope::remote("origin/dev")});
    ASSERT_TRUE(app->branch_rename_dialog);
    EXPECT_EQ(app->branch_rename_dialog->new_name, "dev");
    app->branch_rename_dialog->new_name = " renamed ";
    ui.idle(*app);
    ui.press(*app, "确认重命名远程分支");
    EXPECT_FALSE(app->busy) << "not acknowledged";
    app->branch_rename_dialog->acknowledged = true;
    ui.idle(*app);
    ui.press(*app, "确认重命名远程分支");
    EXPECT_EQ(app->status_text, "正在重命名远程分支…");
    finish_job();
    EXPECT_EQ(server_tip("renamed"), dev_tip);
    EXPECT_EQ(server_tip("dev"), "");
    EXPECT_EQ(app->branch_scope, BranchScope::remote("origin/renamed"));
}

TEST_F(ServerDialogs, ServerDeleteRemovesTheBranchThere) {
    app->dispatch_branch_action(branch_action::Delete{BranchScope::remote("origin/dev")});
    ASSERT_TRUE(app->branch_delete_dialog);
    app->branch_delete_dialog->acknowledged = true;
    ui.idle(*app);
    EXPECT_TRUE(ui.shown("将从服务器删除这个远程分支，影响所有协作者："));
    ui.press(*app, "确认删除分支");
    EXPECT_EQ(app->status_text, "正在删除远程分支…");
    finish_job();
    EXPECT_EQ(server_tip("dev"), "");
    EXPECT_FALSE(app->snapshot->remote_branches.contains("origin/dev"));
}

TEST_F(ServerDialogs, CheckoutFetchesTheNewestCommitUnderTheTrimmedName) {
    app->request_remote_checkout("origin/dev");
    ASSERT_TRUE(app->remote_checkout);
    // The server moved on after the snapshot was read: the new branch starts at its newest commit.
    Repo writer(sandbox.root() / "writer");
    const std::string newer = writer.commit_file("more.txt", "m\n", "more on dev");
    writer.git({"push", "-q", "origin", "dev"});
    app->remote_checkout->local_name = " mine ";
    ui.idle(*app);
    ui.press(*app, "创建并切换本地分支");
    EXPECT_EQ(app->status_text, "正在拉取并检出远程分支…");
    finish_job();
    EXPECT_EQ(app->snapshot->branch, "mine");
    EXPECT_EQ(work.rev("mine"), newer);
    EXPECT_EQ(app->branch_scope, BranchScope::local("mine"));
}

}  // namespace
}  // namespace velto::native_branch_tree

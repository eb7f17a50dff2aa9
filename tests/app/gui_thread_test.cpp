// The window never waits on git: a git run started from the thread that made the application
// state is reported to the listening test, while the same run from any other thread, from a held
// thread body, or after the state is gone is not.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "git/gui_thread_guard.h"

namespace velto {
namespace {

class GuiThreadGuard : public test::AppTest {
protected:
    // Every report from here on lands in `reported` instead of failing the test.
    void listen() {
        runner_testing::on_gui_thread_git([this](const Args& args) { reported.push_back(args.front()); });
    }
    std::vector<std::string> reported;
};

TEST_F(GuiThreadGuard, OnlyRunsFromTheThreadThatOwnsTheStateAreReported) {
    auto repo = test::Repo::init(sandbox.dir("仓库"));
    repo.commit_file("a.txt", "a\n", "first");
    const auto run = [&](const char* what) { return git_text(repo.path(), {what, "HEAD"}); };
    listen();

    EXPECT_TRUE(run("rev-parse").has_value());  // no application state yet
    {
        auto app = make_app();
        auto twin = make_app();
        EXPECT_TRUE(run("show").has_value());
        std::thread other([&] { EXPECT_TRUE(run("log").has_value()); });
        other.join();
        {
            runner_testing::OffGuiThread off_gui;
            EXPECT_TRUE(run("for-each-ref").has_value());
        }
        twin.reset();
        // The one state left still owns the thread.
        EXPECT_TRUE(run("rev-list").has_value());
    }
    EXPECT_TRUE(run("name-rev").has_value());
    EXPECT_EQ(reported, (std::vector<std::string>{"show", "rev-list"}));
}

TEST_F(GuiThreadGuard, ThePushClickRunsNoGitUntilItsWorkerDoes) {
    auto repo = test::Repo::init(sandbox.dir("仓库"));
    repo.commit_file("a.txt", "a\n", "first");
    auto app = make_app();
    app->monitor.auto_fetch = false;
    {
        runner_testing::OffGuiThread off_gui;
        auto snap = read_repo(repo.path().string());
        ASSERT_TRUE(snap.has_value()) << snap.error();
        app->apply_snapshot(*snap, false);
    }
    settle(*app);
    listen();
    const std::size_t held = threads.size();
    app->open_push_dialog();
    EXPECT_TRUE(reported.empty());
    ASSERT_EQ(threads.size(), held + 1);
    EXPECT_EQ(app->status_text, "正在读取待推送提交…");
    EXPECT_FALSE(app->push_dialog.has_value());
    threads.run(held);
    app->update_logic(false);
    EXPECT_TRUE(reported.empty());
    ASSERT_TRUE(app->push_dialog.has_value()) << app->error_message.value_or("");
    EXPECT_NE(app->status_text, "正在读取待推送提交…");
}

}  // namespace
}  // namespace velto

// A window close asked for in the very frame whose click starts destructive work: the work has
// begun when the frame ends, so the close is refused like any later one, and like one asked with
// the title bar's close button while the work's dialog is open.
#include <gtest/gtest.h>

#include "git/gui_thread_guard.h"

#include <functional>
#include <string>

#include "app/shell_fixture.h"
#include "support/repo_builder.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using native_branch_tree::BranchKind;

class CloseRefusal : public test::ShellTest {
protected:
    // The frame as the window runs it, with the close asked for.
    FrameRequests frame_with_close(VeltoApp& app, ImVec2 p, bool down) {
        FrameRequests requests;
        forget();
        gui.frame(p, down, [&] { requests = app.update(host, true); });
        return requests;
    }
};

TEST_F(CloseRefusal, AStartInTheFrameOfTheCloseHoldsTheWindow) {
    struct Case {
        const char* name;
        // Opens the dialog, at the step whose button starts the work; `spare` is a second recent
        // repository, not open.
        std::function<void(VeltoApp&, const test::Repo& open, const test::Repo& spare)> open;
        const char* button;
        std::function<bool(const VeltoApp&)> started;
        bool refused;
        const char* status;
    };
    constexpr const char* kLocalWork = "正在删除或回退本地仓库，请等待操作结果后再关闭程序。";
    constexpr const char* kServerWork = "正在推送或修改分支，请等待操作结果后再关闭程序。";
    auto job_runs = [](const VeltoApp& app) { return app.busy && app.job_receiver.has_value(); };
    const Case cases[] = {
        {"folder deletion",
         [this](VeltoApp& app, const test::Repo&, const test::Repo& spare) {
             app.begin_delete_recent_repo(fs::canonical(spare.path()).string());
             threads.run_all();
             app.update_logic(false);
             ASSERT_TRUE(app.delete_dialog);
             auto* c = std::get_if<native_repo_delete::DeleteDialog::Confirm>(&app.delete_dialog->stage);
             ASSERT_NE(c, nullptr);
             c->path_checked = true;
             c->advance();
             c->impact_checked = true;
             c->advance();
             c->typed_path = c->plan.canonical_path;
         },
         "确认永久删除整个文件夹",
         [](const VeltoApp& app) {
             return app.delete_dialog && app.delete_dialog->state() == native_repo_delete::DeleteDialog::State::Deleting;
         },
         true, kLocalWork},
        {"branch deletion on the server",
         [](VeltoApp& app, const test::Repo& repo, const test::Repo&) {
             app.branch_delete_dialog = native_branch_tree::BranchDeleteDialog{
                 app.repo_path, {BranchKind::RemoteTracking, "origin/feature", repo.head()}, "", true, false};
         },
         "确认删除分支", job_runs, true, kServerWork},
        {"push to the ticked branches",
         [](VeltoApp& app, const test::Repo&, const test::Repo&) {
             auto dialog = [&] {
                 runner_testing::OffGuiThread off;  // the test's own read, as the dialog's worker does it
                 return native_selective_push::PushDialog::load(*app.snapshot);
             }();
             ASSERT_TRUE(dialog.has_value()) << dialog.error();
             ASSERT_EQ(dialog->targets.size(), 1u);
             dialog->targets[0].selected = true;
             dialog->confirm_targets = true;
             app.push_dialog = std::move(*dialog);
         },
         "确认推送", job_runs, true, kServerWork},
        // A local branch made from the page is no destructive work: the program may end.
        {"a new local branch",
         [](VeltoApp& app, const test::Repo&, const test::Repo&) {
             app.page = Page::Branches;
             app.new_branch_name = "topic";
         },
         "创建并切换", job_runs, false, nullptr},
    };
    const native_chrome::Rect close_rect =
        native_chrome::title_bar_layout({{0, 0}, {1440, native_chrome::TITLE_BAR_HEIGHT}}, false).buttons.close;
    const ImVec2 close_button((close_rect.min.x + close_rect.max.x) / 2, (close_rect.min.y + close_rect.max.y) / 2);
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = sandbox.dir("case-" + std::to_string(round++));
        auto repo = test::Repo::init(base / "open");
        repo.commit_file("a.txt", "a\n", "first");
        repo.git({"update-ref", "refs/remotes/origin/feature", "HEAD"});
        repo.add_remote("origin", "https://127.0.0.1:9/none.git");
        auto spare = test::Repo::init(base / "spare");
        spare.commit_file("a.txt", "a\n", "first");
        const std::string root = fs::canonical(repo.path()).string();
        auto app = make_app({root, fs::canonical(spare.path()).string()});
        app->monitor.auto_fetch = false;
        app->load_repo(root);
        settle(*app);
        ASSERT_EQ(app->repo_path, root);
        // The recent list's counters and checks end first: a folder in use keeps the red button off.
        for (int i = 0; i < 3; ++i) {
            frame(*app);
            settle(*app);
        }
        c.open(*app, repo, spare);
        frame(*app);
        frame(*app);
        frame(*app);

        const ImVec2 button = last_at(c.button);
        frame(*app, button, false);
        frame(*app, button, true);
        const FrameRequests requests = frame_with_close(*app, button, false);
        EXPECT_TRUE(c.started(*app));
        EXPECT_EQ(requests.cancel_close, c.refused);
        if (c.status) {
            EXPECT_EQ(app->status_text, c.status);
        }
        // The next close asked for while the work runs is refused as well.
        if (c.refused) {
            EXPECT_TRUE(app->update_logic(true).cancel_close);
        }
        // The title bar's close answers over any dialog and asks for the close the window
        // manager's would, which meets the same refusal.
        app->status_text.clear();
        const int closes = host.closes;
        click(*app, close_button);
        EXPECT_EQ(host.closes, closes + 1);
        EXPECT_EQ(frame_with_close(*app, ImVec2(-1, -1), false).cancel_close, c.refused);
        if (c.refused) {
            EXPECT_EQ(app->status_text, c.status);
        }
    }
}

}  // namespace
}  // namespace velto

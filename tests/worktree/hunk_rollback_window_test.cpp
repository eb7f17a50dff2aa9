// The hunk roll-back confirmation in the real window on a private X server, with a screenshot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/velto_app.h"
#include "git/gui_thread_guard.h"
#include "app/window_main.h"
#include "support/chrome_harness.h"
#include "support/process.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "worktree/hunk_rollback.h"
#include "worktree/worktree_fixture.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using native_hunk_rollback::Pending;
using native_hunk_rollback::Source;

class RollbackScreenshot : public test::SandboxTest {};

TEST_F(RollbackScreenshot, ConfirmationOfOneHunkOfAChineseFile) {
    if (std::system("command -v Xvfb >/dev/null 2>&1 && command -v import >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "Xvfb or import missing";
    }
    test::Repo repo = test::Repo::init(sandbox.dir("app"));
    const std::string path = "文档/说明 文件.txt";
    repo.commit_file(path, test::numbered(), "first");
    repo.write(path, test::numbered("\n", {{2, "第二行改过了"}, {18, "LINE 18"}}));
    // Kept in the build folder, outside the sandbox's temporary folder, for a developer to look at.
    const std::string shot = (std::filesystem::path(VELTO_EXECUTABLE).parent_path() / "velto-hunk-rollback-dialog.png").string();
    std::filesystem::remove(shot);

    test::PrivateDisplay display(false);
    bool taken = false;
    WindowHooks hooks;
    hooks.after_frame = [&](VeltoApp& app, const fonts::FontSet&, const ShownFrame& f) {
        if (f.index == 0) {
            auto snap = [&] {
                runner_testing::OffGuiThread off_gui;  // the test's own read, as a load job makes it
                return read_repo(repo.path().string());
            }();
            EXPECT_TRUE(snap.has_value());
            app.apply_snapshot(*snap, false);
            app.page = Page::Files;
            const Source source{Source::Worktree{path}};
            auto diff = [&] {
                runner_testing::OffGuiThread off_gui;  // the test's own read of the diff
                return source.current_diff(repo.path());
            }();
            EXPECT_TRUE(diff.has_value());
            auto pending = Pending::one(source, *diff, 0, **snap);
            EXPECT_TRUE(pending.has_value()) << pending.error();
            app.hunk_rollback = *pending;
        }
        if (f.index == 10) {
            EXPECT_TRUE(app.hunk_rollback.has_value());
            test::ProcessOptions options;
            options.timeout = 60s;
            taken = test::run_process({"import", "-window", "root", shot}, options).exit_code == 0;
            return false;
        }
        return true;
    };
    EXPECT_EQ(run_window(hooks), 0);
    EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace velto

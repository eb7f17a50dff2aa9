// The program's window on screens of several sizes and scales (a private Xvfb with a window
// manager each): the whole window, its caption buttons and its status line lie on the screen, and
// a picture of every page and of the dialogs goes to the build folder for each screen.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ui/fonts.h"
#include "app/chrome.h"
#include "app/velto_app.h"
#include "app/window_main.h"
#include "support/chrome_harness.h"
#include "support/program_window_harness.h"
#include "support/window_waits.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "support/screen_picture.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

struct Screen {
    const char* name;  // also the pictures' name part
    int width;
    int height;
    int dpi;
    bool dialogs;  // pictures of the dialogs too
};

// One thing to show, done on the GUI thread before its picture.
struct Step {
    const char* name;
    std::function<void(VeltoApp&)> show;
};

struct Seen {
    ShownWindow window;
    std::atomic<int> swaps{0};  // frames put on screen so far
    // Frames in a row, since the step was shown, that put nothing on screen with no work under way.
    std::atomic<int> quiet{0};
    std::atomic<float> scale{1.0f};
    std::atomic<bool> loaded{false};
    std::atomic<int> wanted_step{-1};
    std::atomic<int> shown_step{-1};
    std::mutex mutex;
    std::optional<ImVec2> status_at;  // window points of the status line's text
};

// Work whose answer changes what a page or a dialog shows: a job, a dialog's or the history's
// reads, the recent list's checks and counts. The automatic refresh's own reads are not among it:
// they come every second and change nothing here.
bool work_under_way(const VeltoApp& app) {
    return app.busy || app.loading_repo || app.push_load || app.push_strategy || app.diff_receiver ||
           app.commit_detail_receiver || app.history_model_slot.receiver || app.recent_check_receiver ||
           !app.behind_workers.empty() || !app.dirty_workers.empty();
}

// Waits until the screen holds the step as the window draws it now. The window puts a frame on
// screen only when it differs from the one shown, so two frames in a row that put nothing there,
// with no work under way, mean the page is drawn whole at its size (a toolkit window placed a frame
// late, glyphs new to the atlas and the work's answer have all gone out). The screen is then read
// twice with a frame between and no frame put out meanwhile, in case the X server had not painted
// the last one yet. False when that never holds within the limit.
bool step_on_screen(const std::string& display, int width, int height, Seen& seen) {
    const auto end = std::chrono::steady_clock::now() + kWindowWait;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    };
    while (left() > std::chrono::milliseconds(0)) {
        if (!wait_until([&] { return seen.quiet >= 2; }, left())) return false;
        const int swaps = seen.swaps, frames = seen.window.frames;
        const std::optional<std::uint64_t> before = screen_hash(display, 0, 0, width, height);
        if (!wait_until([&] { return seen.window.frames > frames; }, left())) return false;
        const std::optional<std::uint64_t> after = screen_hash(display, 0, 0, width, height);
        if (before && after && *before == *after && seen.swaps == swaps && seen.quiet >= 2) return true;
    }
    return false;
}

class ScreensTest : public SandboxTest {};

TEST_F(ScreensTest, TheWindowFitsEveryScreenAndEveryPageIsDrawnAtItsSize) {
    if (!commands_present({"Xvfb", "openbox"})) GTEST_SKIP() << "Xvfb or openbox missing";
    Repo repo = Repo::init(sandbox.dir("示例仓库"));
    for (int i = 0; i < 12; ++i) {
        repo.commit_file("文档/第" + std::to_string(i) + "章.md", "第一版\n", "修订：第 " + std::to_string(i) + " 章的说明");
    }
    for (int i = 0; i < 6; ++i) repo.write("文档/第" + std::to_string(i) + "章.md", "第二版\n");
    repo.git({"add", "文档/第0章.md", "文档/第1章.md", "文档/第2章.md"});
    const std::string root = fs::canonical(repo.path()).string();
    const fs::path folder = fs::path(VELTO_EXECUTABLE).parent_path();

    const Screen screens[] = {
        {"1050x680-96dpi", 1050, 680, 96, true},
        {"1600x1000-96dpi", 1600, 1000, 96, false},
        {"1600x1000-144dpi", 1600, 1000, 144, false},
        {"1600x1000-192dpi", 1600, 1000, 192, true},
        {"1366x768-120dpi", 1366, 768, 120, false},
    };
    const std::vector<Step> pages = {
        {"history", [](VeltoApp& app) { app.page = Page::History; }},
        {"files", [](VeltoApp& app) { app.page = Page::Files; }},
        {"branches", [](VeltoApp& app) { app.page = Page::Branches; }},
        {"settings", [](VeltoApp& app) { app.page = Page::Settings; }},
        {"about", [](VeltoApp& app) { app.page = Page::About; }},
    };
    const std::vector<Step> dialogs = {
        {"commit-dialog",
         [](VeltoApp& app) {
             app.page = Page::History;
             app.commit_dialog_open = true;
         }},
        {"push-dialog",
         [](VeltoApp& app) {
             app.commit_dialog_open = false;
             app.open_push_dialog();
         }},
        {"error-dialog",
         [](VeltoApp& app) {
             app.push_dialog.reset();
             app.report_error("Git 命令失败：fatal: unable to access 'https://example.com/示例仓库.git/': Could not resolve host");
         }},
    };

    for (const Screen& screen : screens) {
        SCOPED_TRACE(screen.name);
        PrivateDisplay display(true, DisplayOptions{screen.width, screen.height, screen.dpi});
        std::vector<Step> steps = pages;
        if (screen.dialogs) steps.insert(steps.end(), dialogs.begin(), dialogs.end());
        Seen seen;
        fonts::set_text_observer([&](std::string_view text, ImVec2 pos) {
            if (text != "仓库状态已更新") return;
            std::lock_guard lock(seen.mutex);
            seen.status_at = pos;
        });
        std::vector<std::string> unsaved, unsettled;
        auto script = [&] {
            if (wait_until([&] { return seen.loaded.load(); }, kWindowWait)) {
                for (std::size_t i = 0; i < steps.size(); ++i) {
                    seen.wanted_step = static_cast<int>(i);
                    wait_until([&] { return seen.shown_step == static_cast<int>(i); }, kWindowWait);
                    if (!step_on_screen(display.name(), screen.width, screen.height, seen)) unsettled.push_back(steps[i].name);
                    const fs::path shot = folder / (std::string("velto-screen-") + screen.name + "-" + steps[i].name + ".png");
                    if (!save_screen_picture(display.name(), 0, 0, screen.width, screen.height, shot)) {
                        unsaved.push_back(shot.string());
                    }
                }
            }
        };
        WindowHooks hooks;
        hooks.after_frame = [&](VeltoApp& app, const fonts::FontSet&, const ShownFrame& frame) {
            if (frame.index == 0) {
                app.monitor.auto_fetch = false;
                app.load_repo(root);
            }
            seen.scale = frame.scale;
            seen.loaded = app.snapshot && app.snapshot->root == root && !app.busy;
            seen.quiet = frame.drawn && !frame.presented && !work_under_way(app) ? seen.quiet + 1 : 0;
            seen.swaps = frame.swaps;
            const int wanted = seen.wanted_step;
            if (wanted >= 0 && wanted != seen.shown_step) {
                steps[static_cast<std::size_t>(wanted)].show(app);
                seen.quiet = 0;
                seen.shown_step = wanted;
            }
            note_frame(seen.window, frame);
            return true;
        };
        const int code = run_window_beside(hooks, script);

        EXPECT_EQ(code, 0);
        ASSERT_TRUE(seen.loaded);
        EXPECT_TRUE(unsaved.empty()) << unsaved.front();
        EXPECT_TRUE(unsettled.empty()) << unsettled.front() << " never came to rest on screen";
        const float s = seen.scale;
        EXPECT_FLOAT_EQ(s, screen.dpi / 96.0f);
        // The whole window on the screen.
        EXPECT_GE(seen.window.x, 0);
        EXPECT_GE(seen.window.y, 0);
        EXPECT_LE(seen.window.x + seen.window.width, screen.width);
        EXPECT_LE(seen.window.y + seen.window.height, screen.height);
        // The Part's size in points while it fits; else as large as the screen.
        EXPECT_EQ(seen.window.width, std::min(static_cast<int>(std::lround(1440 * s)), screen.width));
        EXPECT_EQ(seen.window.height, std::min(static_cast<int>(std::lround(900 * s)), screen.height));
        // The caption buttons, in window points, then in screen pixels.
        const native_chrome::TitleBarLayout bar = native_chrome::title_bar_layout(
            native_chrome::Rect{{0, 0}, {seen.window.width / s, native_chrome::TITLE_BAR_HEIGHT}}, false);
        for (const native_chrome::Rect& button : {bar.buttons.minimize, bar.buttons.maximize, bar.buttons.close}) {
            EXPECT_GE(seen.window.x + button.min.x * s, 0.0f);
            EXPECT_LE(seen.window.x + button.max.x * s, static_cast<float>(screen.width));
            EXPECT_GE(seen.window.y + button.min.y * s, 0.0f);
        }
        // The status line's text, whole.
        std::lock_guard lock(seen.mutex);
        ASSERT_TRUE(seen.status_at) << "the status line was never drawn";
        EXPECT_LE(seen.window.y + (seen.status_at->y + fonts::text_size(fonts::TextStyle::Body) + 2) * s,
                  static_cast<float>(screen.height));
        EXPECT_GE(seen.window.x + seen.status_at->x * s, 0.0f);
    }
}

}  // namespace
}  // namespace velto::test

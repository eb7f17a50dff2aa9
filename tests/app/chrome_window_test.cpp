// The chrome on a real window under a private X server, once without a window manager (the
// fallback moves and resizes) and once with openbox (the window manager does), driven by xdotool.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/chrome_harness.h"
#include "support/process.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return ready();
}

bool tools_present() {
    for (const char* tool : {"Xvfb", "xdotool", "openbox", "import"}) {
        if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) return false;
    }
    return true;
}

std::string point(int x, int y) { return std::to_string(x) + " " + std::to_string(y); }

// One xdotool step, then a pause and a wait until the window has drawn a few frames: the GUI reads input once
// per frame, and on a loaded machine a fixed pause can end before the frame that sees the step.
void step(const ChromeWindowState& s, const std::string& command) {
    const int seen = s.frames;
    // The pause also gives a window manager time to take the pointer over after a move request.
    xdotool(command + " sleep 0.15");
    wait_for([&] { return s.frames >= seen + 3; });
}

// Presses at `from`, moves past the drag threshold, then to `to`, and releases, each step in a
// frame of its own.
void drag(const ChromeWindowState& s, int x0, int y0, int x1, int y1) {
    step(s, "mousemove " + point(x0, y0));
    step(s, "mousedown 1");
    step(s, "mousemove " + point(x0 + (x1 > x0 ? 20 : x1 < x0 ? -20 : 0), y0 + (y1 > y0 ? 10 : y1 < y0 ? -10 : 0)));
    step(s, "mousemove " + point(x1, y1));
    step(s, "mouseup 1");
}

void click_at(int x, int y, int repeat = 1) {
    xdotool("mousemove " + point(x, y) + " sleep 0.15 click --repeat " + std::to_string(repeat) + " --delay 80 1 sleep 0.2");
}

struct Geometry {
    int x, y, w, h;
};
Geometry geometry(const ChromeWindowState& s) { return {s.x, s.y, s.width, s.height}; }

void exercise(bool window_manager) {
    if (!tools_present()) GTEST_SKIP() << "Xvfb, xdotool, openbox or import missing";
    PrivateDisplay display(window_manager);
    run_chrome_window([&](ChromeWindowState& s) {
        ASSERT_TRUE(wait_for([&] { return s.frames > 5 && s.focused && s.x == 100 && s.width == 1200; }))
            << "window at " << s.x << "," << s.y << " " << s.width << "x" << s.height << " focused " << s.focused;

        // Title bar drag moves the window.
        drag(s, 500, 120, 600, 160);
        ASSERT_TRUE(wait_for([&] { return s.x != 100; }));
        std::this_thread::sleep_for(200ms);
        if (window_manager) {
            EXPECT_GT(s.x, 100 + 50);  // the window manager follows the pointer from where it took over
            EXPECT_GT(s.y, 100 + 20);
        } else {
            EXPECT_EQ(s.x, 200);
            EXPECT_EQ(s.y, 140);
        }
        EXPECT_EQ(s.width, 1200);
        const Geometry moved = geometry(s);

        // West edge by +500 stops at the minimum width; the right edge stays.
        drag(s, moved.x + 2, moved.y + 400, moved.x + 502, moved.y + 400);
        ASSERT_TRUE(wait_for([&] { return s.width != 1200; }));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(s.width, 1050);
        EXPECT_EQ(s.x, moved.x + 150);
        EXPECT_EQ(s.height, 800);

        // South-east corner grows both ways.
        const Geometry narrow = geometry(s);
        drag(s, narrow.x + narrow.w - 3, narrow.y + narrow.h - 3, narrow.x + narrow.w + 147, narrow.y + narrow.h + 57);
        ASSERT_TRUE(wait_for([&] { return s.height != 800; }));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(s.width, 1200);
        EXPECT_EQ(s.height, 860);
        EXPECT_EQ(s.x, narrow.x);

        // Never below the minimum from the north-west corner either.
        const Geometry big = geometry(s);
        drag(s, big.x + 3, big.y + 3, big.x + 603, big.y + 503);
        ASSERT_TRUE(wait_for([&] { return s.height != 860; }));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(s.width, 1050);
        EXPECT_EQ(s.height, 680);
        EXPECT_EQ(s.x + s.width, big.x + big.w);
        EXPECT_EQ(s.y + s.height, big.y + big.h);
        const Geometry normal = geometry(s);

        // The window manager carried out every drag; without one the chrome did.
        if (window_manager) {
            EXPECT_EQ(s.fallback_commands, 0);
        } else {
            EXPECT_EQ(s.fallback_commands, 1 + 2 + 1 + 2);
        }

        // Double-click maximises and restores. On a loaded machine the window may draw too few
        // frames between the two clicks for them to count as a double-click, so the gesture is
        // repeated (never more than three times); a single click never maximises.
        auto double_click_until = [&](int x, int y, const std::function<bool()>& done) {
            for (int attempt = 0; attempt < 3; ++attempt) {
                // Each click in a frame of its own, the second well inside the double-click time.
                step(s, "mousemove " + point(x, y));
                const int seen = s.frames;
                xdotool("click 1");
                wait_for([&] { return s.frames > seen; }, 150ms);
                xdotool("click 1");
                if (wait_for(done)) return true;
            }
            return false;
        };
        ASSERT_TRUE(double_click_until(normal.x + 400, normal.y + 20, [&] { return s.maximized && s.width == 1600; }));
        EXPECT_EQ(s.height, 1000);
        ASSERT_TRUE(double_click_until(400, 20, [&] { return !s.maximized && s.width == normal.w; }));
        EXPECT_EQ(s.x, normal.x);
        EXPECT_EQ(s.height, normal.h);

        // The maximise button, then the restore button at the maximised window's top edge.
        const int right = normal.x + normal.w;
        click_at(right - 11 - 92 + 23, normal.y + 20);
        ASSERT_TRUE(wait_for([&] { return s.maximized && s.width == 1600; }));
        const std::string shot = std::filesystem::current_path() /
                                 (window_manager ? "chrome-window-openbox.png" : "chrome-window-bare.png");
        click_at(1600 - 92 + 23, 2);
        ASSERT_TRUE(wait_for([&] { return !s.maximized && s.width == normal.w; }));

        if (window_manager) {
            click_at(right - 11 - 138 + 23, normal.y + 20);
            EXPECT_TRUE(wait_for([&] { return s.iconified.load(); }));
            s.restore_request = true;
            EXPECT_TRUE(wait_for([&] { return !s.iconified && s.focused; }));
        }

        // Screenshot with the pointer on the maximise button, then the close button asks the shell.
        xdotool("mousemove " + point(right - 11 - 92 + 23, normal.y + 20) + " sleep 0.3");
        ProcessOptions options;
        options.timeout = 10s;
        EXPECT_EQ(run_process({"import", "-window", "root", shot}, options).exit_code, 0);
        EXPECT_EQ(s.close_requests, 0);
        click_at(right - 11 - 23, normal.y + 20);
        EXPECT_TRUE(wait_for([&] { return s.close_requests == 1; }));
    });
}

TEST(ChromeWindow, FallbackMovesResizesAndMaximisesWithoutWindowManager) { exercise(false); }

TEST(ChromeWindow, WindowManagerMovesAndResizesUnderOpenbox) { exercise(true); }

}  // namespace
}  // namespace velto::test

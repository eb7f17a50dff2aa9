// The chrome on a real window under a private X server, once without a window manager (the
// fallback moves and resizes) and once with openbox (the window manager does), driven by xdotool.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>

#include "support/chrome_harness.h"
#include "support/process.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

// Only a fault waits this long: a loaded machine draws frames late, never not at all.
constexpr std::chrono::milliseconds kLimit = 60s;

bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit = kLimit) {
    return wait_until(ready, limit);
}

bool tools_present() { return commands_present({"Xvfb", "xdotool", "openbox", "import"}); }

std::string point(int x, int y) { return std::to_string(x) + " " + std::to_string(y); }

// One xdotool step, then a wait for the window's answer to it: a frame begun after the step
// in which `seen` holds. The window reads its input once per frame; a pause of fixed length ends
// before that frame on a loaded machine.
bool step(const ChromeWindowState& s, const std::string& command, const std::function<bool()>& seen) {
    const int before = s.frames;
    xdotool(command);
    return wait_for([&] { return s.frames > before + 1 && seen(); });
}

// Where the window read the pointer, in screen coordinates.
bool pointer_seen_at(const ChromeWindowState& s, int x, int y) {
    return std::lround(s.x + s.pointer_x) == x && std::lround(s.y + s.pointer_y) == y;
}

bool move_to(const ChromeWindowState& s, int x, int y) {
    return step(s, "mousemove " + point(x, y), [&] { return pointer_seen_at(s, x, y); });
}
bool press(const ChromeWindowState& s) { return step(s, "mousedown 1", [&] { return s.pointer_down.load(); }); }
bool release(const ChromeWindowState& s) { return step(s, "mouseup 1", [&] { return !s.pointer_down; }); }

// Presses at `from`, moves past the drag threshold, waits until the chrome has handed the drag on
// (and, under a window manager, until that took the pointer), moves to `to` and releases. Under a
// window manager the release waits until it gave the pointer back, so the next press is the
// window's again.
void drag(const ChromeWindowState& s, bool window_manager, int x0, int y0, int x1, int y1) {
    ASSERT_TRUE(move_to(s, x0, y0)) << "the window read the pointer at " << s.x + s.pointer_x << ","
                                    << s.y + s.pointer_y << ", not at " << x0 << "," << y0;
    if (window_manager) {
        ASSERT_TRUE(wait_for([&] { return s.pointer_inside.load(); })) << "the pointer is not the window's";
    }
    // An edge asks for its resize at the press, the title bar for its move past the threshold.
    const int requests = s.drag_requests;
    ASSERT_TRUE(press(s));
    const int dx = x1 > x0 ? 20 : x1 < x0 ? -20 : 0, dy = y1 > y0 ? 10 : y1 < y0 ? -10 : 0;
    ASSERT_TRUE(step(s, "mousemove " + point(x0 + dx, y0 + dy), [&] { return s.drag_requests > requests; }))
        << "the chrome asked for no move or resize";
    if (window_manager) {
        ASSERT_TRUE(wait_for([&] { return !s.pointer_inside; })) << "the window manager took no pointer";
    }
    ASSERT_TRUE(step(s, "mousemove " + point(x1, y1), [&] { return pointer_seen_at(s, x1, y1); }));
    ASSERT_TRUE(step(s, "mouseup 1", [&] { return !s.pointer_down && (!window_manager || s.pointer_inside); }))
        << "the pointer was not given back";
}

// A press and a release, each seen by a frame of its own.
bool click_at(const ChromeWindowState& s, int x, int y) { return move_to(s, x, y) && press(s) && release(s); }

struct Geometry {
    int x, y, w, h;
};
Geometry geometry(const ChromeWindowState& s) { return {s.x, s.y, s.width, s.height}; }
bool geometry_is(const ChromeWindowState& s, Geometry g) {
    return s.x == g.x && s.y == g.y && s.width == g.w && s.height == g.h;
}

void exercise(bool window_manager) {
    if (!tools_present()) GTEST_SKIP() << "Xvfb, xdotool, openbox or import missing";
    PrivateDisplay display(window_manager);
    run_chrome_window([&](ChromeWindowState& s) {
        ASSERT_TRUE(wait_for([&] { return s.frames > 5 && s.focused && s.x == 100 && s.width == 1200; }))
            << "window at " << s.x << "," << s.y << " " << s.width << "x" << s.height << " focused " << s.focused;

        // Title bar drag moves the window.
        ASSERT_NO_FATAL_FAILURE(drag(s, window_manager, 500, 120, 600, 160));
        if (window_manager) {
            // The window manager follows the pointer from where it took over.
            EXPECT_TRUE(wait_for([&] { return s.x > 100 + 50 && s.y > 100 + 20; }))
                << "at " << s.x << "," << s.y;
        } else {
            EXPECT_TRUE(wait_for([&] { return s.x == 200 && s.y == 140; })) << "at " << s.x << "," << s.y;
        }
        EXPECT_EQ(s.width, 1200);
        const Geometry moved = geometry(s);

        // West edge by +500 stops at the minimum width; the right edge stays.
        ASSERT_NO_FATAL_FAILURE(drag(s, window_manager, moved.x + 2, moved.y + 400, moved.x + 502, moved.y + 400));
        EXPECT_TRUE(wait_for([&] { return geometry_is(s, {moved.x + 150, moved.y, 1050, 800}); }))
            << s.x << "," << s.y << " " << s.width << "x" << s.height;

        // South-east corner grows both ways.
        const Geometry narrow = geometry(s);
        ASSERT_NO_FATAL_FAILURE(drag(s, window_manager, narrow.x + narrow.w - 3, narrow.y + narrow.h - 3, narrow.x + narrow.w + 147,
             narrow.y + narrow.h + 57));
        EXPECT_TRUE(wait_for([&] { return geometry_is(s, {narrow.x, narrow.y, 1200, 860}); }))
            << s.x << "," << s.y << " " << s.width << "x" << s.height;

        // Never below the minimum from the north-west corner either.
        const Geometry big = geometry(s);
        ASSERT_NO_FATAL_FAILURE(drag(s, window_manager, big.x + 3, big.y + 3, big.x + 603, big.y + 503));
        EXPECT_TRUE(wait_for([&] {
            return geometry_is(s, {big.x + big.w - 1050, big.y + big.h - 680, 1050, 680});
        })) << s.x << "," << s.y << " " << s.width << "x" << s.height;
        const Geometry normal = geometry(s);

        // The window manager carried out every drag; without one the chrome did.
        if (window_manager) {
            EXPECT_EQ(s.fallback_commands, 0);
        } else {
            EXPECT_EQ(s.fallback_commands, 1 + 2 + 1 + 2);
        }

        // Double-click maximises and restores. Each click goes as one gesture (press and release
        // together) and the next follows as soon as frames saw its press and its release, so that
        // two presses land in frames as close as the machine draws them. On a loaded machine a slow frame can still
        // part two presses past the double-click time: the clicks go on until the window asks to
        // maximise (a single click never does).
        auto double_click_until = [&](int x, int y, const std::function<bool()>& done) {
            if (!move_to(s, x, y)) return false;
            const int asked = s.maximize_requests;
            // Frames come slower and faster by turns under load; only a fault clicks for two minutes.
            const auto end = std::chrono::steady_clock::now() + 2 * kLimit;
            while (s.maximize_requests == asked && std::chrono::steady_clock::now() < end) {
                const int pressed = s.presses;
                xdotool("click 1");
                // A press the toolkit saw, then a frame with the button up: a press that came while
                // the last one still showed as held would only prolong it.
                if (!wait_for([&] { return s.presses > pressed; }) || !wait_for([&] { return !s.pointer_down; })) return false;
            }
            return s.maximize_requests == asked + 1 && wait_for(done);
        };
        ASSERT_TRUE(double_click_until(normal.x + 400, normal.y + 20, [&] { return s.maximized && s.width == 1600; }))
            << "maximise requests " << s.maximize_requests << ", presses seen " << s.presses << ", frames " << s.frames
            << ", width " << s.width << ", maximised " << s.maximized;
        EXPECT_TRUE(wait_for([&] { return s.height == 1000; }));
        ASSERT_TRUE(double_click_until(400, 20, [&] { return !s.maximized && s.width == normal.w; }))
            << "maximise requests " << s.maximize_requests << ", presses seen " << s.presses << ", frames " << s.frames
            << ", width " << s.width << ", maximised " << s.maximized;
        EXPECT_TRUE(wait_for([&] { return geometry_is(s, normal); }))
            << s.x << "," << s.y << " " << s.width << "x" << s.height;

        // The maximise button, then the restore button at the maximised window's top edge.
        const int right = normal.x + normal.w;
        ASSERT_TRUE(click_at(s, right - 11 - 92 + 23, normal.y + 20));
        ASSERT_TRUE(wait_for([&] { return s.maximized && s.width == 1600; }));
        const std::string shot = std::filesystem::current_path() /
                                 (window_manager ? "chrome-window-openbox.png" : "chrome-window-bare.png");
        ASSERT_TRUE(click_at(s, 1600 - 92 + 23, 2));
        ASSERT_TRUE(wait_for([&] { return !s.maximized && s.width == normal.w; }));

        if (window_manager) {
            ASSERT_TRUE(click_at(s, right - 11 - 138 + 23, normal.y + 20));
            EXPECT_TRUE(wait_for([&] { return s.iconified.load(); }));
            s.restore_request = true;
            EXPECT_TRUE(wait_for([&] { return !s.iconified && s.focused; }));
        }

        // Screenshot with the pointer on the maximise button once the window has drawn a few frames
        // since it saw the pointer there, then the close button asks the shell.
        ASSERT_TRUE(move_to(s, right - 11 - 92 + 23, normal.y + 20));
        const int hovered = s.frames;
        wait_for([&] { return s.frames > hovered + 10; });
        ProcessOptions options;
        options.timeout = 60s;
        EXPECT_EQ(run_process({"import", "-window", "root", shot}, options).exit_code, 0);
        EXPECT_EQ(s.close_requests, 0);
        ASSERT_TRUE(click_at(s, right - 11 - 23, normal.y + 20));
        EXPECT_TRUE(wait_for([&] { return s.close_requests == 1; }));
    });
}

TEST(ChromeWindow, FallbackMovesResizesAndMaximisesWithoutWindowManager) { exercise(false); }

TEST(ChromeWindow, WindowManagerMovesAndResizesUnderOpenbox) { exercise(true); }

}  // namespace
}  // namespace velto::test

// The chrome on a real window under a private X server, once without a window manager (the
// fallback moves and resizes) and once with openbox (the window manager does), driven by xdotool;
// each again with a dialog of the modal layer open over the page.
// Every step waits for the window's or the window manager's answer before the next one.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "support/chrome_harness.h"
#include "support/process.h"
#include "support/window_waits.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

bool tools_present() { return commands_present({"Xvfb", "xdotool", "openbox", "import"}); }

struct Geometry {
    int x, y, w, h;
    bool operator==(const Geometry&) const = default;
};
Geometry geometry(const ChromeWindowState& s) { return {s.x, s.y, s.width, s.height}; }

// The geometry once it has stayed the same over several frames: a window manager carries out a
// move or resize in several steps.
Geometry settled_geometry(const ChromeWindowState& s) {
    Geometry last = geometry(s);
    int same_since = s.frames;
    wait_until(
        [&] {
            const Geometry now = geometry(s);
            if (!(now == last)) {
                last = now;
                same_since = s.frames;
                return false;
            }
            return s.frames >= same_since + 5;
        },
        kWindowWait);
    return last;
}

// Whether the window's last frame read the pointer at the screen point `p`.
bool window_reads(const ChromeWindowState& s, ScreenPoint p) {
    return std::abs(s.pointer_x - static_cast<float>(p.x - s.x)) < 0.5f &&
           std::abs(s.pointer_y - static_cast<float>(p.y - s.y)) < 0.5f;
}

// Presses at `from`, moves past the drag threshold, then to `to`, and releases. Each step waits
// for what the next one needs: the window read the pointer, saw the press, sent its drag or
// resize request; a window manager took the pointer over, followed it, and gave it back.
void drag(const ChromeWindowState& s, bool window_manager, ScreenPoint from, ScreenPoint to) {
    const auto sign = [](int d) { return d > 0 ? 1 : d < 0 ? -1 : 0; };
    const ScreenPoint past{from.x + 20 * sign(to.x - from.x), from.y + 10 * sign(to.y - from.y)};
    const Geometry start = geometry(s);

    ASSERT_TRUE(move_pointer(from));
    ASSERT_TRUE(wait_until([&] { return window_reads(s, from); }, kWindowWait))
        << "the window read the pointer at " << s.pointer_x << "," << s.pointer_y;
    const int presses = s.presses, requests = s.drag_requests;
    xdotool("mousedown 1");
    ASSERT_TRUE(wait_until([&] { return s.pointer_down && s.presses > presses; }, kWindowWait)) << "the press was not seen";
    ASSERT_TRUE(move_pointer(past));
    ASSERT_TRUE(wait_until([&] { return s.drag_requests > requests; }, kWindowWait)) << "no drag request";
    if (window_manager) {
        ASSERT_TRUE(wait_until([&] { return !s.pointer_inside; }, kWindowWait)) << "the window manager never took the pointer";
    }
    ASSERT_TRUE(move_pointer(to));
    if (window_manager) {
        ASSERT_TRUE(wait_until([&] { return !(geometry(s) == start); }, kWindowWait)) << "the window manager did not follow";
    } else {
        ASSERT_TRUE(wait_until([&] { return window_reads(s, to); }, kWindowWait));
    }
    xdotool("mouseup 1");
    if (window_manager) {
        ASSERT_TRUE(wait_until([&] { return s.pointer_inside.load(); }, kWindowWait)) << "the window manager kept the pointer";
    } else {
        ASSERT_TRUE(wait_until([&] { return !s.pointer_down; }, kWindowWait)) << "the release was not seen";
    }
}

// Everything the chrome does, with a dialog open over the page (`dialog`) or without: a dialog
// takes nothing from the title bar and the edges, and none of their clicks is one outside it.
void exercise(bool window_manager, bool dialog) {
    if (!tools_present()) GTEST_SKIP() << "Xvfb, xdotool, openbox or import missing";
    PrivateDisplay display(window_manager);
    run_chrome_window([&](ChromeWindowState& s) {
        const FrameCount frames = frames_of(s.frames);
        s.dialog = dialog;
        ASSERT_TRUE(wait_until([&] { return s.frames > 5 && s.focused && s.x == 100 && s.width == 1200; }, kWindowWait))
            << "window at " << s.x << "," << s.y << " " << s.width << "x" << s.height << " focused " << s.focused;

        // Title bar drag moves the window.
        drag(s, window_manager, {500, 120}, {600, 160});
        if (::testing::Test::HasFatalFailure()) return;
        const Geometry moved = settled_geometry(s);
        if (window_manager) {
            EXPECT_GT(moved.x, 100 + 50);  // the window manager follows the pointer from where it took over
            EXPECT_GT(moved.y, 100 + 20);
        } else {
            EXPECT_EQ(moved.x, 200);
            EXPECT_EQ(moved.y, 140);
        }
        EXPECT_EQ(moved.w, 1200);

        // West edge by +500 stops at the minimum width; the right edge stays.
        drag(s, window_manager, {moved.x + 2, moved.y + 400}, {moved.x + 502, moved.y + 400});
        if (::testing::Test::HasFatalFailure()) return;
        const Geometry narrow = settled_geometry(s);
        EXPECT_EQ(narrow.w, 1050);
        EXPECT_EQ(narrow.x, moved.x + 150);
        EXPECT_EQ(narrow.h, 800);

        // South-east corner grows both ways.
        drag(s, window_manager, {narrow.x + narrow.w - 3, narrow.y + narrow.h - 3},
             {narrow.x + narrow.w + 147, narrow.y + narrow.h + 57});
        if (::testing::Test::HasFatalFailure()) return;
        if (::testing::Test::HasFatalFailure()) return;
        const Geometry big = settled_geometry(s);
        EXPECT_EQ(big.w, 1200);
        EXPECT_EQ(big.h, 860);
        EXPECT_EQ(big.x, narrow.x);

        // Never below the minimum from the north-west corner either.
        drag(s, window_manager, {big.x + 3, big.y + 3}, {big.x + 603, big.y + 503});
        if (::testing::Test::HasFatalFailure()) return;
        const Geometry normal = settled_geometry(s);
        EXPECT_EQ(normal.w, 1050);
        EXPECT_EQ(normal.h, 680);
        EXPECT_EQ(normal.x + normal.w, big.x + big.w);
        EXPECT_EQ(normal.y + normal.h, big.y + big.h);

        // The window manager carried out every drag; without one the chrome did.
        if (window_manager) {
            EXPECT_EQ(s.fallback_commands, 0);
        } else {
            EXPECT_EQ(s.fallback_commands, 1 + 2 + 1 + 2);
        }

        // Double-click maximises and restores. The two clicks are one xdotool gesture; the
        // toolkit counts them as a double-click only when it draws a frame between them, within
        // its double-click time, which a loaded machine may not do. So a gesture after which the
        // window took both clicks without a maximise request is made again, for as long as a
        // deadline that only a fault reaches allows; a single click never maximises, and a request
        // is never asked twice.
        auto double_click_until = [&](ScreenPoint at, const std::function<bool()>& done) {
            const auto end = std::chrono::steady_clock::now() + 5 * kWindowWait;
            while (std::chrono::steady_clock::now() < end) {
                const int requests = s.maximize_requests;
                if (!move_pointer_and_wait(at, frames) || !wait_until([&] { return window_reads(s, at); }, kWindowWait)) {
                    return false;
                }
                const int presses = s.presses;
                xdotool("click --repeat 2 --delay 80 1");
                const int sent = s.frames;
                wait_until(
                    [&] {
                        return s.maximize_requests > requests ||
                               (s.presses > presses && !s.pointer_down && s.frames >= sent + 6);
                    },
                    kWindowWait);
                if (s.maximize_requests > requests) return wait_until(done, kWindowWait);
                std::fprintf(stderr, "the two clicks were not one double-click (last frame %d ms): again\n", s.frame_ms.load());
            }
            return false;
        };
        ASSERT_TRUE(double_click_until({normal.x + 400, normal.y + 20}, [&] { return s.maximized && s.width == 1600; }))
            << "maximise requests " << s.maximize_requests << ", presses " << s.presses;
        EXPECT_EQ(s.height, 1000);
        ASSERT_TRUE(double_click_until({400, 20}, [&] { return !s.maximized && s.width == normal.w; }))
            << "maximise requests " << s.maximize_requests << ", presses " << s.presses;
        EXPECT_EQ(settled_geometry(s), normal);

        // The maximise button, then the restore button at the maximised window's top edge.
        const int right = normal.x + normal.w;
        auto request_seen = [&](int before) { return [&s, before] { return s.maximize_requests > before; }; };
        ASSERT_TRUE(click_until({right - 11 - 92 + 23, normal.y + 20}, request_seen(s.maximize_requests), frames));
        ASSERT_TRUE(wait_until([&] { return s.maximized && s.width == 1600; }, kWindowWait));
        const std::string shot = std::filesystem::current_path() /
                                 ((window_manager ? "chrome-window-openbox" : "chrome-window-bare") +
                                  std::string(dialog ? "-dialog.png" : ".png"));
        ASSERT_TRUE(click_until({1600 - 92 + 23, 2}, request_seen(s.maximize_requests), frames));
        ASSERT_TRUE(wait_until([&] { return !s.maximized && s.width == normal.w; }, kWindowWait));
        EXPECT_EQ(settled_geometry(s), normal);

        if (window_manager) {
            EXPECT_TRUE(click_until({right - 11 - 138 + 23, normal.y + 20}, [&] { return s.iconified.load(); }, frames));
            s.restore_request = true;
            EXPECT_TRUE(wait_until([&] { return !s.iconified && s.focused; }, kWindowWait));
        }

        // Screenshot with the pointer on the maximise button once the window has drawn its hover,
        // then the close button asks the shell.
        const ScreenPoint on_maximize{right - 11 - 92 + 23, normal.y + 20};
        EXPECT_TRUE(move_pointer_and_wait(on_maximize, frames));
        EXPECT_TRUE(wait_until([&] { return window_reads(s, on_maximize); }, kWindowWait));
        EXPECT_TRUE(wait_for_frames(frames, 3));
        ProcessOptions options;
        options.timeout = 60s;
        EXPECT_EQ(run_process({"import", "-window", "root", shot}, options).exit_code, 0);
        EXPECT_EQ(s.close_requests, 0);
        EXPECT_TRUE(click_until({right - 11 - 23, normal.y + 20}, [&] { return s.close_requests >= 1; }, frames));
        EXPECT_EQ(s.close_requests, 1);
        EXPECT_EQ(s.dialog_close_requests, 0);
    });
}

TEST(ChromeWindow, FallbackMovesResizesAndMaximisesWithoutWindowManager) { exercise(false, false); }

TEST(ChromeWindow, WindowManagerMovesAndResizesUnderOpenbox) { exercise(true, false); }

TEST(ChromeWindow, FallbackAnswersUnderADialogWithoutWindowManager) { exercise(false, true); }

TEST(ChromeWindow, TitleBarAndEdgesAnswerUnderADialogUnderOpenbox) { exercise(true, true); }

}  // namespace
}  // namespace velto::test

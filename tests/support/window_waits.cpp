/*
 * Moves and clicks the pointer with xdotool, and polls until the pointer, a frame counter or the
 * screen's pixels show that a step took effect. The waits build on each other: clicking and
 * resting first move the pointer and let frames pass, and the rest check compares hashes of
 * successive pictures. The frame counter is a function called afresh at each poll, so it follows a
 * program that draws meanwhile.
 */
#include "support/window_waits.h"

#include <cstdlib>
#include <sstream>
#include <vector>

#include "support/chrome_harness.h"
#include "support/process.h"
#include "support/screen_picture.h"
#include <X11/Xlib.h>
#include <thread>

namespace velto::test {

using namespace std::chrono_literals;

std::string to_string(ScreenPoint p) { return std::to_string(p.x) + " " + std::to_string(p.y); }

// Holds the counter by reference, so the counter must outlive the returned function.
FrameCount frames_of(const std::atomic<int>& frames) {
    return [&frames] { return frames.load(); };
}

std::optional<ScreenPoint> pointer_location() {
    ProcessOptions options;
    options.timeout = 60s;
    const ProcessRun run = run_process({"xdotool", "getmouselocation", "--shell"}, options);
    if (run.exit_code != 0) return std::nullopt;
    std::optional<int> x, y;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("X=", 0) == 0) x = std::atoi(line.c_str() + 2);
        if (line.rfind("Y=", 0) == 0) y = std::atoi(line.c_str() + 2);
    }
    // Both coordinates must have been printed; a missing one gives nullopt rather than a point
    // with a made-up 0.
    if (!x || !y) return std::nullopt;
    return ScreenPoint{*x, *y};
}

bool move_pointer(ScreenPoint at, std::chrono::milliseconds limit) {
    const auto there = [&] {
        const auto p = pointer_location();
        return p && p->x == at.x && p->y == at.y;
    };
    const auto end = std::chrono::steady_clock::now() + limit;
    // A move the server dropped (a grab that ended just then) is made again.
    while (std::chrono::steady_clock::now() < end) {
        xdotool("mousemove " + to_string(at));
        if (wait_until(there, 2s)) return true;
    }
    // A last look catches a move that landed after the final wait, and is the whole answer when
    // the limit left no time for a try.
    return there();
}

bool wait_for_frames(const FrameCount& frames, int n, std::chrono::milliseconds limit) {
    // Only frames from here on count: with the counter at 10 and `n` 2, the wait ends at 12.
    const int from = frames();
    return wait_until([&] { return frames() >= from + n; }, limit);
}

bool move_pointer_and_wait(ScreenPoint at, const FrameCount& frames, std::chrono::milliseconds limit) {
    if (!move_pointer(at, limit)) return false;
    // The move and the frame wait each get the full limit, so together they may take twice as
    // long. Without a counter, the arrived pointer is enough.
    return !frames || wait_for_frames(frames, 2, limit);
}

namespace {

std::optional<std::uint64_t> area_hash(const std::string& display, ScreenArea area) {
    // A width of zero or less stands for the whole screen, whose size is asked of the server at
    // each call.
    if (area.width <= 0) {
        Display* d = XOpenDisplay(display.c_str());
        if (!d) return std::nullopt;
        area = {0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
        XCloseDisplay(d);
    }
    return screen_hash(display, area.x, area.y, area.width, area.height);
}

}  // namespace

ScreenArea program_content(int x, int y, int width, int height) {
    constexpr int kToolbarRow = 64, kStatusBar = 32;
    // A window 800 high at y 0 gives an area that starts at 64 and is 704 high.
    return {x, y + kToolbarRow, width, height - kToolbarRow - kStatusBar};
}

bool screen_at_rest(const std::string& display, const FrameCount& frames, ScreenArea area,
                    std::chrono::milliseconds limit) {
    std::optional<std::uint64_t> last = area_hash(display, area);
    return wait_until(
        [&] {
            if (frames) {
                // The result is ignored on purpose: a program that has stopped drawing reaches the
                // limit here, and its pictures are compared all the same.
                wait_for_frames(frames, 3, limit);
            } else {
                std::this_thread::sleep_for(150ms);
            }
            const std::optional<std::uint64_t> now = area_hash(display, area);
            // Two refused pictures do not count as equal. Each picture is compared with the one
            // just before it, so a screen that changed once can still come to rest.
            const bool same = now && last && *now == *last;
            last = now;
            return same;
        },
        limit);
}

bool rest_pointer_at(const std::string& display, ScreenPoint at, const FrameCount& frames, ScreenArea area) {
    return move_pointer_and_wait(at, frames) && screen_at_rest(display, frames, area);
}

std::optional<ScreenPoint> steady_point(const std::function<std::optional<ScreenPoint>()>& where, const FrameCount& frames,
                                        std::chrono::milliseconds limit) {
    std::optional<ScreenPoint> last;
    // The counter is called at once, so unlike in `screen_at_rest` it must not be empty.
    int same_since = frames();
    const bool steady = wait_until(
        [&] {
            const std::optional<ScreenPoint> now = where();
            // A missing or moved point starts the count again: last moved at frame 20, it is
            // steady from frame 23.
            if (!now || !last || now->x != last->x || now->y != last->y) {
                last = now;
                same_since = frames();
                return false;
            }
            return frames() >= same_since + 3;
        },
        limit);
    if (!steady) return std::nullopt;
    return last;
}

bool click_until(ScreenPoint at, const std::function<bool()>& effect, const FrameCount& frames, ClickGesture how) {
    for (int attempt = 0; attempt < how.tries; ++attempt) {
        if (!move_pointer_and_wait(at, frames)) return false;
        std::string gesture = "click";
        if (how.repeat > 1) gesture += " --repeat " + std::to_string(how.repeat) + " --delay " + std::to_string(how.delay_ms);
        xdotool(gesture + " " + std::to_string(how.button));
        // When the effect does not show in time the whole gesture is made again, so the click must
        // be one that can bear repeating.
        if (wait_until(effect, how.per_try)) return true;
    }
    return false;
}

bool screenshot_root(const std::string& file) {
    ProcessOptions options;
    options.timeout = 60s;
    return run_process({"import", "-window", "root", file}, options).exit_code == 0;
}

bool screenshot_root(const std::string& file, ScreenArea area) {
    ProcessOptions options;
    options.timeout = 60s;
    // The crop is written as size, then offset: an area of 300 by 200 at (10, 20) becomes
    // 300x200+10+20.
    const std::string crop = std::to_string(area.width) + "x" + std::to_string(area.height) + "+" + std::to_string(area.x) +
                             "+" + std::to_string(area.y);
    return run_process({"import", "-window", "root", "-crop", crop, file}, options).exit_code == 0;
}

}  // namespace velto::test

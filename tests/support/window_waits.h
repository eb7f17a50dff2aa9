#pragma once
// The waits of the real-window tests. A test never sleeps for a fixed time: it waits for the
// state its next step needs (the pointer where the server says it is, a frame that read it, the
// window's answer), each wait bounded by a deadline that only a real fault reaches. A loaded
// machine stretches a frame to seconds; these waits stretch with it and return the moment the
// state holds.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace velto::test {

// A wait that runs out only when something is broken.
inline constexpr std::chrono::milliseconds kWindowWait{60000};

struct ScreenPoint {
    int x = 0, y = 0;
};
std::string to_string(ScreenPoint p);

struct ScreenArea {
    int x = 0, y = 0, width = 0, height = 0;  // no width: the whole screen
};

// The program's window at (`x`, `y`) of `width` x `height` pixels less its toolbar's first row and
// its status bar: the spinners there turn as long as a job or a dialog holds the window busy, and
// a window that shows a dialog is still at rest.
ScreenArea program_content(int x, int y, int width, int height);

// The frames a window has drawn so far, as the test can read them from its script's thread.
using FrameCount = std::function<int()>;
FrameCount frames_of(const std::atomic<int>& frames);

// Where the X server has the pointer now; none when it could not be asked.
std::optional<ScreenPoint> pointer_location();

// Moves the pointer to `at` and waits until the server reports it there.
bool move_pointer(ScreenPoint at, std::chrono::milliseconds limit = kWindowWait);

// Waits until the window has drawn `n` more frames than it had at the call.
bool wait_for_frames(const FrameCount& frames, int n, std::chrono::milliseconds limit = kWindowWait);

// `move_pointer`, then two more frames: the second of them began after the pointer was there,
// so the window has read it.
bool move_pointer_and_wait(ScreenPoint at, const FrameCount& frames, std::chrono::milliseconds limit = kWindowWait);

// Waits until `area` of the screen of `display` shows the same picture before and after the window
// drew three more frames (without `frames`, a moment apart): what the last input asked for is drawn.
bool screen_at_rest(const std::string& display, const FrameCount& frames, ScreenArea area = {},
                    std::chrono::milliseconds limit = kWindowWait);

// The pointer moved to `at` and the window's answer drawn: for a picture with the pointer there.
bool rest_pointer_at(const std::string& display, ScreenPoint at, const FrameCount& frames, ScreenArea area = {});

// Where `where` says a target is, once it has said the same over three frames: a menu or a dialog
// takes its place and size in its first frames. None when it never holds still.
std::optional<ScreenPoint> steady_point(const std::function<std::optional<ScreenPoint>()>& where, const FrameCount& frames,
                                        std::chrono::milliseconds limit = kWindowWait);

struct ClickGesture {
    int button = 1;
    int repeat = 1;    // more than one: one xdotool gesture of that many clicks (a double click)
    int delay_ms = 80;  // between the clicks of such a gesture
    int tries = 3;
    std::chrono::milliseconds per_try{20000};
};

// Clicks at `at` until `effect` holds. Each try puts the pointer there and reads it back, lets the
// window (when `frames` is given) draw a frame with it, then clicks in one xdotool gesture and
// waits `per_try` for the effect. A loaded machine can split a gesture across frames so that the
// window never sees it; so a try the effect does not follow is made again, `tries` times in all.
// Only for effects that one more click cannot overshoot.
bool click_until(ScreenPoint at, const std::function<bool()>& effect, const FrameCount& frames = nullptr,
                 ClickGesture how = {});

// A picture of the whole screen of the current display into `file` (a PNG); whether it was taken.
bool screenshot_root(const std::string& file);
// The same of `area` of the screen only.
bool screenshot_root(const std::string& file, ScreenArea area);

}  // namespace velto::test

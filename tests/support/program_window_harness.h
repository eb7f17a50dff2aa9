#pragma once
// The harness of the real-window tests that run the program's own window in the test process: the
// window runs on the test's thread while the test's script drives it from a thread of its own, and
// the script reads the window as its GUI thread drew it: where the window is and how many frames
// it drew, the texts of its last finished frame and where they stood. A test keeps its own state
// beside these (what it reads of `VeltoApp` each frame) under the same lock.
#include <imgui.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/velto_app.h"
#include "app/window_main.h"
#include "support/window_waits.h"

namespace velto::test {

// Runs the program's window with `hooks` while `script` runs on a thread of its own, and closes it
// at the first frame after the script returned (or once `after_frame` answers false); no text
// observer is left after it. What `run_window` answered.
int run_window_beside(WindowHooks hooks, const std::function<void()>& script);

// An identity "工作" (Zhang San <zhang@example.com>) saved and active, as a user who commits from
// the window has one; for the first frame's hook.
void activate_work_identity(VeltoApp& app);

// Where the window was and how many frames it has drawn, as its after-frame hook notes them.
struct ShownWindow {
    std::atomic<int> x{0}, y{0}, width{0}, height{0};
    std::atomic<int> frames{0};
};

// From the after-frame hook: where `frame` was drawn, and one frame more.
void note_frame(ShownWindow& window, const ShownFrame& frame);

FrameCount frames_of(const ShownWindow& window);
ScreenArea program_content(const ShownWindow& window);
// The screen pixel of the window point `p` moved by (`dx`, `dy`).
ScreenPoint on_screen(const ShownWindow& window, ImVec2 p, float dx = 0, float dy = 0);

// One click at the window point `p`, once the window has read the pointer there: for a press
// whose effect the script's next step waits for (a field taking the keyboard before typing).
void click_at(const ShownWindow& window, ImVec2 p, float dx = 4, float dy = 6);

// The pointer put below and right of the window (1440 x 900 at the screen's origin), the window's
// answer drawn, then that part of the screen into `png`; whether the picture was taken.
bool window_picture(const std::string& display, const ShownWindow& window, const std::filesystem::path& png);

// The texts the window drew, in window points. `mutex` guards them and whatever else a test reads
// of the window each frame; the place and the frame count are read without it.
struct DrawnTexts {
    std::mutex mutex;
    std::vector<std::pair<std::string, ImVec2>> drawing;  // texts of the frame being drawn
    std::vector<std::pair<std::string, ImVec2>> texts;    // texts of the last finished frame
    ShownWindow window;

    // Where a text was drawn last frame: its first place, or with `row` the leftmost on the row
    // at that height.
    std::optional<ImVec2> find(std::string_view text, std::optional<float> row = std::nullopt);
    // How often it was drawn last frame.
    std::size_t count(std::string_view text);
};

// Makes the toolkit's text observer collect into `drawn`, until `run_window_beside` returns.
void observe_texts(DrawnTexts& drawn);

// From the after-frame hook: the frame's texts become the last frame's and the frame is noted. The
// lock it answers guards the test's own reads of the frame too: they are seen with these texts.
[[nodiscard]] std::unique_lock<std::mutex> take_frame(DrawnTexts& drawn, const ShownFrame& frame);

// A question about the state a test's hook wrote under `mutex`, asked under it: for `wait_until`,
// `click_until` and `step`.
template <class Seen>
std::function<bool()> asked_under(std::mutex& mutex, Seen& seen, std::function<bool(Seen&)> question) {
    return [&mutex, &seen, question = std::move(question)] {
        std::lock_guard lock(mutex);
        return question(seen);
    };
}

// The steps of a script. A step waits for the window's answer; one that never comes is noted
// with a picture of the screen as it was and the error the window showed, for the test's thread
// to check once the window closed, and the script ends there.
struct ScriptSteps {
    std::string display;
    const ShownWindow& window;
    std::filesystem::path failed_picture;
    std::function<std::string()> error;  // the window's error message in its last frame
    std::vector<std::string> failures{};
};

// Notes `what` as failed; false, so that a chain of steps stops at it.
bool fail_step(ScriptSteps& steps, const std::string& what);
// Waits for `ready`; else `fail_step`.
bool step(ScriptSteps& steps, const std::string& what, const std::function<bool()>& ready);
// Clicks at the window point `p` until `landed` holds (`click_until`); else `fail_step`, as when
// there is nothing to click.
bool click_step(ScriptSteps& steps, std::optional<ImVec2> p, const std::string& what, const std::function<bool()>& landed,
                float dx = 4, float dy = 6);

}  // namespace velto::test

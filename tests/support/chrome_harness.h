#pragma once
// A real GLFW window that draws the window chrome, the about page and the six file-kind icons (and
// a dialog over them when asked), on a private X server (optionally with a window manager), for
// tests that drive it with xdotool.
#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

namespace velto::test {

class BackgroundProcess;

struct DisplayOptions {
    int width = 1600;
    int height = 1000;
    int xft_dpi = 0;  // > 0: the desktop's Xft.dpi resource, which sets the content scale (dpi / 96)
};

// A private Xvfb (and openbox on it when asked), so that pointer moves never reach another
// test's windows. Sets DISPLAY for this process.
class PrivateDisplay {
public:
    // Throws when the server does not come up.
    explicit PrivateDisplay(bool window_manager, DisplayOptions options = {});
    ~PrivateDisplay();
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::string dir_;
    std::unique_ptr<BackgroundProcess> server_;
    std::unique_ptr<BackgroundProcess> window_manager_;
};

// The window as the harness saw it in its last frame.
struct ChromeWindowState {
    std::atomic<int> frames{0};
    std::atomic<int> frame_ms{0};  // the time from the previous frame's start to the last one's
    std::atomic<int> x{0}, y{0}, width{0}, height{0};
    std::atomic<bool> maximized{false}, iconified{false}, focused{false};
    std::atomic<int> close_requests{0};
    std::atomic<int> fallback_commands{0};  // moves and resizes the chrome carried out itself
    std::atomic<bool> restore_request{false};  // asks the loop to restore an iconified window
    // What the window itself read of the pointer in its last frame: the position in the window
    // (points), the left button, and the commands its chrome sent for them. A test waits for these
    // after each xdotool step instead of sleeping: they hold only once a frame has seen the step.
    std::atomic<float> pointer_x{-1}, pointer_y{-1};
    std::atomic<bool> pointer_down{false};
    std::atomic<int> presses{0};  // frames in which the toolkit saw a press of the left button
    // The X server's crossing events: false from the moment another client (a window manager
    // moving or resizing the window) took the pointer until it gave it back.
    std::atomic<bool> pointer_inside{false};
    std::atomic<int> drag_requests{0};      // moves and resizes handed to the window manager (or the fallback)
    std::atomic<int> maximize_requests{0};  // maximise and restore commands
    // While set, the frames draw a dialog through the program's modal layer over the page.
    std::atomic<bool> dialog{false};
    std::atomic<int> dialog_close_requests{0};  // a click on its backdrop, or Escape
};

// Opens the window at (100, 100) with an inner size of 1200 x 800 and draws frames on the
// calling thread while `script` runs on a thread of its own; returns when the script returns.
void run_chrome_window(const std::function<void(ChromeWindowState&)>& script);

// Runs xdotool with the arguments (split at blanks); false when it failed.
bool xdotool(const std::string& arguments);

// Whether every one of the commands is on PATH.
bool commands_present(std::initializer_list<const char*> commands);
// Asks `ready` every 20 ms until it holds or `limit` has passed; its last answer.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit);

}  // namespace velto::test

#pragma once
// The window mode: the GLFW window with its OpenGL 3 context, the toolkit, the application state
// and the main loop. The loop sleeps until an event, a background result (which posts an empty
// event) or the frame's repaint deadline, so an idle window costs ten short frames a second.
#include <chrono>
#include <functional>

namespace velto {

class VeltoApp;
namespace fonts {
class FontSet;
}

inline constexpr int WINDOW_WIDTH = 1440;
inline constexpr int WINDOW_HEIGHT = 900;

struct ShownFrame {
    int index = 0;                       // 0 for the first frame shown
    std::chrono::microseconds since_start{0};   // since `run_window` was called
    std::chrono::microseconds window_ready{0};  // when the window, its OpenGL context and the toolkit existed
    int x = 0;                           // window position and size in screen coordinates
    int y = 0;
    int width = 0;
    int height = 0;
    int redraws = 0;                     // times the frame was drawn again after the glyph atlas grew
};

struct WindowHooks {
    // On the GUI thread after each frame was put on screen; false closes the window.
    std::function<bool(VeltoApp&, const fonts::FontSet&, const ShownFrame&)> after_frame;
};

// Runs until the window closes: 0, or 1 after "Error: …" on standard error when the window or its
// OpenGL context cannot be created.
int run_window(const WindowHooks& hooks = {});

}  // namespace velto

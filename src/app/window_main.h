#pragma once
// The window mode: the GLFW window with its OpenGL 3 context, the toolkit, the application state
// and the main loop. The loop sleeps until an event, a background result (which posts an empty
// event) or the frame's repaint deadline, so an idle window runs ten short frames a second; a
// frame reaches the screen only when it differs from the one shown, since rasterising it (in
// software OpenGL on many Linux desktops) is what costs.
#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace velto {

class VeltoApp;
namespace fonts {
class FontSet;
}

inline constexpr int WINDOW_WIDTH = 1440;
inline constexpr int WINDOW_HEIGHT = 900;

struct ShownFrame {
    int index = 0;                       // 0 for the first frame
    std::chrono::microseconds since_start{0};   // since `run_window` was called
    std::chrono::microseconds window_ready{0};  // when the window, its OpenGL context and the toolkit existed
    int x = 0;                           // window position and size in screen coordinates (pixels on X11)
    int y = 0;
    int width = 0;
    int height = 0;
    float scale = 1.0f;                  // pixels per point
    int redraws = 0;                     // times the frame was drawn again after the glyph atlas grew
    bool presented = false;              // this frame was rendered and swapped to the screen
    int swaps = 0;                       // frames swapped so far, this one included
};

// A hash of everything a frame draws: the display, every list's vertices and indices and every
// command (clip rectangle, texture, offsets, count, callback).
std::uint64_t draw_data_hash(const ImDrawData& data);

// Whether a frame must reach the screen: the first, one whose draw data differ from the frame
// shown last, and any frame after the window was exposed, resized or gained or lost the focus.
class PresentGate {
public:
    // Called once per frame; remembers the frame when it answers yes.
    bool should_present(std::uint64_t draw_hash, ImVec2 framebuffer, bool focused);
    // The window system lost what the window showed (an expose).
    void invalidate() { shown_.reset(); }

private:
    struct Shown {
        std::uint64_t hash;
        ImVec2 framebuffer;
        bool focused;
    };
    std::optional<Shown> shown_;
};

struct WindowHooks {
    // On the GUI thread after each frame was put on screen; false closes the window.
    std::function<bool(VeltoApp&, const fonts::FontSet&, const ShownFrame&)> after_frame;
};

// Runs until the window closes: 0, or 1 after "Error: …" on standard error when the window or its
// OpenGL context cannot be created.
int run_window(const WindowHooks& hooks = {});

}  // namespace velto

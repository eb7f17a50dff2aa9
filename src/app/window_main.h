#pragma once
// The window mode: the GLFW window with its OpenGL 3 context, the toolkit, the application state
// and the main loop. The loop sleeps until input, a background result (its channel posts an empty
// event) or the next timer of the frame's logic or of what the window shows (a count of seconds,
// a spinner), so an idle window runs a frame only when something is due; a frame reaches the
// screen only when it differs from the one shown, since rasterising it (in software OpenGL on
// many Linux desktops) is what costs. While the window is minimised or hidden only the logic
// runs: nothing is drawn or sent to the window system.
#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
    bool drawn = true;                   // the window was seen and the frame drawn (else its logic ran alone)
    bool presented = false;              // this frame was rendered and swapped to the screen
    int swaps = 0;                       // frames swapped so far, this one included
};

// What the present gate remembers of a frame: for each draw list (one per toolkit window) a hash
// of everything it draws (vertices, indices and every command: clip rectangle, texture, offsets,
// count, callback), the window it belongs to and the area its commands paint (points: their
// triangles' bounds within their clip rectangles).
struct FramePicture {
    struct List {
        std::uint64_t hash = 0;
        std::string owner;
        ImVec4 area;  // min x, min y, max x, max y
    };
    std::vector<List> lists;
    ImVec2 display;      // size in points
    ImVec2 framebuffer;  // size in pixels
    bool focused = false;
};
FramePicture frame_picture(const ImDrawData& data, ImVec2 framebuffer, bool focused);

// How a frame reaches the screen.
struct PresentChoice {
    enum class Kind { None, Whole, Part } kind = Kind::None;
    ImVec4 part;  // Part: the area to paint again and put on screen (points)
};

// Whether and how a frame must reach the screen: the first, one after the window was exposed,
// resized or gained or lost the focus, and one whose windows are not the same as shown go out
// whole; a frame in which some windows' lists changed, together covering a small area (a count of
// seconds in the toolbar), goes out as that area alone; an unchanged one not at all.
class PresentGate {
public:
    // Called once per frame; remembers the frame when it answers other than None.
    PresentChoice choose(FramePicture picture);
    // The window system lost what the window showed (an expose).
    void invalidate() { shown_.reset(); }

private:
    std::optional<FramePicture> shown_;
};

struct WindowHooks {
    // On the GUI thread after each frame (drawn, or its logic alone while the window is not seen);
    // false closes the window.
    std::function<bool(VeltoApp&, const fonts::FontSet&, const ShownFrame&)> after_frame;
    // While `after_frame` watches what another thread changes, a frame comes at least this often;
    // none lets the window sleep as the program's own does (what the idle measurements need).
    std::optional<std::chrono::milliseconds> watch_every = std::chrono::milliseconds(100);
};

// Runs until the window closes: 0, or 1 after "Error: …" on standard error when the window or its
// OpenGL context cannot be created.
int run_window(const WindowHooks& hooks = {});

}  // namespace velto

#pragma once
// The window commands GLFW 3.3 lacks on X11: interactive move and resize through the window
// manager, maximising where no window manager runs, the minimum size where nobody enforces it,
// the composited-corner check and the full set of resize cursors from the X cursor theme.
#include <cstdint>
#include <optional>

struct GLFWwindow;

namespace velto::window_x11 {

// The _NET_WM_MOVERESIZE directions.
enum class MoveResize : std::uint8_t {
    TopLeft = 0,
    Top = 1,
    TopRight = 2,
    Right = 3,
    BottomRight = 4,
    Bottom = 5,
    BottomLeft = 6,
    Left = 7,
    Move = 8,
};

enum class Cursor : std::uint8_t { Arrow, Text, ResizeAll, ResizeNS, ResizeEW, ResizeNESW, ResizeNWSE, Hand, NotAllowed, Hidden };

struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class Window {
public:
    Window(GLFWwindow* window, int min_width, int min_height);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    bool is_x11() const { return display_ != nullptr; }
    // Read afresh on every call: a window manager may start or stop while the program runs.
    bool window_manager_running();
    bool compositor_running();

    // Hands the pointer to the window manager for an interactive move or resize. False (nothing
    // sent) when no window manager runs.
    bool start_move_resize(MoveResize direction);
    // The window manager keeps the button release to itself; once the button is up again, tell
    // GLFW so the GUI does not keep a button held that the user let go.
    void finish_move_resize();

    bool maximized();
    // Without a window manager maximising fills the monitor's work area and restoring puts the
    // window back where it was.
    void set_maximized(bool maximize);
    // Below the minimum only without a window manager (it enforces the size hints itself).
    void clamp_to_minimum();
    void set_size(int width, int height);
    // The least size the window accepts, here and in the hints a window manager reads.
    void set_minimum(int width, int height);
    // The work area of the monitor under the window's centre: its _NET_WORKAREA share, else its
    // video mode. None off X11 or without a monitor.
    std::optional<Geometry> work_area();
    // The monitor under the window's centre, as an opaque handle that changes with the monitor.
    const void* monitor();
    Geometry geometry();
    void set_cursor(Cursor cursor);

    // Whether a part of the back buffer can be put on screen without a swap
    // (GLX_MESA_copy_sub_buffer). Asked once, with the window's context current.
    bool can_copy_part();
    // Puts that part (framebuffer pixels, origin at the bottom left) on screen. The back buffer
    // keeps what it holds, so the next frame may paint over a part of it alone.
    void copy_part(int x, int y, int width, int height);

private:
    GLFWwindow* window_;
    void* display_ = nullptr;  // Display*
    unsigned long xid_ = 0;    // Window
    int min_width_;
    int min_height_;
    bool move_resize_pending_ = false;
    std::optional<Geometry> restore_;  // set while maximised without a window manager
    std::optional<Cursor> cursor_;
    unsigned long cursors_[10] = {};
    std::optional<bool> can_copy_part_;
    void (*copy_sub_buffer_)(void*, unsigned long, int, int, int, int) = nullptr;
};

}  // namespace velto::window_x11

/*
 * Adds to a GLFW window what GLFW leaves to the window manager or to raw X11: window-manager and
 * compositor detection, dragging, maximizing without a window manager, themed cursors and partial
 * buffer copies. The presence of a window manager is asked anew each time, so behaviour follows
 * one that starts or exits meanwhile. The saved geometry links maximizing, restoring and the
 * minimum-size check, while a pending flag links the start of a drag to its finish. Without an X11
 * display the X-specific calls do nothing or answer false, and the rest goes through GLFW.
 */
#include "platform/window_x11.h"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>

#include <algorithm>
#include <string>

namespace velto::window_x11 {

namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

// A window id read from a property may name a window that is already gone; Xlib's default
// handler would end the process on the BadWindow that follows.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Returns a value only for exactly one item of type WINDOW; an absent or differently typed
// property gives none. Xlib delivers format 32 data as longs, which is why the cast to a Window id
// reads the right width. An id that may be stale needs the ignoring error handler installed first.
std::optional<::Window> window_property(Display* display, ::Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<::Window> result;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        type == XA_WINDOW && format == 32 && count == 1 && data) {
        result = *reinterpret_cast<::Window*>(data);
    }
    if (data) XFree(data);
    return result;
}

// The monitor whose work area contains the window's centre: x = 1800 and width 400 give 2000,
// which belongs to a monitor starting at 1920. The upper bounds are exclusive, so monitors side by
// side never both match. A centre over a panel or off screen falls back to the primary monitor,
// which is null when none is connected.
GLFWmonitor* monitor_of(GLFWwindow* window) {
    int x = 0, y = 0, w = 0, h = 0;
    glfwGetWindowPos(window, &x, &y);
    glfwGetWindowSize(window, &w, &h);
    const int cx = x + w / 2, cy = y + h / 2;
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    for (int i = 0; i < count; ++i) {
        int mx = 0, my = 0, mw = 0, mh = 0;
        glfwGetMonitorWorkarea(monitors[i], &mx, &my, &mw, &mh);
        if (cx >= mx && cx < mx + mw && cy >= my && cy < my + mh) return monitors[i];
    }
    return glfwGetPrimaryMonitor();
}

struct CursorNames {
    const char* theme[3];
    unsigned int font;
};

// Theme names first (the CSS names of current themes, then the classic ones), the core X font
// cursor last, so every cursor exists even without a theme.
const CursorNames& cursor_names(Cursor c) {
    // The enum value is the row index, so the rows must stay in the order of Cursor's values.
    static const CursorNames table[] = {
        {{"default", "left_ptr", nullptr}, XC_left_ptr},
        {{"text", "xterm", nullptr}, XC_xterm},
        {{"move", "fleur", nullptr}, XC_fleur},
        {{"ns-resize", "sb_v_double_arrow", nullptr}, XC_sb_v_double_arrow},
        {{"ew-resize", "sb_h_double_arrow", nullptr}, XC_sb_h_double_arrow},
        {{"nesw-resize", "size_bdiag", "fd_double_arrow"}, XC_bottom_left_corner},
        {{"nwse-resize", "size_fdiag", "bd_double_arrow"}, XC_bottom_right_corner},
        {{"pointer", "hand2", nullptr}, XC_hand2},
        {{"not-allowed", "crossed_circle", nullptr}, XC_X_cursor},
        {{nullptr, nullptr, nullptr}, XC_left_ptr},
    };
    return table[static_cast<int>(c)];
}

}  // namespace

Window::Window(GLFWwindow* window, int min_width, int min_height)
    : window_(window), min_width_(min_width), min_height_(min_height) {
    display_ = glfwGetX11Display();
    if (display_) xid_ = glfwGetX11Window(window);
    // Keeps one rule for all methods: a non-null display means the window id is valid too.
    if (!xid_) display_ = nullptr;
}

Window::~Window() {
    if (!display_) return;
    // Needs the X connection still open, so this object must go before GLFW is terminated.
    for (unsigned long c : cursors_) {
        if (c) XFreeCursor(dpy(display_), c);
    }
}

bool Window::window_manager_running() {
    if (!display_) return false;
    Display* d = dpy(display_);
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    // Errors from earlier requests arrive late; the sync delivers them to the previous handler
    // rather than hiding them here.
    XSync(d, False);
    auto* previous = XSetErrorHandler(ignore_x_error);
    bool running = false;
    if (auto child = window_property(d, DefaultRootWindow(d), check)) {
        // A stale property from a window manager that has gone names a missing window, or one
        // that does not point back at itself.
        auto self = window_property(d, *child, check);
        running = self && *self == *child;
    }
    // The handler is process-wide, so errors of the two reads must be in before the old one
    // returns.
    XSync(d, False);
    XSetErrorHandler(previous);
    return running;
}

bool Window::compositor_running() {
    if (!display_) return false;
    Display* d = dpy(display_);
    // A compositor owns a selection named after its screen, "_NET_WM_CM_S0" for screen 0.
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
    return XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != None;
}

// True means that the request was sent, not that the window manager acted on it. Afterwards
// finish_move_resize has to be called until the button is up.
bool Window::start_move_resize(MoveResize direction) {
    if (!display_ || !window_manager_running()) return false;
    Display* d = dpy(display_);
    ::Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    XQueryPointer(d, static_cast<::Window>(xid_), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask);
    // The press gave us an implicit pointer grab; the window manager cannot take the pointer
    // while we hold it.
    XUngrabPointer(d, CurrentTime);

    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<::Window>(xid_);
    event.xclient.message_type = XInternAtom(d, "_NET_WM_MOVERESIZE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = root_x;
    event.xclient.data.l[1] = root_y;
    // Sent as is, so the enum values must equal the direction numbers of the _NET_WM_MOVERESIZE
    // protocol.
    event.xclient.data.l[2] = static_cast<long>(direction);
    event.xclient.data.l[3] = Button1;
    event.xclient.data.l[4] = 1;  // a normal application
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(d);
    move_resize_pending_ = true;
    return true;
}

// During the drag the window manager holds the pointer, so GLFW may never see the release and
// would go on reporting the button as held. Once the server says it is up, a synthetic release is
// sent to the window.
void Window::finish_move_resize() {
    if (!display_ || !move_resize_pending_) return;
    Display* d = dpy(display_);
    ::Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    XQueryPointer(d, static_cast<::Window>(xid_), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask);
    // Still dragging: the flag stays set for the next call.
    if (mask & Button1Mask) return;
    move_resize_pending_ = false;
    // GLFW has already seen the real release; a second one would be a spurious event.
    if (glfwGetMouseButton(window_, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) return;
    XEvent event{};
    event.xbutton.type = ButtonRelease;
    event.xbutton.display = d;
    event.xbutton.window = static_cast<::Window>(xid_);
    event.xbutton.root = root;
    event.xbutton.time = CurrentTime;
    event.xbutton.x = win_x;
    event.xbutton.y = win_y;
    event.xbutton.x_root = root_x;
    event.xbutton.y_root = root_y;
    // An event's state describes the buttons just before it, so a release still carries its own
    // button.
    event.xbutton.state = mask | Button1Mask;
    event.xbutton.button = Button1;
    event.xbutton.same_screen = True;
    XSendEvent(d, static_cast<::Window>(xid_), False, ButtonReleaseMask, &event);
    XFlush(d);
}

bool Window::maximized() {
    // Set only while maximized by hand, a state GLFW's attribute knows nothing of.
    if (restore_) return true;
    return glfwGetWindowAttrib(window_, GLFW_MAXIMIZED) != 0;
}

void Window::set_maximized(bool maximize) {
    if (window_manager_running() || !display_) {
        // The window manager keeps its own restore geometry; a saved one would make maximized()
        // answer true for good.
        restore_.reset();
        if (maximize) {
            glfwMaximizeWindow(window_);
        } else {
            glfwRestoreWindow(window_);
        }
        return;
    }
    // Maximizing twice would otherwise save the maximized size as the one to restore.
    if (maximize == restore_.has_value()) return;
    if (maximize) {
        Geometry g;
        glfwGetWindowPos(window_, &g.x, &g.y);
        glfwGetWindowSize(window_, &g.width, &g.height);
        int x = 0, y = 0, w = 0, h = 0;
        glfwGetMonitorWorkarea(monitor_of(window_), &x, &y, &w, &h);
        restore_ = g;
        glfwSetWindowPos(window_, x, y);
        // The minimum wins over a smaller work area, so the window may then reach past its edge.
        glfwSetWindowSize(window_, std::max(w, min_width_), std::max(h, min_height_));
    } else {
        const Geometry g = *restore_;
        restore_.reset();
        glfwSetWindowPos(window_, g.x, g.y);
        glfwSetWindowSize(window_, g.width, g.height);
    }
}

void Window::clamp_to_minimum() {
    int w = 0, h = 0;
    glfwGetWindowSize(window_, &w, &h);
    // The size is compared first, which spares the window manager query in the usual case. With a
    // minimum of 800x600, a 700x900 window becomes 800x900.
    if ((w >= min_width_ && h >= min_height_) || restore_ || window_manager_running()) return;
    glfwSetWindowSize(window_, std::max(w, min_width_), std::max(h, min_height_));
}

void Window::set_size(int width, int height) {
    // GLFW's size limits become size hints, which only a window manager reads.
    glfwSetWindowSize(window_, std::max(width, min_width_), std::max(height, min_height_));
}

void Window::set_minimum(int width, int height) {
    // Kept besides GLFW's limits because the resizing methods here apply the minimum themselves.
    min_width_ = width;
    min_height_ = height;
    glfwSetWindowSizeLimits(window_, width, height, GLFW_DONT_CARE, GLFW_DONT_CARE);
}

std::optional<Geometry> Window::work_area() {
    GLFWmonitor* m = monitor_of(window_);
    if (!m) return std::nullopt;
    Geometry g;
    // GLFW reads _NET_WORKAREA and falls back to the monitor's area when no window manager sets it.
    glfwGetMonitorWorkarea(m, &g.x, &g.y, &g.width, &g.height);
    // An empty work area is replaced by the whole monitor, from its position and current video
    // mode.
    if (g.width <= 0 || g.height <= 0) {
        const GLFWvidmode* mode = glfwGetVideoMode(m);
        if (!mode) return std::nullopt;
        glfwGetMonitorPos(m, &g.x, &g.y);
        g.width = mode->width;
        g.height = mode->height;
    }
    return g;
}

const void* Window::monitor() { return monitor_of(window_); }

Geometry Window::geometry() {
    Geometry g;
    glfwGetWindowPos(window_, &g.x, &g.y);
    glfwGetWindowSize(window_, &g.width, &g.height);
    return g;
}

void Window::set_cursor(Cursor cursor) {
    if (cursor_ == cursor) return;
    cursor_ = cursor;
    if (cursor == Cursor::Hidden) {
        glfwSetInputMode(window_, GLFW_CURSOR, GLFW_CURSOR_HIDDEN);
        return;
    }
    // Comes before XDefineCursor, since leaving the hidden mode makes GLFW set its own cursor on
    // the window.
    glfwSetInputMode(window_, GLFW_CURSOR, GLFW_CURSOR_NORMAL);
    if (!display_) return;
    Display* d = dpy(display_);
    // Each shape is loaded once, on first use, and kept until the destructor.
    unsigned long& slot = cursors_[static_cast<int>(cursor)];
    if (!slot) {
        const CursorNames& names = cursor_names(cursor);
        for (const char* name : names.theme) {
            if (name && !slot) slot = XcursorLibraryLoadCursor(d, name);
        }
        if (!slot) slot = XCreateFontCursor(d, names.font);
    }
    XDefineCursor(d, static_cast<::Window>(xid_), slot);
    XFlush(d);
}

bool Window::can_copy_part() {
    // Asked once and remembered, a negative answer included, so the window's GL context must be
    // current on the first call.
    if (!can_copy_part_) {
        // glXGetProcAddress answers for any name: the extension string is what tells.
        can_copy_part_ = display_ && glfwGetGLXWindow(window_) && glfwExtensionSupported("GLX_MESA_copy_sub_buffer");
        if (*can_copy_part_) {
            copy_sub_buffer_ = reinterpret_cast<void (*)(void*, unsigned long, int, int, int, int)>(
                glfwGetProcAddress("glXCopySubBufferMESA"));
            can_copy_part_ = copy_sub_buffer_ != nullptr;
        }
    }
    return *can_copy_part_;
}

// Copies a rectangle from the back buffer to the front. The extension counts y from the bottom
// edge: the top 20 rows of a 600-high window start at y = 580.
void Window::copy_part(int x, int y, int width, int height) {
    if (!can_copy_part() || width <= 0 || height <= 0) return;
    copy_sub_buffer_(display_, glfwGetGLXWindow(window_), x, y, width, height);
    XFlush(dpy(display_));
}

}  // namespace velto::window_x11

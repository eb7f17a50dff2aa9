#pragma once
// The window's own frame: the title bar with logo, product name, subtitle and caption buttons, the
// eight invisible resize handles, and a fallback that moves or resizes the window itself when the
// window system ignored a drag. The drawing talks to the window only through `ChromeHost`, so the
// same code runs against the real GLFW window and against a recording host in tests.
#include <imgui.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/window_x11.h"

struct GLFWwindow;

namespace velto::native_chrome {

inline constexpr float TITLE_BAR_HEIGHT = 38.0f;
inline constexpr float MIN_INNER_WIDTH = 1050.0f;
inline constexpr float MIN_INNER_HEIGHT = 680.0f;
inline constexpr float HANDLE_CORNER = 11.0f;  // corner squares, and the title bar's horizontal inset
inline constexpr float HANDLE_EDGE = 5.0f;     // edge strips, and the title bar's vertical inset
inline constexpr float CAPTION_BUTTON_WIDTH = 46.0f;
inline constexpr float WINDOW_CORNER_RADIUS = 10.0f;

// Values are stored in `DragAttempt::kind`; `MOVE_KIND` marks a title-bar move.
enum class ResizeDirection : std::uint8_t {
    North = 0,
    South = 1,
    East = 2,
    West = 3,
    NorthEast = 4,
    SouthEast = 5,
    NorthWest = 6,
    SouthWest = 7,
};
inline constexpr std::uint8_t MOVE_KIND = 255;

struct Rect {
    ImVec2 min;
    ImVec2 max;
    bool contains(ImVec2 p) const { return p.x >= min.x && p.y >= min.y && p.x <= max.x && p.y <= max.y; }
    ImVec2 size() const { return ImVec2(max.x - min.x, max.y - min.y); }
    bool operator==(const Rect& o) const {
        return min.x == o.min.x && min.y == o.min.y && max.x == o.max.x && max.y == o.max.y;
    }
};

struct WindowCommand {
    enum class Kind : std::uint8_t { StartDrag, BeginResize, OuterPosition, InnerSize, Minimize, Maximize, Close };
    Kind kind = Kind::StartDrag;
    ResizeDirection direction = ResizeDirection::North;  // BeginResize
    ImVec2 value{0, 0};                                   // OuterPosition, InnerSize
    bool maximize = false;                                // Maximize: true maximises, false restores

    static WindowCommand outer_position(ImVec2 p) { return {Kind::OuterPosition, {}, p, false}; }
    static WindowCommand inner_size(ImVec2 s) { return {Kind::InnerSize, {}, s, false}; }
    bool operator==(const WindowCommand& o) const {
        return kind == o.kind && direction == o.direction && value.x == o.value.x && value.y == o.value.y &&
               maximize == o.maximize;
    }
};

// What the window system tells about the window this frame. Unknown values stay empty: an unknown
// maximised or full-screen state counts as no, an unknown focus as focused.
struct ViewportInfo {
    std::optional<bool> maximized;
    std::optional<bool> fullscreen;
    std::optional<bool> focused;
    std::optional<Rect> outer_rect;  // desktop points, including any frame
    std::optional<Rect> inner_rect;  // desktop points, the content area
    float pixels_per_point = 1.0f;
    float corner_cutout_radius = 0.0f;  // > 0: the framebuffer is composited and its corners are cut round
};

struct Icon {
    std::vector<std::uint8_t> rgba;  // straight alpha, row by row
    int width = 0;
    int height = 0;
};

class ChromeHost {
public:
    virtual ~ChromeHost() = default;
    virtual ViewportInfo viewport() = 0;
    virtual void send(const WindowCommand& command) = 0;
    // Uploads the logo; nothing when the renderer cannot take it.
    virtual std::optional<ImTextureID> create_texture(const Icon& icon) = 0;
    // The least inner size in points: the fixed minimum, or less on a screen it does not fit.
    virtual ImVec2 min_inner_size() { return ImVec2(MIN_INNER_WIDTH, MIN_INNER_HEIGHT); }
};

struct DragAttempt {
    Rect outer_rect;
    Rect inner_rect;
    ImVec2 press_pos{0, 0};  // desktop points
    float pixels_per_point = 1.0f;
    std::uint8_t kind = MOVE_KIND;
    bool window_changed = false;
};

// Primary-button transitions of one frame, in window points.
struct PointerEvent {
    bool pressed = false;
    ImVec2 pos{0, 0};
};

struct DragFrame {
    ViewportInfo viewport;
    std::span<const PointerEvent> events;
    bool primary_down = false;
    bool escape_pressed = false;
    float max_click_distance = 6.0f;
    Rect screen;      // the whole window content in window points
    Rect drag_area;   // the title bar's drag area
    ImVec2 min_inner_size{MIN_INNER_WIDTH, MIN_INNER_HEIGHT};
};

// True when the topmost layer at the point is the expected one: the handle's own area for a
// resize kind (0-7), the title bar's layer for `MOVE_KIND`.
using LayerProbe = std::function<bool(std::uint8_t kind, ImVec2 pos)>;

struct Handle {
    ResizeDirection direction;
    Rect rect;
    ImGuiMouseCursor cursor;
};

struct CaptionButtons {
    Rect minimize;
    Rect maximize;
    Rect close;
};

struct TitleBarLayout {
    Rect drag_area;
    Rect paint_clip;  // logo, product name and subtitle are clipped to this
    Rect logo;
    CaptionButtons buttons;
};

// ---- Pure rules (tested without a window) ----

// The eight handles in hit-test order: the four corners, then the four edges.
std::array<Handle, 8> handle_rects(const Rect& screen);
// The handle under the point, trying corners before edges.
std::optional<ResizeDirection> hit_handle(const Rect& screen, ImVec2 p);
TitleBarLayout title_bar_layout(const Rect& panel, bool maximized_or_fullscreen);
std::vector<WindowCommand> resize_after_completed_drag(ResizeDirection direction, ImVec2 outer_origin,
                                                       ImVec2 inner_size, ImVec2 movement,
                                                       ImVec2 min_size = ImVec2(MIN_INNER_WIDTH, MIN_INNER_HEIGHT));

// The window's sizes in pixels on one monitor.
struct WindowFit {
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};
// The sizes in points times the desktop scale while they fit the monitor's work area (pixels);
// a component that does not fit becomes the work area's, so that the caption buttons and the
// status line stay on screen and the window can still be made smaller than the screen.
WindowFit fit_window(ImVec2 size_points, ImVec2 min_points, float scale, window_x11::Geometry area);
// The window moved the least distance that puts it inside the area (its top-left corner inside
// when it is larger).
window_x11::Geometry place_inside(window_x11::Geometry window, window_x11::Geometry area);
// One frame of the drag fallback: takes the stored attempt and returns the one to keep.
std::optional<DragAttempt> recover_unapplied_drag(std::optional<DragAttempt> stored, const DragFrame& frame,
                                                  const LayerProbe& layer_owns, ChromeHost& host);
// The content view's corner radius: 10, or 0 when maximised or full screen.
float wanted_corner_radius(bool maximized, bool fullscreen);
ImU32 title_bar_fill(bool focused);
// A white of the given linear-light alpha in gamma-encoded premultiplied bytes (r = g = b).
ImU32 premultiplied_white(float linear_alpha);
// The opaque colour that a premultiplied colour gives over an opaque background.
ImU32 over_opaque(ImU32 premultiplied, ImU32 opaque_background);

// ---- Drawing, on the current ImGui context ----

// Title bar, handles and drag fallback; once per frame, before the panels.
void show(std::string_view subtitle, ChromeHost& host);
void resize_handles(const Rect& screen, ChromeHost& host);
std::optional<Icon> icon_data();
std::optional<ImTextureID> logo(ChromeHost& host);

// ---- The GLFW window ----

// The desktop's pixels per point as the window system reports it (on X11 the Xft.dpi resource
// over 96), never below 1. GLFW must be initialised.
float desktop_scale();

// The GLFW window in points: on X11 GLFW measures everything in pixels, so the host divides what
// it reports by the desktop scale and multiplies what it sends.
class GlfwChromeHost : public ChromeHost {
public:
    // `close_request` stands for the shell's close request; without one the window is asked to close.
    explicit GlfwChromeHost(GLFWwindow* window, std::function<void()> close_request = {});
    ~GlfwChromeHost() override;
    GlfwChromeHost(const GlfwChromeHost&) = delete;
    GlfwChromeHost& operator=(const GlfwChromeHost&) = delete;

    ViewportInfo viewport() override;
    void send(const WindowCommand& command) override;
    std::optional<ImTextureID> create_texture(const Icon& icon) override;
    ImVec2 min_inner_size() override { return min_points_; }

    // Fits the least size to the monitor the window is on, shrinks the window to that monitor's
    // work area where it is larger and moves it inside. Once at start, and again whenever the
    // window has reached another monitor.
    void fit_to_monitor();
    // Each frame: refits after the window moved onto another monitor.
    void follow_monitor();

    GLFWwindow* window() const { return window_; }
    window_x11::Window& x11() { return *x11_; }
    float scale() const { return scale_; }

private:
    GLFWwindow* window_;
    float scale_;
    std::function<void()> close_request_;
    std::unique_ptr<window_x11::Window> x11_;
    ImVec2 min_points_{MIN_INNER_WIDTH, MIN_INNER_HEIGHT};
    const void* monitor_ = nullptr;
    window_x11::Geometry seen_;  // where the window was last frame
    bool moved_ = false;         // it moved since the monitor was last looked up
};

// Once, when the application state is created (the ImGui context exists).
void configure_platform_window(GlfwChromeHost& host);
// First in every frame, before the toolkit's new frame.
void update_platform_window(GlfwChromeHost& host);
// Right after the toolkit's platform frame: the display size and the pointer in points, the
// framebuffer scale in pixels per point (the backend reports window pixels on X11).
void frame_in_points(GlfwChromeHost& host);

}  // namespace velto::native_chrome

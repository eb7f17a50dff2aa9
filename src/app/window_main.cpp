#include "app/window_main.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ui/fonts.h"
#include "app/chrome.h"
#include "app/velto_app.h"
#include "platform/window_x11.h"
#include "ui/widgets.h"
#include "util/channel.h"
#include "util/stop_signals.h"
#include "util/thread.h"

namespace velto {

namespace {

using WallClock = std::chrono::steady_clock;

std::string g_glfw_error;

void record_glfw_error(int code, const char* description) {
    g_glfw_error = "GlfwError { code: " + std::to_string(code) + ", description: \"" +
                   (description ? description : "") + "\" }";
}

int shell_failure(const std::string& fallback) {
    std::fprintf(stderr, "Error: %s\n", g_glfw_error.empty() ? fallback.c_str() : g_glfw_error.c_str());
    return 1;
}

void wake_event_loop() { glfwPostEmptyEvent(); }

// Set by the window system's expose (refresh) callback: the screen lost the window's pixels.
bool g_exposed = false;
// Set by every input and window callback: the user did something, or the window changed.
bool g_input = false;
// Kept from the iconify callback: asking the window system every frame costs a round trip.
bool g_iconified = false;

void mark_exposed(GLFWwindow*) {
    g_exposed = true;
    g_input = true;
}

// Installed before the toolkit's callbacks, which pass each event on to the one they replaced.
void watch_input(GLFWwindow* window) {
    g_input = false;
    g_iconified = glfwGetWindowAttrib(window, GLFW_ICONIFIED) != 0;
    glfwSetWindowRefreshCallback(window, mark_exposed);
    glfwSetCursorPosCallback(window, [](GLFWwindow*, double, double) { g_input = true; });
    glfwSetCursorEnterCallback(window, [](GLFWwindow*, int) { g_input = true; });
    glfwSetMouseButtonCallback(window, [](GLFWwindow*, int, int, int) { g_input = true; });
    glfwSetScrollCallback(window, [](GLFWwindow*, double, double) { g_input = true; });
    glfwSetKeyCallback(window, [](GLFWwindow*, int, int, int, int) { g_input = true; });
    glfwSetCharCallback(window, [](GLFWwindow*, unsigned int) { g_input = true; });
    glfwSetWindowFocusCallback(window, [](GLFWwindow*, int) { g_input = true; });
    glfwSetWindowPosCallback(window, [](GLFWwindow*, int, int) { g_input = true; });
    glfwSetWindowSizeCallback(window, [](GLFWwindow*, int, int) { g_input = true; });
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow*, int, int) { g_input = true; });
    glfwSetWindowMaximizeCallback(window, [](GLFWwindow*, int) { g_input = true; });
    glfwSetWindowContentScaleCallback(window, [](GLFWwindow*, float, float) { g_input = true; });
    glfwSetWindowIconifyCallback(window, [](GLFWwindow*, int iconified) {
        g_iconified = iconified != 0;
        g_input = true;
    });
}

void unwatch_input(GLFWwindow* window) {
    glfwSetWindowRefreshCallback(window, nullptr);
    glfwSetCursorPosCallback(window, nullptr);
    glfwSetCursorEnterCallback(window, nullptr);
    glfwSetMouseButtonCallback(window, nullptr);
    glfwSetScrollCallback(window, nullptr);
    glfwSetKeyCallback(window, nullptr);
    glfwSetCharCallback(window, nullptr);
    glfwSetWindowFocusCallback(window, nullptr);
    glfwSetWindowPosCallback(window, nullptr);
    glfwSetWindowSizeCallback(window, nullptr);
    glfwSetFramebufferSizeCallback(window, nullptr);
    glfwSetWindowMaximizeCallback(window, nullptr);
    glfwSetWindowContentScaleCallback(window, nullptr);
    glfwSetWindowIconifyCallback(window, nullptr);
}

// Minimised or hidden: nobody sees what a frame would draw.
bool window_seen(GLFWwindow* window) { return !g_iconified && glfwGetWindowAttrib(window, GLFW_VISIBLE) != 0; }

std::future<fonts::LoadedFont> read_font_early() {
    return start_beside([] { return fonts::load_first(fonts::font_candidates(std::getenv("WINDIR"))); });
}

void new_frame(native_chrome::GlfwChromeHost& host) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    native_chrome::frame_in_points(host);
    ImGui::NewFrame();
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    // 64-bit hash combining (the golden-ratio constant spreads the bits).
    return h ^ (v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
}

std::uint64_t bytes_hash(const void* data, std::size_t size) {
    return std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(data), size));
}

template <class T>
std::uint64_t value_hash(const T& value) {
    return bytes_hash(&value, sizeof value);
}

ImVec4 clipped(const ImVec4& a, const ImVec4& b) {
    return ImVec4(std::max(a.x, b.x), std::max(a.y, b.y), std::min(a.z, b.z), std::min(a.w, b.w));
}

struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;  // origin at the bottom left, as OpenGL counts
};

// The whole pixels that cover `part` (points).
PixelRect pixels_of(const ImDrawData& data, int fb_width, int fb_height, const ImVec4& part) {
    const ImVec2 scale = data.FramebufferScale;
    const int x0 = std::max(0, static_cast<int>(std::floor((part.x - data.DisplayPos.x) * scale.x)));
    const int y0 = std::max(0, static_cast<int>(std::floor((part.y - data.DisplayPos.y) * scale.y)));
    const int x1 = std::min(fb_width, static_cast<int>(std::ceil((part.z - data.DisplayPos.x) * scale.x)));
    const int y1 = std::min(fb_height, static_cast<int>(std::ceil((part.w - data.DisplayPos.y) * scale.y)));
    return PixelRect{x0, fb_height - y1, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

// Paints the frame into the back buffer, all of it or only `part` (points): outside it the back
// buffer keeps what it held.
PixelRect paint(ImDrawData& data, int fb_width, int fb_height, const std::optional<ImVec4>& part) {
    glViewport(0, 0, fb_width, fb_height);
    PixelRect rect{0, 0, fb_width, fb_height};
    if (part) {
        rect = pixels_of(data, fb_width, fb_height, *part);
        const ImVec2 scale = data.FramebufferScale;
        // Every command is clipped to the part as well: the renderer sets its own scissor per command.
        const ImVec4 limit(data.DisplayPos.x + static_cast<float>(rect.x) / scale.x,
                           data.DisplayPos.y + static_cast<float>(fb_height - rect.y - rect.height) / scale.y,
                           data.DisplayPos.x + static_cast<float>(rect.x + rect.width) / scale.x,
                           data.DisplayPos.y + static_cast<float>(fb_height - rect.y) / scale.y);
        for (int i = 0; i < data.CmdListsCount; ++i) {
            for (ImDrawCmd& cmd : data.CmdLists[i]->CmdBuffer) cmd.ClipRect = clipped(cmd.ClipRect, limit);
        }
        glEnable(GL_SCISSOR_TEST);
        glScissor(rect.x, rect.y, rect.width, rect.height);
    }
    // Fully transparent: the window shows only what the frame paints.
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    ImGui_ImplOpenGL3_RenderDrawData(&data);
    return rect;
}

// A frame that drew characters the atlas lacked is drawn again with them before anyone sees it;
// the characters a redraw reveals (text that moved into view) get one more round.
constexpr int MAX_REDRAWS = 3;

// The pace frames keep while the picture settles: the toolkit places a new window, a popup or a
// tooltip a frame after it first drew it, and a click waits out the double-click time.
constexpr auto kSettlePace = std::chrono::milliseconds(100);
// How long the loop, woken by a worker, waits for the wake-ups that follow from the same end.
constexpr auto kGatherWakes = std::chrono::milliseconds(10);
// How long after the last input frames keep that pace: the double-click time and the debounce of
// typed searches end inside it.
constexpr auto kSettleAfterInput = std::chrono::seconds(1);

std::chrono::milliseconds next_frame_after(const FrameRequests& requests, bool seen, bool settling,
                                           const WindowHooks& hooks) {
    std::chrono::milliseconds after = requests.repaint_after;
    if (seen) {
        after = std::min(after, requests.redraw_after);
        // A spinner turns, and a text box's cursor blinks, by the frames that come.
        if (settling || widgets::moving_drawn() || ImGui::GetIO().WantTextInput) after = std::min(after, kSettlePace);
    }
    if (hooks.after_frame && hooks.watch_every) after = std::min(after, *hooks.watch_every);
    return std::max(after, std::chrono::milliseconds(0));
}

}  // namespace

namespace {

std::uint64_t list_hash(const ImDrawList& list) {
    std::uint64_t h = bytes_hash(list.VtxBuffer.Data, static_cast<std::size_t>(list.VtxBuffer.size_in_bytes()));
    h = mix(h, bytes_hash(list.IdxBuffer.Data, static_cast<std::size_t>(list.IdxBuffer.size_in_bytes())));
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
        // Field by field: the struct has padding whose bytes are not the command's.
        h = mix(h, value_hash(cmd.ClipRect));
        h = mix(h, value_hash(cmd.TextureId));
        h = mix(h, mix(cmd.VtxOffset, cmd.IdxOffset));
        h = mix(h, cmd.ElemCount);
        h = mix(h, reinterpret_cast<std::uintptr_t>(cmd.UserCallback));
        h = mix(h, reinterpret_cast<std::uintptr_t>(cmd.UserCallbackData));
    }
    return mix(h, static_cast<std::uint64_t>(list.CmdBuffer.Size));
}

ImVec4 united(const ImVec4& a, const ImVec4& b) {
    if (a.z <= a.x || a.w <= a.y) return b;
    if (b.z <= b.x || b.w <= b.y) return a;
    return ImVec4(std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.z, b.z), std::max(a.w, b.w));
}

float area_of(const ImVec4& r) { return std::max(0.0f, r.z - r.x) * std::max(0.0f, r.w - r.y); }

// Above this share of the window a part costs about what the whole does: the whole goes out,
// with the swap that keeps it in step with the display.
constexpr float kLargestPart = 0.25f;

}  // namespace

FramePicture frame_picture(const ImDrawData& data, ImVec2 framebuffer, bool focused) {
    FramePicture picture;
    picture.display = data.DisplaySize;
    picture.framebuffer = framebuffer;
    picture.focused = focused;
    const ImVec4 screen(data.DisplayPos.x, data.DisplayPos.y, data.DisplayPos.x + data.DisplaySize.x,
                        data.DisplayPos.y + data.DisplaySize.y);
    picture.lists.reserve(static_cast<std::size_t>(data.CmdListsCount));
    for (int i = 0; i < data.CmdListsCount; ++i) {
        const ImDrawList& list = *data.CmdLists[i];
        FramePicture::List entry;
        entry.hash = list_hash(list);
        entry.owner = list._OwnerName ? list._OwnerName : "";
        // What the commands paint: their triangles' bounds within their clip rectangles (a panel
        // clips to the whole window and paints a strip of it).
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            if (cmd.ElemCount == 0 || cmd.UserCallback) {
                if (cmd.UserCallback) entry.area = united(entry.area, screen);
                continue;
            }
            ImVec4 bounds(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
            for (unsigned int k = 0; k < cmd.ElemCount; ++k) {
                const ImVec2 p = list.VtxBuffer[static_cast<int>(cmd.VtxOffset + list.IdxBuffer[static_cast<int>(cmd.IdxOffset + k)])].pos;
                bounds = ImVec4(std::min(bounds.x, p.x), std::min(bounds.y, p.y), std::max(bounds.z, p.x), std::max(bounds.w, p.y));
            }
            entry.area = united(entry.area, clipped(clipped(bounds, cmd.ClipRect), screen));
        }
        picture.lists.push_back(std::move(entry));
    }
    return picture;
}

PresentChoice PresentGate::choose(FramePicture picture) {
    PresentChoice choice;
    const bool comparable = shown_ && shown_->framebuffer.x == picture.framebuffer.x &&
                            shown_->framebuffer.y == picture.framebuffer.y && shown_->focused == picture.focused &&
                            shown_->display.x == picture.display.x && shown_->display.y == picture.display.y &&
                            shown_->lists.size() == picture.lists.size();
    if (!comparable) {
        choice.kind = PresentChoice::Kind::Whole;
    } else {
        ImVec4 part;
        bool changed = false;
        for (std::size_t i = 0; i < picture.lists.size() && choice.kind != PresentChoice::Kind::Whole; ++i) {
            const FramePicture::List& was = shown_->lists[i];
            const FramePicture::List& now = picture.lists[i];
            if (was.owner != now.owner) choice.kind = PresentChoice::Kind::Whole;
            if (was.hash == now.hash && was.owner == now.owner) continue;
            changed = true;
            // What the list painted before and what it paints now.
            part = united(part, united(was.area, now.area));
        }
        if (choice.kind != PresentChoice::Kind::Whole && changed) {
            const float whole = picture.display.x * picture.display.y;
            choice.kind = area_of(part) > kLargestPart * whole ? PresentChoice::Kind::Whole : PresentChoice::Kind::Part;
            choice.part = part;
        }
    }
    if (choice.kind != PresentChoice::Kind::None) shown_ = std::move(picture);
    return choice;
}

namespace {

// The window at its size in points, within the primary monitor's work area; null when it cannot
// be created.
GLFWwindow* open_window() {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
    glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
    glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_TRUE);
    // The window keeps its size in points: on a scaled desktop it has that many more pixels, as
    // far as the primary monitor's work area goes (the host refits it to the monitor it opens on).
    const float scale = native_chrome::desktop_scale();
    window_x11::Geometry area;
    if (GLFWmonitor* primary = glfwGetPrimaryMonitor()) {
        glfwGetMonitorWorkarea(primary, &area.x, &area.y, &area.width, &area.height);
    }
    const native_chrome::WindowFit fit = native_chrome::fit_window(
        ImVec2(WINDOW_WIDTH, WINDOW_HEIGHT), ImVec2(native_chrome::MIN_INNER_WIDTH, native_chrome::MIN_INNER_HEIGHT),
        scale, area);
    GLFWwindow* window = glfwCreateWindow(fit.width, fit.height, "velto", nullptr, nullptr);
    if (window) glfwSetWindowSizeLimits(window, fit.min_width, fit.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
    return window;
}

// The icon, the OpenGL context and the wake-ups and input the loop waits for.
void prepare_window(GLFWwindow* window) {
    if (auto icon = native_chrome::icon_data()) {
        GLFWimage image{icon->width, icon->height, icon->rgba.data()};
        glfwSetWindowIcon(window, 1, &image);
    } else {
        glfwSetWindowIcon(window, 0, nullptr);
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    set_channel_wakeup(wake_event_loop);
    g_exposed = false;
    watch_input(window);
}

void start_toolkit(GLFWwindow* window) {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing persists but the program's own files
    io.LogFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 330");
}

void stop_toolkit() {
    // Returns once no worker's wake-up is still on its way to GLFW, which ends next.
    set_channel_wakeup(nullptr);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
}

void close_window(GLFWwindow* window) {
    unwatch_input(window);
    glfwDestroyWindow(window);
    glfwTerminate();
    glfwSetErrorCallback(nullptr);
}

// What the frame loop keeps from one frame to the next.
struct FrameLoop {
    GLFWwindow* window = nullptr;
    native_chrome::GlfwChromeHost& host;
    VeltoApp& app;
    fonts::FontSet& font_set;
    const WindowHooks& hooks;
    WallClock::time_point started;
    std::chrono::microseconds window_ready{0};
    PresentGate gate{};
    int swaps = 0;
    // The back buffer holds the frame on screen: painted whole and not swapped since, so a
    // frame may paint only the part that changed.
    bool back_holds_shown = false;
    WallClock::time_point deadline = WallClock::now();
    WallClock::time_point settle_until = deadline + kSettleAfterInput;
};

// What one frame did.
struct FrameDone {
    FrameRequests requests;
    int redraws = 0;
    bool presented = false;
    bool settling = false;
};

// Asleep until input, a background result (its channel posts an empty event) or the next timer:
// an idle window runs a frame only when one of them is due.
void wait_for_frame(WallClock::time_point deadline) {
    const double wait = std::chrono::duration<double>(deadline - WallClock::now()).count();
    if (wait > 0) {
        glfwWaitEventsTimeout(wait);
        // A worker's end wakes the loop more than once (its result, then each copy of its
        // channel's sending end let go): what comes within a moment is one frame.
        const WallClock::time_point gathered = std::min(deadline, WallClock::now() + kGatherWakes);
        while (!g_input && WallClock::now() < gathered) {
            glfwWaitEventsTimeout(std::chrono::duration<double>(gathered - WallClock::now()).count());
        }
    } else {
        glfwPollEvents();
    }
}

// The frame's logic and drawing, drawn again while the glyph atlas grows.
void draw_frame_with_glyphs(FrameLoop& loop, bool close_requested, FrameDone& done) {
    native_chrome::update_platform_window(loop.host);
    new_frame(loop.host);
    done.requests = loop.app.update(loop.host, close_requested);
    ImGui::Render();
    while (done.redraws < MAX_REDRAWS && loop.font_set.rebuild()) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
        new_frame(loop.host);
        loop.app.draw_frame(loop.host);
        ImGui::Render();
        ++done.redraws;
    }
}

// The picture goes out only when it changed: whole, or only the part that did.
void present_frame(FrameLoop& loop, FrameDone& done) {
    if (g_exposed || done.redraws > 0) loop.gate.invalidate();
    g_exposed = false;
    ImDrawData& data = *ImGui::GetDrawData();
    int fw = 0, fh = 0;
    glfwGetFramebufferSize(loop.window, &fw, &fh);
    FramePicture picture = frame_picture(data, ImVec2(static_cast<float>(fw), static_cast<float>(fh)),
                                         glfwGetWindowAttrib(loop.window, GLFW_FOCUSED) != 0);
    const PresentChoice choice = loop.gate.choose(std::move(picture));
    // A window appeared, went or changed much: what the toolkit places a frame late
    // (a new window's size, a popup) finds its place in the frame that follows.
    if (choice.kind == PresentChoice::Kind::Whole) done.settling = true;
    window_x11::Window& x11 = loop.host.x11();
    if (choice.kind == PresentChoice::Kind::Whole ||
        (choice.kind == PresentChoice::Kind::Part && !x11.can_copy_part())) {
        paint(data, fw, fh, std::nullopt);
        glfwSwapBuffers(loop.window);
        loop.back_holds_shown = false;
    } else if (choice.kind == PresentChoice::Kind::Part) {
        // Only the part goes out; after a swap the back buffer is painted whole once more.
        const PixelRect painted =
            paint(data, fw, fh, loop.back_holds_shown ? std::optional<ImVec4>(choice.part) : std::nullopt);
        const PixelRect part = loop.back_holds_shown ? painted : pixels_of(data, fw, fh, choice.part);
        x11.copy_part(part.x, part.y, part.width, part.height);
        loop.back_holds_shown = true;
    }
    done.presented = choice.kind != PresentChoice::Kind::None;
    if (done.presented) ++loop.swaps;
}

ShownFrame shown_frame(const FrameLoop& loop, int index, const FrameDone& done, bool seen) {
    ShownFrame shown;
    shown.index = index;
    shown.window_ready = loop.window_ready;
    shown.since_start = std::chrono::duration_cast<std::chrono::microseconds>(WallClock::now() - loop.started);
    glfwGetWindowPos(loop.window, &shown.x, &shown.y);
    glfwGetWindowSize(loop.window, &shown.width, &shown.height);
    shown.scale = loop.host.scale();
    shown.redraws = done.redraws;
    shown.drawn = seen;
    shown.presented = done.presented;
    shown.swaps = loop.swaps;
    return shown;
}

// Frames until the window closes or the hooks end it.
void run_frames(FrameLoop& loop) {
    for (int index = 0;; ++index) {
        wait_for_frame(loop.deadline);
        if (std::exchange(g_input, false)) loop.settle_until = WallClock::now() + kSettleAfterInput;
        // A stop signal asks for the close as the close button does, and may be refused as it is.
        if (stop_signals::take_request()) glfwSetWindowShouldClose(loop.window, GLFW_TRUE);
        const bool close_requested = glfwWindowShouldClose(loop.window) != 0;
        const bool seen = window_seen(loop.window);

        FrameDone done;
        done.settling = WallClock::now() < loop.settle_until;
        loop.app.monitor.set_shown(seen, loop.app.now());
        if (seen) {
            draw_frame_with_glyphs(loop, close_requested, done);
            present_frame(loop, done);
        } else {
            // Nobody sees the window: its logic keeps its timers and results, nothing is drawn
            // or sent to the window system. It is drawn afresh when it is seen again.
            done.requests = loop.app.update_logic(close_requested);
            loop.gate.invalidate();
        }

        // The redraws run the frame's widgets once more and may start work that holds the window.
        if (close_requested && !done.requests.cancel_close && !loop.app.refuse_close(true)) break;
        if (close_requested) glfwSetWindowShouldClose(loop.window, GLFW_FALSE);
        loop.deadline = WallClock::now() + next_frame_after(done.requests, seen, done.settling, loop.hooks);

        if (loop.hooks.after_frame &&
            !loop.hooks.after_frame(loop.app, loop.font_set, shown_frame(loop, index, done, seen))) {
            break;
        }
    }
}

// The application's frames; the state and the toolkit go before the window host does.
void run_app(GLFWwindow* window, std::future<fonts::LoadedFont>& font_file, const WindowHooks& hooks,
             WallClock::time_point started, std::chrono::microseconds window_ready) {
    native_chrome::GlfwChromeHost host(window);
    // The application creator: platform window, text styles and font, then the state.
    native_chrome::configure_platform_window(host);
    fonts::apply_style(ImGui::GetStyle());
    std::unique_ptr<fonts::FontSet> font_set = fonts::FontSet::install(font_file.get(), host.scale());
    std::unique_ptr<VeltoApp> app = VeltoApp::create();
    {
        FrameLoop loop{.window = window, .host = host, .app = *app, .font_set = *font_set, .hooks = hooks,
                       .started = started, .window_ready = window_ready};
        run_frames(loop);
    }
    app.reset();
    font_set.reset();
    stop_toolkit();
}

}  // namespace

int run_window(const WindowHooks& hooks) {
    const WallClock::time_point started = WallClock::now();
    // The Chinese font is some 20 MB; it is read while the window system and OpenGL start.
    std::future<fonts::LoadedFont> font_file = read_font_early();
    g_glfw_error.clear();
    glfwSetErrorCallback(record_glfw_error);
    if (!glfwInit()) return shell_failure("GlfwError { description: \"glfwInit failed\" }");
    GLFWwindow* window = open_window();
    if (!window) {
        const int code = shell_failure("GlfwError { description: \"no window\" }");
        glfwTerminate();
        return code;
    }
    prepare_window(window);
    start_toolkit(window);
    const auto window_ready = std::chrono::duration_cast<std::chrono::microseconds>(WallClock::now() - started);
    run_app(window, font_file, hooks, started, window_ready);
    close_window(window);
    return 0;
}

}  // namespace velto

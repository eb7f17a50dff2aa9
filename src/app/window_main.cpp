#include "app/window_main.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "ui/fonts.h"
#include "app/native_chrome.h"
#include "app/velto_app.h"
#include "util/channel.h"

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
void mark_exposed(GLFWwindow*) { g_exposed = true; }

std::future<fonts::LoadedFont> read_font_early() {
    auto read = [] { return fonts::load_first(fonts::font_candidates(std::getenv("WINDIR"))); };
    try {
        return std::async(std::launch::async, read);
    } catch (...) {
        return std::async(std::launch::deferred, read);  // no thread: read when it is needed
    }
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

void present(GLFWwindow* window) {
    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    // Fully transparent: the window shows only what the frame paints.
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
}

// A frame that drew characters the atlas lacked is drawn again with them before anyone sees it;
// the characters a redraw reveals (text that moved into view) get one more round.
constexpr int MAX_REDRAWS = 3;

}  // namespace

std::uint64_t draw_data_hash(const ImDrawData& data) {
    std::uint64_t h = mix(value_hash(data.DisplayPos), value_hash(data.DisplaySize));
    h = mix(h, value_hash(data.FramebufferScale));
    for (int i = 0; i < data.CmdListsCount; ++i) {
        const ImDrawList& list = *data.CmdLists[i];
        h = mix(h, bytes_hash(list.VtxBuffer.Data, static_cast<std::size_t>(list.VtxBuffer.size_in_bytes())));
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
        h = mix(h, static_cast<std::uint64_t>(list.CmdBuffer.Size));
    }
    return mix(h, static_cast<std::uint64_t>(data.CmdListsCount));
}

bool PresentGate::should_present(std::uint64_t draw_hash, ImVec2 framebuffer, bool focused) {
    if (shown_ && shown_->hash == draw_hash && shown_->framebuffer.x == framebuffer.x &&
        shown_->framebuffer.y == framebuffer.y && shown_->focused == focused) {
        return false;
    }
    shown_ = Shown{draw_hash, framebuffer, focused};
    return true;
}

int run_window(const WindowHooks& hooks) {
    const WallClock::time_point started = WallClock::now();
    // The Chinese font is some 20 MB; it is read while the window system and OpenGL start.
    std::future<fonts::LoadedFont> font_file = read_font_early();
    g_glfw_error.clear();
    glfwSetErrorCallback(record_glfw_error);
    if (!glfwInit()) return shell_failure("GlfwError { description: \"glfwInit failed\" }");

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
    if (!window) {
        const int code = shell_failure("GlfwError { description: \"no window\" }");
        glfwTerminate();
        return code;
    }
    glfwSetWindowSizeLimits(window, fit.min_width, fit.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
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
    glfwSetWindowRefreshCallback(window, mark_exposed);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing persists but the program's own files
    io.LogFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 330");
    const auto window_ready = std::chrono::duration_cast<std::chrono::microseconds>(WallClock::now() - started);

    {
        native_chrome::GlfwChromeHost host(window);
        // The application creator: platform window, text styles and font, then the state.
        native_chrome::configure_platform_window(host);
        fonts::apply_style(ImGui::GetStyle());
        std::unique_ptr<fonts::FontSet> font_set = fonts::FontSet::install(font_file.get(), host.scale());
        std::unique_ptr<VeltoApp> app = VeltoApp::create();

        PresentGate gate;
        int swaps = 0;
        WallClock::time_point deadline = WallClock::now();
        for (int index = 0;; ++index) {
            const double wait = std::chrono::duration<double>(deadline - WallClock::now()).count();
            if (wait > 0) {
                glfwWaitEventsTimeout(wait);
            } else {
                glfwPollEvents();
            }
            const bool close_requested = glfwWindowShouldClose(window) != 0;

            native_chrome::update_platform_window(host);
            new_frame(host);
            const FrameRequests requests = app->update(host, close_requested);
            ImGui::Render();
            int redraws = 0;
            while (redraws < MAX_REDRAWS && font_set->rebuild()) {
                ImGui_ImplOpenGL3_DestroyFontsTexture();
                ImGui_ImplOpenGL3_CreateFontsTexture();
                new_frame(host);
                app->draw_frame(host);
                ImGui::Render();
                ++redraws;
            }
            // The logic runs at its pace every frame; the picture goes out only when it changed.
            if (g_exposed || redraws > 0) gate.invalidate();
            g_exposed = false;
            int fw = 0, fh = 0;
            glfwGetFramebufferSize(window, &fw, &fh);
            const bool presented =
                gate.should_present(draw_data_hash(*ImGui::GetDrawData()), ImVec2(static_cast<float>(fw), static_cast<float>(fh)),
                                    glfwGetWindowAttrib(window, GLFW_FOCUSED) != 0);
            if (presented) {
                present(window);
                ++swaps;
            }

            // The redraws run the frame's widgets once more and may start work that holds the window.
            if (close_requested && !requests.cancel_close && !app->refuse_close(true)) break;
            if (close_requested) glfwSetWindowShouldClose(window, GLFW_FALSE);
            deadline = WallClock::now() + requests.repaint_after;

            if (hooks.after_frame) {
                ShownFrame shown;
                shown.index = index;
                shown.window_ready = window_ready;
                shown.since_start = std::chrono::duration_cast<std::chrono::microseconds>(WallClock::now() - started);
                glfwGetWindowPos(window, &shown.x, &shown.y);
                glfwGetWindowSize(window, &shown.width, &shown.height);
                shown.scale = host.scale();
                shown.redraws = redraws;
                shown.presented = presented;
                shown.swaps = swaps;
                if (!hooks.after_frame(*app, *font_set, shown)) break;
            }
        }
        app.reset();
        font_set.reset();
        set_channel_wakeup(nullptr);
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
    }
    glfwSetWindowRefreshCallback(window, nullptr);
    glfwDestroyWindow(window);
    glfwTerminate();
    glfwSetErrorCallback(nullptr);
    return 0;
}

}  // namespace velto

/*
 * Gives window tests a private X server and a real window to drive on it. PrivateDisplay sets
 * DISPLAY, so it has to exist before run_chrome_window opens a window that should land there. The
 * frame loop keeps GLFW, ImGui and drawing on the calling thread, while the test's script runs on
 * a second thread; the two share only atomics. A script's xdotool input travels through the X
 * server, is read by a later frame and comes back as ChromeWindowState values, which the script
 * polls with wait_until.
 */
#include "chrome_harness.h"

#include <GLFW/glfw3.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/about.h"
#include "app/chrome.h"
#include "ui/file_icons.h"
#include "ui/modal_layer.h"
#include "process.h"

namespace velto::test {

namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, so the error messages built from logs still
// work when no log was written.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A window manager that follows the EWMH convention announces itself by this property on the root
// window. Each call opens its own connection, so a server that refuses clients also counts as
// having none.
bool window_manager_on(const std::string& display_name) {
    Display* d = XOpenDisplay(display_name.c_str());
    if (!d) return false;
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Success alone proves nothing: Xlib also returns it for a property that is missing or of
    // another type, with a count of zero.
    bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                                    &after, &data) == Success &&
                 count == 1;
    if (data) XFree(data);
    XCloseDisplay(d);
    return found;
}

// Counts the commands by which the chrome moves or resizes the window itself.
class CountingHost : public native_chrome::GlfwChromeHost {
public:
    // A close request is only counted and the window stays open, so the script alone decides when
    // the loop ends. The state must outlive the host, which keeps references to it.
    CountingHost(GLFWwindow* window, ChromeWindowState& state)
        : GlfwChromeHost(window, [&state] { ++state.close_requests; }), state_(state) {}
    // Counts first and then forwards, so the window still reacts as usual. One StartDrag followed
    // by two OuterPosition commands leaves drag_requests at 1 and fallback_commands at 2.
    void send(const native_chrome::WindowCommand& c) override {
        using K = native_chrome::WindowCommand::Kind;
        if (c.kind == K::OuterPosition || c.kind == K::InnerSize) ++state_.fallback_commands;
        if (c.kind == K::StartDrag || c.kind == K::BeginResize) ++state_.drag_requests;
        if (c.kind == K::Maximize) ++state_.maximize_requests;
        GlfwChromeHost::send(c);
    }

private:
    ChromeWindowState& state_;
};

// GLFW takes a plain function pointer as callback, which cannot capture, so the state reaches it
// through this global. It is set only while run_chrome_window runs, which allows one window at a
// time.
ChromeWindowState* g_crossing_state = nullptr;

// Only the set of characters counts here, not their order: it selects the glyphs to load beyond
// the default ranges. New Chinese text drawn by the harness needs its characters added.
const char* UI_TEXT = "关于 velto版本 0.1.69原生图形化 Git 工作台开发者：korvex官方网站：最小化最大化还原窗口关闭 velto示例仓库创建提交";

}  // namespace

namespace {

// The resource database clients read when they connect (GLFW takes Xft.dpi from it).
void set_resources(const std::string& display_name, const std::string& resources) {
    Display* d = XOpenDisplay(display_name.c_str());
    if (!d) throw std::runtime_error("cannot open " + display_name);
    // Format 8 means the length is in bytes. The property survives the closing of this connection
    // because the server runs with -noreset; otherwise it would reset once its last client left.
    XChangeProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
    XSync(d, False);
    XCloseDisplay(d);
}

}  // namespace

PrivateDisplay::PrivateDisplay(bool window_manager, DisplayOptions options) {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/velto-display-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    const std::string log = dir_ + "/xvfb.log";
    // Reads name_ at the time of the call, so the same check serves each attempt's number. A
    // running process may not be listening yet; only a successful connection shows that it is.
    auto accepts = [&] {
        Display* d = XOpenDisplay(name_.c_str());
        if (d) XCloseDisplay(d);
        return d != nullptr;
    };
    // Each server gets a display number drawn at random from a wide range rather than the
    // lowest free one: with the lowest free number, parallel tests reuse a number the moment a
    // server ends, and the ending server's clean-up can take the new server's socket with it,
    // so a display that answered a moment ago refuses the next client.
    std::random_device seed;
    std::uniform_int_distribution<int> pick(200, 30000);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int number = pick(seed);
        // An X server holds such a lock file for its number, for example /tmp/.X1234-lock for
        // :1234. A number already taken uses up one of the eight attempts.
        if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
        name_ = ":" + std::to_string(number);
        server_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{"Xvfb", name_, "-screen", "0",
                                     std::to_string(options.width) + "x" + std::to_string(options.height) + "x24",
                                     "-nolisten", "tcp", "-noreset"},
            log);
        // A loaded machine starts a server in seconds, not milliseconds; only a fault waits a minute.
        wait_until([&] { return !server_->running() || accepts(); }, 60s);
        // Both checks are needed: if another server took the number first, the connection would
        // succeed although our own process has ended.
        if (server_->running() && accepts()) break;
        server_.reset();
        // An empty name after the loop is the sign that every attempt failed.
        name_.clear();
    }
    if (name_.empty()) throw std::runtime_error("Xvfb did not start: " + read_file(log));
    ::setenv("DISPLAY", name_.c_str(), 1);
    // Must come before the window manager and the test's window, since clients read the resources
    // on connecting. A value of 192 gives a content scale of 2.
    if (options.xft_dpi > 0) set_resources(name_, "Xft.dpi:\t" + std::to_string(options.xft_dpi) + "\n");
    if (!window_manager) return;
    ::setenv("HOME", dir_.c_str(), 1);  // openbox writes its session files there
    for (int attempt = 0; attempt < 3 && !window_manager_on(name_); ++attempt) {
        window_manager_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{"openbox", "--sm-disable"},
                                                              dir_ + "/openbox.log");
        // Stops early when openbox exits, so that the next attempt need not wait out the minute.
        wait_until([&] { return !window_manager_->running() || window_manager_on(name_); }, 60s);
    }
    if (!window_manager_on(name_)) throw std::runtime_error("openbox did not start: " + read_file(dir_ + "/openbox.log"));
}

// The window manager goes before the server it is a client of, and the directory with their logs
// goes last. The error_code form keeps a failed removal from throwing out of the destructor.
PrivateDisplay::~PrivateDisplay() {
    window_manager_.reset();
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// No shell is involved, so quotes do not group words and an argument cannot contain a blank. True
// means that the command succeeded, not that the window has drawn a frame with its effect.
bool xdotool(const std::string& arguments) {
    std::vector<std::string> argv{"xdotool"};
    std::istringstream words(arguments);
    for (std::string w; words >> w;) argv.push_back(w);
    ProcessOptions options;
    options.timeout = 60s;
    return run_process(argv, options).exit_code == 0;
}

bool commands_present(std::initializer_list<const char*> commands) {
    for (const char* command : commands) {
        // "command -v" is built into the shell, hence std::system rather than a direct start.
        if (std::system((std::string("command -v ") + command + " >/dev/null 2>&1").c_str()) != 0) return false;
    }
    return true;
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // Asks once more after the deadline, so a condition met during the last sleep still counts and
    // a limit of zero still gets one real answer.
    return ready();
}

// Call it from the main thread, as GLFW requires for its window and event functions.
void run_chrome_window(const std::function<void(ChromeWindowState&)>& script) {
    if (!glfwInit()) throw std::runtime_error("glfwInit failed");
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
    glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_TRUE);
    GLFWwindow* window = glfwCreateWindow(1200, 800, "velto", nullptr, nullptr);
    if (!window) {
        glfwTerminate();
        throw std::runtime_error("no window");
    }
    glfwSetWindowSizeLimits(window, 1050, 680, GLFW_DONT_CARE, GLFW_DONT_CARE);
    glfwSetWindowPos(window, 100, 100);
    if (auto icon = native_chrome::icon_data()) {
        GLFWimage image{icon->width, icon->height, icon->rgba.data()};
        glfwSetWindowIcon(window, 1, &image);
    }
    glfwMakeContextCurrent(window);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Without an ini file no window layout is carried over from one run to the next.
    io.IniFilename = nullptr;
    ImFontGlyphRangesBuilder ranges_builder;
    ranges_builder.AddRanges(io.Fonts->GetGlyphRangesDefault());
    ranges_builder.AddText(UI_TEXT);
    // The font atlas keeps a pointer to these ranges until it is built, so they must live beyond
    // the call that adds the font.
    ImVector<ImWchar> ranges;
    ranges_builder.BuildRanges(&ranges);
    ImFontConfig config;
    config.FontNo = 2;  // the Simplified Chinese face of the collection
    const char* cjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
    if (std::filesystem::exists(cjk)) io.Fonts->AddFontFromFileTTF(cjk, 20.0f, &config, ranges.Data);
    // The 20-pixel font is shown at 20 * 0.65 = 13 pixels.
    io.FontGlobalScale = 0.65f;
    ImGui::StyleColorsLight();
    ChromeWindowState state;
    g_crossing_state = &state;
    // Set before the toolkit's backend, which calls it from its own callback.
    glfwSetCursorEnterCallback(window, [](GLFWwindow*, int entered) {
        if (g_crossing_state) g_crossing_state->pointer_inside = entered != 0;
    });
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 330");

    std::atomic<bool> done{false};
    {
    // The enclosing block ends the host's life before the window and the toolkit are taken down.
    CountingHost host(window, state);
    native_chrome::configure_platform_window(host);

    std::thread runner([&] {
        // An exception leaving a thread's function would terminate the process, and the loop would
        // never see done.
        try {
            script(state);
        } catch (...) {
        }
        done = true;
        // Wakes the loop from its wait; done is set first, so the loop ends after the frame in
        // progress.
        glfwPostEmptyEvent();
    });
    auto frame_start = std::chrono::steady_clock::now();
    const float kDoubleClickTime = io.MouseDoubleClickTime;
    std::deque<float> slowest;
    while (!done) {
        // Input wakes the loop at once; without any, a frame still follows after about 20 ms,
        // which keeps the published state fresh.
        glfwWaitEventsTimeout(0.02);
        const auto now = std::chrono::steady_clock::now();
        state.frame_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now - frame_start).count());
        frame_start = now;
        // The exchange takes each request once, and the restore happens here because GLFW window
        // calls belong to this thread.
        if (state.restore_request.exchange(false)) glfwRestoreWindow(window);
        // The toolkit sees a double-click only in two frames less than its double-click time
        // apart: on a machine so loaded that a frame takes longer, no double-click could ever
        // land. The time stays the toolkit's own while frames are quicker, and otherwise covers
        // two of the slowest recent frames.
        slowest.push_back(static_cast<float>(state.frame_ms) / 1000.0f);
        if (slowest.size() > 30) slowest.pop_front();
        // With the toolkit's default of 0.30 s, a slowest frame of 0.1 s gives 0.25 and changes
        // nothing, while one of 0.2 s raises the limit to 0.5 s. A slow frame stops counting once
        // 30 newer ones have followed.
        io.MouseDoubleClickTime =
            std::max(kDoubleClickTime, 2.5f * *std::max_element(slowest.begin(), slowest.end()));
        native_chrome::update_platform_window(host);
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        native_chrome::show("示例仓库", host);

        ImGui::SetNextWindowPos(ImVec2(0, native_chrome::TITLE_BAR_HEIGHT));
        ImGui::SetNextWindowSize(ImVec2(io.DisplaySize.x, io.DisplaySize.y - native_chrome::TITLE_BAR_HEIGHT));
        ImGui::Begin("page", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings |
                         ImGuiWindowFlags_NoBringToFrontOnFocus);
        native_about::AboutPage page;
        page.logo = native_chrome::logo(host);
        native_about::show(page);
        ImGui::End();
        if (state.dialog) {
            // A close request is only counted; the dialog stays until the script clears the flag.
            if (modal_layer::begin(modal_layer::Slot::Commit, "##harness-dialog")) ++state.dialog_close_requests;
            ImGui::TextUnformatted("创建提交");
            ImGui::Dummy(ImVec2(360, 160));
            modal_layer::end();
        }
        modal_layer::end_frame();
        // The foreground list is drawn over all windows, so the icons stay visible above the
        // dialog too.
        ImDrawList& dl = *ImGui::GetForegroundDrawList();
        for (int i = 0; i < 6; ++i) {
            const auto kind = static_cast<FileIconKind>(i);
            const ImVec2 big(40.0f + i * 48.0f, io.DisplaySize.y - 90);
            native_file_icons::paint(dl, big, ImVec2(big.x + 32, big.y + 32), kind);
            // The 8-point offset centres the small icon under the big one: for i = 5 they span x
            // 288 to 304 and 280 to 312.
            const ImVec2 small(48.0f + i * 48.0f, io.DisplaySize.y - 40);
            native_file_icons::paint(dl, small, ImVec2(small.x + 16, small.y + 16), kind);
        }

        ImGui::Render();
        int fw = 0, fh = 0;
        // The viewport is in framebuffer pixels, which can differ from the window size in points.
        glfwGetFramebufferSize(window, &fw, &fh);
        glViewport(0, 0, fw, fh);
        glClearColor(0.96f, 0.96f, 0.97f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);

        int x = 0, y = 0, w = 0, h = 0;
        glfwGetWindowPos(window, &x, &y);
        glfwGetWindowSize(window, &w, &h);
        state.x = x;
        state.y = y;
        state.width = w;
        state.height = h;
        state.maximized = host.viewport().maximized.value_or(false);
        state.iconified = glfwGetWindowAttrib(window, GLFW_ICONIFIED) != 0;
        state.focused = glfwGetWindowAttrib(window, GLFW_FOCUSED) != 0;
        state.pointer_x = io.MousePos.x;
        state.pointer_y = io.MousePos.y;
        state.pointer_down = io.MouseDown[0];
        // MouseClicked holds only in the frame where the press arrives, so a held button counts
        // once.
        if (io.MouseClicked[0]) ++state.presses;
        // Raised last, so a script that sees the count grow also finds values at least as new as
        // that frame. The fields are separate atomics, and a read during publishing can mix two
        // frames.
        ++state.frames;
    }
    runner.join();
    }
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    // Comes after the backend's shutdown, which puts the earlier callback back in place. Only then
    // can the global be cleared and the state go out of scope.
    glfwSetCursorEnterCallback(window, nullptr);
    g_crossing_state = nullptr;
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
}

}  // namespace velto::test

// The program's own window on a private X server: it starts at 1440 × 900 with its Chinese texts
// baked, "打开仓库" runs the folder picker (a stand-in on PATH), the chosen repository opens, and a
// screenshot of the result goes to the build folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "repos/sidebar.h"
#include "ui/fonts.h"
#include "app/velto_app.h"
#include "app/window_main.h"
#include "support/chrome_harness.h"
#include "support/program_window_harness.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "support/screen_picture.h"
#include "support/stub_zenity.h"
#include "support/window_waits.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

struct Seen {
    ShownWindow window;
    std::atomic<long long> first_frame_us{-1};
    std::atomic<long long> window_ready_us{-1};
    std::atomic<bool> loaded{false};
    std::atomic<bool> started{false};  // the picker opened or the load began: the click arrived
    std::atomic<int> frames_with_missing_glyphs{0};
    std::atomic<bool> cjk{false};
    std::mutex mutex;
    std::map<std::string, ImVec2> text_at;  // window coordinates of texts drawn
    std::string root;
    std::string status;
};

class WindowTest : public SandboxTest {};

TEST_F(WindowTest, StartsWithChineseTextAndOpensTheRepositoryThePickerChose) {
    if (!commands_present({"Xvfb", "xdotool", "import"})) GTEST_SKIP() << "Xvfb, xdotool or import missing";
    Repo repo = Repo::init(sandbox.dir("示例仓库"));
    repo.commit_file("说明.md", "# 示例\n", "初始提交：添加说明文件");
    repo.commit_file("文档/指南.md", "第一版\n", "修复：提交图谱中文显示");
    repo.write("文档/指南.md", "第二版\n");
    const std::string root = fs::canonical(repo.path()).string();
    install_stub_zenity(sandbox, {root, 0});
    PrivateDisplay display(false);

    Seen seen;
    fonts::set_text_observer([&](std::string_view text, ImVec2 pos) {
        if (text != "打开仓库" && text != "仓库状态已更新") return;
        std::lock_guard lock(seen.mutex);
        seen.text_at.emplace(std::string(text), pos);
    });
    const fs::path shot = fs::path(VELTO_EXECUTABLE).parent_path() / "velto-window.png";
    fs::remove(shot);

    auto script = [&] {
        const FrameCount frames = frames_of(seen.window);
        if (!wait_until([&] { return seen.window.frames > 3 && seen.text_at.count("打开仓库"); }, kWindowWait)) return;
        ImVec2 button;
        {
            std::lock_guard lock(seen.mutex);
            button = seen.text_at["打开仓库"];
        }
        const ScreenPoint at = on_screen(seen.window, button, 10, 6);
        // A loaded machine can split the pointer's arrival and the click across frames so that the
        // button never sees the press: click again until the picker or the load has started.
        click_until(at, [&] { return seen.started.load(); }, frames);
        wait_until([&] { return seen.loaded.load(); }, kWindowWait);
        // Pointer away from the buttons, the window at rest, then the picture.
        rest_pointer_at(display.name(), {900, 500}, frames, program_content(seen.window));
        screenshot_root(shot.string());
    };

    WindowHooks hooks;
    hooks.after_frame = [&](VeltoApp& app, const fonts::FontSet& fonts, const ShownFrame& frame) {
        if (frame.index == 0) {
            seen.first_frame_us = frame.since_start.count();
            seen.window_ready_us = frame.window_ready.count();
        }
        if (fonts.pending() > 0) ++seen.frames_with_missing_glyphs;
        seen.cjk = fonts.has_cjk();
        {
            std::lock_guard lock(seen.mutex);
            seen.root = app.snapshot ? app.snapshot->root : "";
            seen.status = app.status_text;
        }
        seen.loaded = app.snapshot && app.snapshot->root == root && !app.busy;
        if (app.folder_picker || app.busy || app.snapshot) seen.started = true;
        note_frame(seen.window, frame);
        return true;
    };
    const int code = run_window_beside(hooks, script);

    EXPECT_EQ(code, 0);
    EXPECT_EQ(seen.window.width, 1440);
    EXPECT_EQ(seen.window.height, 900);
    EXPECT_TRUE(seen.cjk);
    EXPECT_EQ(seen.frames_with_missing_glyphs, 0);
    EXPECT_TRUE(seen.loaded) << "root " << seen.root << ", status " << seen.status;
    EXPECT_EQ(seen.status, "仓库状态已更新");
    EXPECT_TRUE(fs::exists(shot));
    // Start to first frame on screen, for the log: under Xvfb the window system and software
    // OpenGL take most of it (the context, then compiling the shaders at the first swap), and a
    // loaded machine stretches it at will, so no bound is checked here.
    std::printf("first frame on screen after %lld ms; window, OpenGL context and toolkit ready after %lld ms\n",
                seen.first_frame_us.load() / 1000, seen.window_ready_us.load() / 1000);
    EXPECT_GE(seen.first_frame_us, seen.window_ready_us);
}

// Runs the program's window until `step` answers false; `step` sees every frame on the GUI thread.
int run_until(const std::function<bool(VeltoApp&, const ShownFrame&)>& step) {
    WindowHooks hooks;
    hooks.after_frame = [&](VeltoApp& app, const fonts::FontSet&, const ShownFrame& frame) { return step(app, frame); };
    return run_window(hooks);
}

TEST_F(WindowTest, IdleWindowSwapsNoFrameAndSwapsAtOnceWhenABackgroundMessageArrives) {
    if (!commands_present({"Xvfb", "xdotool", "import"})) GTEST_SKIP() << "Xvfb, xdotool or import missing";
    PrivateDisplay display(false);
    using Clock = std::chrono::steady_clock;
    enum class Phase { Settling, Idle, Waiting, Done } phase = Phase::Settling;
    int quiet_frames = 0;          // frames in a row that were not swapped
    int idle_frames = 0, idle_swaps = 0;
    Clock::time_point phase_start = Clock::now();
    const Clock::time_point started = Clock::now();
    std::atomic<long long> sent_at_us{-1};
    bool adopted_frame_presented = false;
    long long adopted_after_us = -1;
    int frames_message_waited = 0;  // frames that ended with the message there but not taken

    const int code = run_until([&](VeltoApp& app, const ShownFrame& frame) {
        const auto now = Clock::now();
        if (now - started > 120s) return false;  // never normally reached
        switch (phase) {
            case Phase::Settling:
                // The start-up frames (atlas growth, first layout) go out; then the picture stays.
                quiet_frames = frame.presented ? 0 : quiet_frames + 1;
                if (quiet_frames >= 10) {
                    phase = Phase::Idle;
                    phase_start = now;
                }
                return true;
            case Phase::Idle:
                ++idle_frames;
                if (frame.presented) ++idle_swaps;
                // A second and a half of idle frames, and five of them at least however long a
                // loaded machine makes each: the logic goes on while nothing reaches the screen.
                if (now - phase_start < 1500ms || idle_frames < 5) return true;
                // A background job whose result changes the status line and opens the error dialog.
                app.start_job("后台任务", Work::Writes, [&sent_at_us, started]() -> JobResult {
                    std::this_thread::sleep_for(300ms);
                    sent_at_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
                    return fail("后台消息已到达");
                });
                phase = Phase::Waiting;
                return true;
            case Phase::Waiting:
                if (app.busy) {
                    if (app.job_receiver && app.job_receiver->ready()) ++frames_message_waited;
                    return true;
                }
                adopted_frame_presented = frame.presented;
                adopted_after_us =
                    std::chrono::duration_cast<std::chrono::microseconds>(now - started).count() - sent_at_us.load();
                phase = Phase::Done;
                return false;
            case Phase::Done: return false;
        }
        return false;
    });
    EXPECT_EQ(code, 0);
    ASSERT_EQ(phase, Phase::Done) << "the window never settled or the job result never came";
    // The logic keeps its pace (ten frames a second) while nothing reaches the screen.
    EXPECT_GE(idle_frames, 5);
    EXPECT_EQ(idle_swaps, 0);
    // The frame that took the message showed it, and it was the frame that came after the message
    // arrived: at most the frame already under way when it came ended without it. Counted in frames,
    // so a loaded machine that stretches each frame changes nothing; the time is for the log.
    EXPECT_TRUE(adopted_frame_presented);
    EXPECT_LE(frames_message_waited, 1);
    std::printf("message shown %lld ms after it was sent; %d frame(s) ended with it waiting\n", adopted_after_us / 1000,
                frames_message_waited);
}

TEST_F(WindowTest, AnIdentitysEmptyRecentListWrapsItsLineWithinTheSidebar) {
    if (!commands_present({"Xvfb"})) GTEST_SKIP() << "Xvfb missing";
    PrivateDisplay display(false);
    const fs::path shot = fs::path(VELTO_EXECUTABLE).parent_path() / "velto-window-empty-recent.png";
    fs::remove(shot);
    const std::string line(empty_recent_text(false));
    std::atomic<bool> drawn{false}, saved{false};
    ShownWindow window;
    fonts::set_text_observer([&](std::string_view text, ImVec2) {
        if (text == line) drawn = true;
    });
    auto script = [&] {
        wait_until([&] { return window.frames > 3 && drawn; }, kWindowWait);
        screen_at_rest(display.name(), frames_of(window), program_content(window));
        // The sidebar's top left, large enough for its default width and the line below the list.
        saved = save_screen_picture(display.name(), window.x, window.y, 480, 480, shot);
    };
    WindowHooks hooks;
    hooks.after_frame = [&](VeltoApp& app, const fonts::FontSet&, const ShownFrame& frame) {
        if (frame.index == 0) {
            // An identity of its own and no recent repositories: the list's line is the longer one.
            auto profile = native_identity::IdentityProfile::create("我", "Zhang San", "zhang@example.com");
            // Chosen in the picker, as the user does: the list shows only this identity's repositories.
            if (profile && app.identity_store.upsert(*profile)) {
                app.sync_identity_profiles();
                app.use_identity_id(profile->id);
            }
        }
        note_frame(window, frame);
        return true;
    };
    const int code = run_window_beside(hooks, script);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(drawn);
    EXPECT_TRUE(saved);
}

TEST_F(WindowTest, ScaledDesktopGetsALargerWindowWithTheSameLayoutInPoints) {
    if (!commands_present({"Xvfb", "xdotool", "import"})) GTEST_SKIP() << "Xvfb, xdotool or import missing";
    // Xft.dpi 192: two pixels per point.
    PrivateDisplay display(false, DisplayOptions{3000, 1900, 192});
    const fs::path shot = fs::path(VELTO_EXECUTABLE).parent_path() / "velto-window-scale2.png";
    fs::remove(shot);
    std::atomic<int> frames{0};
    ShownFrame last;
    std::mutex mutex;
    auto script = [&] {
        wait_until([&] { return frames > 10; }, kWindowWait);
        screen_at_rest(display.name(), frames_of(frames));
        screenshot_root(shot.string(), {0, 0, 2880, 1800});
    };
    WindowHooks hooks;
    hooks.after_frame = [&](VeltoApp&, const fonts::FontSet&, const ShownFrame& frame) {
        {
            std::lock_guard lock(mutex);
            last = frame;
        }
        ++frames;
        return true;
    };
    const int code = run_window_beside(hooks, script);
    EXPECT_EQ(code, 0);
    EXPECT_FLOAT_EQ(last.scale, 2.0f);
    EXPECT_EQ(last.width, 2880);
    EXPECT_EQ(last.height, 1800);
    EXPECT_TRUE(fs::exists(shot));
}

}  // namespace
}  // namespace velto::test

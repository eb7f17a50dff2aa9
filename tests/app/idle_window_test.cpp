// The program's window left alone with a repository whose remote answers: minimised, it puts no
// frame on screen while its logic goes on; shown again, the monitor line's count of seconds has
// gone on meanwhile and keeps counting. Screenshots of the three moments go to the build folder.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/velto_app.h"
#include "app/window_main.h"
#include "support/chrome_harness.h"
#include "support/process.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "support/window_waits.h"
#include "ui/fonts.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

// The count in "… · {} 秒前", or -1 when the text holds none.
int seconds_in(std::string_view text) {
    const std::size_t end = text.find(" 秒前");
    if (end == std::string_view::npos) return -1;
    std::size_t begin = end;
    while (begin > 0 && text[begin - 1] >= '0' && text[begin - 1] <= '9') --begin;
    if (begin == end) return -1;
    return std::stoi(std::string(text.substr(begin, end - begin)));
}

class IdleWindow : public SandboxTest {};

TEST_F(IdleWindow, MinimisedPresentsNothingAndTheSecondsCountHasGoneOnWhenShownAgain) {
    if (!commands_present({"Xvfb", "openbox", "import"})) GTEST_SKIP() << "Xvfb, openbox or import missing";
    Repo remote = Repo::init_bare(sandbox.dir("remote.git"));
    Repo repo = Repo::init(sandbox.dir("闲置仓库"));
    repo.commit_file("说明.md", "# 闲置\n", "初始提交：添加说明文件");
    repo.add_remote("origin", remote.path().string());
    repo.git({"push", "-q", "-u", "origin", "main"});
    const std::string root = fs::canonical(repo.path()).string();
    PrivateDisplay display(true);

    const fs::path folder = fs::path(VELTO_EXECUTABLE).parent_path();
    const fs::path shown_shot = folder / "velto-idle-shown.png";
    const fs::path minimised_shot = folder / "velto-idle-minimised.png";
    const fs::path again_shot = folder / "velto-idle-shown-again.png";
    for (const fs::path& shot : {shown_shot, minimised_shot, again_shot}) fs::remove(shot);

    // Written on the GUI thread, read by the script.
    std::atomic<int> seconds_drawn{-1};
    std::atomic<int> swaps{0};
    std::atomic<bool> ready{false}, hidden{false};
    std::atomic<int> hidden_frames{0}, hidden_presents{0};
    std::atomic<long long> first_hidden_us{-1}, last_hidden_us{-1};
    std::atomic<int> drawn_after_restore{0};
    // Asked by the script, done by the GUI thread at its next frame.
    std::atomic<bool> minimise{false}, restore{false}, restored{false}, done{false};
    fonts::set_text_observer([&](std::string_view text, ImVec2) {
        if (const int seconds = seconds_in(text); seconds >= 0) seconds_drawn = seconds;
    });
    // The script's requests wake the sleeping loop as a worker's message would.
    auto ask = [](std::atomic<bool>& flag) {
        flag = true;
        glfwPostEmptyEvent();
    };

    int seconds_minimised = -1, seconds_restored = -1, seconds_later = -1, swaps_minimised = 0, swaps_hidden_end = 0;
    std::thread script([&] {
        auto finish = [&] { ask(done); };
        if (!wait_until([&] { return ready && seconds_drawn >= 0; }, kWindowWait)) return finish();
        screenshot_root(shown_shot.string());

        ask(minimise);
        if (!wait_until([&] { return hidden_frames > 0; }, kWindowWait)) return finish();
        seconds_minimised = seconds_drawn;
        swaps_minimised = swaps;
        // The logic goes on without drawing (its timers wake it); three seconds of it.
        if (!wait_until([&] { return last_hidden_us - first_hidden_us >= 3'000'000; }, kWindowWait)) return finish();
        screenshot_root(minimised_shot.string());
        swaps_hidden_end = swaps;

        ask(restore);
        if (!wait_until([&] { return drawn_after_restore > 0 && seconds_drawn != seconds_minimised; }, kWindowWait)) {
            return finish();
        }
        seconds_restored = seconds_drawn;
        // And it keeps counting while shown.
        if (!wait_until([&] { return seconds_drawn > seconds_restored; }, kWindowWait)) return finish();
        seconds_later = seconds_drawn;
        screenshot_root(again_shot.string());
        finish();
    });

    WindowHooks hooks;
    hooks.watch_every.reset();  // the window sleeps as the program's own does
    hooks.after_frame = [&](VeltoApp& app, const fonts::FontSet&, const ShownFrame& frame) {
        if (frame.index == 0) {
            // The first fetch comes with the opening; no later one resets the count meanwhile.
            app.monitor.set_fetch_interval(3600, app.now());
            app.load_repo(root);
        }
        GLFWwindow* window = glfwGetCurrentContext();
        if (minimise.exchange(false)) glfwIconifyWindow(window);
        if (restore.exchange(false)) {
            glfwRestoreWindow(window);
            restored = true;
        }
        swaps = frame.swaps;
        ready = app.snapshot && app.snapshot->root == root && !app.busy &&
                app.monitor.remote_state.kind == native_auto_refresh::RemoteState::Kind::Reachable;
        if (!frame.drawn) {
            hidden = true;
            ++hidden_frames;
            if (frame.presented) ++hidden_presents;
            if (first_hidden_us < 0) first_hidden_us = frame.since_start.count();
            last_hidden_us = frame.since_start.count();
        } else if (restored && frame.presented) {
            ++drawn_after_restore;
        }
        return !done;
    };
    const int code = run_window(hooks);
    script.join();
    fonts::set_text_observer(nullptr);

    EXPECT_EQ(code, 0);
    ASSERT_GE(seconds_minimised, 0) << "the window never showed the remote's count of seconds";
    ASSERT_GT(hidden_frames, 1) << "the logic did not run while the window was minimised";
    EXPECT_EQ(hidden_presents, 0);
    EXPECT_EQ(swaps_hidden_end, swaps_minimised) << "frames reached the screen while the window was minimised";
    // Three seconds and more went by while minimised; the first frame shown again counts them.
    EXPECT_GE(seconds_restored, seconds_minimised + 3);
    EXPECT_GT(seconds_later, seconds_restored);
    for (const fs::path& shot : {shown_shot, minimised_shot, again_shot}) EXPECT_TRUE(fs::exists(shot)) << shot;
}

}  // namespace
}  // namespace velto::test

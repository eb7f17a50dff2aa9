// The push dialog in the program's own window on a private X server, against the HTTPS fixture:
// a replayed push of one ticked commit opened from the toolbar's tile, the undo of an unpushed commit
// asked for by the history table's right-click menu,
// and a push to two branches at once. The confirmations are pressed with the real pointer and each
// view is kept as a screenshot in the build folder.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ui/fonts.h"
#include "app/velto_app.h"
#include "app/window_main.h"
#include "push_fixture.h"
#include "support/chrome_harness.h"
#include "support/process.h"
#include "support/window_waits.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class PushDialogWindow : public test::PushTest {
protected:
    // Runs `call` on the GUI thread after the next frame and waits for it.
    void on_gui(std::function<void(VeltoApp&)> call) {
        std::promise<void> done;
        auto ready = done.get_future();
        {
            std::lock_guard lock(mutex);
            calls.emplace_back(std::move(call), std::move(done));
        }
        ASSERT_EQ(ready.wait_for(60s), std::future_status::ready);
    }
    bool gui_until(const std::function<bool(VeltoApp&)>& ready, std::chrono::seconds limit) {
        return test::wait_until(
            [&] {
                bool answer = false;
                on_gui([&](VeltoApp& app) { answer = ready(app); });
                return answer;
            },
            limit);
    }
    void run_calls(VeltoApp& app) {
        std::deque<std::pair<std::function<void(VeltoApp&)>, std::promise<void>>> now;
        {
            std::lock_guard lock(mutex);
            now.swap(calls);
        }
        for (auto& [call, done] : now) {
            call(app);
            done.set_value();
        }
    }
    // A press of the real pointer on the label, where frames drawn after the call show it and keep
    // it for three frames (a menu takes its place in its first frames). False when it never shows:
    // a right click that a slow frame lost opens no menu.
    bool press(const std::string& label, int button = 1, std::chrono::milliseconds limit = 30s) {
        const int asked = frames.load();
        const auto where = [&]() -> std::optional<test::ScreenPoint> {
            std::lock_guard lock(mutex);
            auto it = drawn.find(label);
            if (it == drawn.end() || it->second.frame <= asked) return std::nullopt;
            return test::ScreenPoint{window_x + static_cast<int>(it->second.at.x) + 8,
                                     window_y + static_cast<int>(it->second.at.y) + 6};
        };
        const auto at = test::steady_point(where, test::frames_of(frames), limit);
        if (!at || !test::move_pointer_and_wait(*at, test::frames_of(frames))) return false;
        test::xdotool("click " + std::to_string(button));
        return test::wait_for_frames(test::frames_of(frames), 2);
    }
    // Presses the label until the window's state shows the press was taken: a click that a slow
    // frame lost is pressed again, one that was taken is never repeated.
    bool press_until(const std::string& label, const std::function<bool(VeltoApp&)>& taken,
                     std::chrono::seconds limit = 60s) {
        const auto seen = [&] {
            bool done = false;
            on_gui([&](VeltoApp& a) { done = taken(a); });
            return done;
        };
        return test::wait_until([&] { return seen() || (press(label, 1, 10s), seen()); }, limit);
    }
    void screenshot(const std::string& name) {
        std::this_thread::sleep_for(400ms);
        const fs::path file = fs::path(VELTO_EXECUTABLE).parent_path() / name;
        fs::remove(file);
        test::ProcessOptions options;
        options.timeout = 60s;  // a loaded machine takes its time; only a hung import meets it
        test::run_process({"import", "-window", "root", file.string()}, options);
        EXPECT_TRUE(fs::exists(file)) << file;
    }
    static void tick(native_selective_push::PushDialog& d, std::initializer_list<std::string> targets,
                     std::initializer_list<std::string> commits) {
        for (auto& t : d.targets) t.selected = std::find(targets.begin(), targets.end(), t.name) != targets.end();
        for (auto& c : d.commits) c.selected = std::find(commits.begin(), commits.end(), c.id) != commits.end();
    }

    // Opens the dialog once the gate lets it, with the given ticks; false while it stays shut.
    static bool open_ticked(VeltoApp& a, std::initializer_list<std::string> targets,
                            std::initializer_list<std::string> commits) {
        if (!a.push_dialog) a.open_push_dialog();
        if (!a.push_dialog) return false;
        tick(*a.push_dialog, targets, commits);
        return true;
    }

    std::mutex mutex;
    std::deque<std::pair<std::function<void(VeltoApp&)>, std::promise<void>>> calls;
    struct Drawn {
        ImVec2 at;
        int frame = 0;  // the frames drawn before the one that showed it
    };
    std::map<std::string, Drawn> drawn;
    std::atomic<int> window_x{0}, window_y{0};
    std::atomic<int> frames{0};
};

TEST_F(PushDialogWindow, ReplayUndoAndTwoTargetsWithTheRealPointer) {
    if (!test::commands_present({"Xvfb", "xdotool", "import"})) GTEST_SKIP() << "Xvfb, xdotool or import missing";
    served_repo().git({"branch", "dev", "main"});
    served_repo().git({"branch", "release", "main"});
    clone_work();
    commit_abc();
    const std::string root = fs::canonical(work->path()).string();
    test::PrivateDisplay display(false);

    const std::set<std::string> labels = {"仅推送勾选提交", "确认选择性推送", "知道了", "确认撤销此提交",
                                          "推送到所选分支", "确认推送", "推送", "B", "撤销提交"};
    fonts::set_text_observer([&](std::string_view text, ImVec2 pos) {
        if (!labels.contains(std::string(text))) return;
        std::lock_guard lock(mutex);
        drawn[std::string(text)] = Drawn{pos, frames.load()};
    });
    std::atomic<bool> finished{false};
    std::string notice, status_after_undo;
    std::thread script([&] {
        const auto idle = [](VeltoApp& a) { return a.snapshot && !a.busy && a.push_dialog_idle(); };
        EXPECT_TRUE(gui_until(idle, 60s));

        // Only C, skipping B: copied onto the server's main.
        // The monitor's automatic fetch may start between two frames and shut the gate again.
        // The toolbar's tile opens the dialog; the monitor's automatic fetch may shut the gate again
        // between two frames, so the press is tried again until the dialog is there.
        EXPECT_TRUE(test::wait_until(
            [&] {
                bool open = false;
                on_gui([&](VeltoApp& a) { open = a.push_dialog.has_value(); });
                if (!open) press("推送", 1, 5s);
                on_gui([&](VeltoApp& a) { open = a.push_dialog.has_value(); });
                return open;
            },
            60s));
        on_gui([&](VeltoApp& a) {
            if (a.push_dialog) tick(*a.push_dialog, {"origin/main"}, {id_c});
        });
        EXPECT_TRUE(press_until("仅推送勾选提交", [](VeltoApp& a) {
            return a.push_strategy || (a.push_dialog && a.push_dialog->selection && a.push_dialog->selection->plan);
        }));
        EXPECT_TRUE(gui_until([](VeltoApp& a) { return a.push_dialog && a.push_dialog->selection && a.push_dialog->selection->plan; }, 120s));
        screenshot("velto-push-selective.png");
        EXPECT_TRUE(press_until("确认选择性推送", [](VeltoApp& a) { return !a.push_dialog; }));
        EXPECT_TRUE(gui_until([](VeltoApp& a) { return a.push_notice.has_value(); }, 120s));
        on_gui([&](VeltoApp& a) { notice = a.push_notice.value_or(""); });
        screenshot("velto-push-notice.png");
        EXPECT_TRUE(press_until("知道了", [](VeltoApp& a) { return !a.push_notice; }));
        EXPECT_TRUE(gui_until(idle, 120s));

        // B taken out, as the history table's "撤销提交" asks.
        EXPECT_TRUE(test::wait_until(
            [&] {
                if (press("B", 3)) press("撤销提交", 1, 10s);
                bool open = false;
                on_gui([&](VeltoApp& a) { open = a.push_dialog && a.push_dialog->undo_target == id_b; });
                return open;
            },
            60s));
        screenshot("velto-push-undo.png");
        EXPECT_TRUE(press_until("确认撤销此提交", [&](VeltoApp& a) { return !a.push_dialog || a.push_dialog->undo_target != id_b; }));
        EXPECT_TRUE(gui_until(idle, 120s));
        on_gui([&](VeltoApp& a) { status_after_undo = a.status_text; });

        // HEAD to dev and release in one push.
        EXPECT_TRUE(gui_until(idle, 120s));
        EXPECT_TRUE(gui_until([&](VeltoApp& a) { return open_ticked(a, {"origin/dev", "origin/release"}, {}); }, 60s));
        screenshot("velto-push-main.png");
        EXPECT_TRUE(press_until("推送到所选分支", [](VeltoApp& a) { return a.push_dialog && a.push_dialog->confirm_targets; }));
        EXPECT_TRUE(gui_until([](VeltoApp& a) { return a.push_dialog && a.push_dialog->confirm_targets; }, 120s));
        screenshot("velto-push-targets.png");
        EXPECT_TRUE(press_until("确认推送", [](VeltoApp& a) { return !a.push_dialog; }));
        EXPECT_TRUE(gui_until([](VeltoApp& a) { return !a.push_dialog && !a.busy; }, 120s));
        finished = true;
    });

    WindowHooks hooks;
    bool loading = false;
    hooks.after_frame = [&](VeltoApp& app, const fonts::FontSet&, const ShownFrame& frame) {
        window_x = frame.x;
        window_y = frame.y;
        ++frames;
        if (!loading) {
            app.load_repo(root);
            loading = true;
        }
        run_calls(app);
        return !finished;
    };
    const int code = run_window(hooks);
    script.join();
    fonts::set_text_observer(nullptr);
    EXPECT_EQ(code, 0);

    EXPECT_EQ(notice, "已将 1 个所选提交的改动复制到目标远程分支。当前本地分支未改动，后续同步前请检查是否出现分叉。");
    const std::string copied = server_ref("refs/heads/main");
    EXPECT_EQ(served_repo().git_line({"rev-parse", copied + "^"}), base);
    EXPECT_EQ(served_repo().git_line({"show", copied + ":c.txt"}), "c");
    EXPECT_EQ(status_after_undo, "仓库状态已更新");
    EXPECT_EQ(work->git({"log", "--format=%s", base + "..main"}), "C\nA\n");
    const std::string head = work->git_line({"rev-parse", "main"});
    EXPECT_EQ(server_ref("refs/heads/dev"), head);
    EXPECT_EQ(server_ref("refs/heads/release"), head);
}

}  // namespace
}  // namespace velto

// The sidebar and the deletion dialog in the program's own window on a private X server: a right
// click on a recent row, "永久删除本地文件夹…", the three steps ticked, clicked and typed with the
// real pointer and keyboard, and the folder gone. Each step is kept as a screenshot in the build
// folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "ui/fonts.h"
#include "app/velto_app.h"
#include "app/window_main.h"
#include "support/chrome_harness.h"
#include "support/program_window_harness.h"
#include "support/window_waits.h"
#include "support/process.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;
using native_repo_delete::DeleteDialog;

class DeleteWindow : public SandboxTest {};

// The script never touches VeltoApp. After each frame the hook copies the dialog's state into the
// atomics and, under typed_mutex, into `typed`, and the observer records text positions under its
// own mutex. The script waits on those copies, so a new condition needs a value that the hook
// publishes.
TEST_F(DeleteWindow, RightClickThroughTheThreeStepsRemovesTheFolder) {
    if (!commands_present({"Xvfb", "xdotool", "import"})) GTEST_SKIP() << "Xvfb, xdotool or import missing";
    Repo repo = Repo::init(sandbox.dir("projects") / "victim");
    repo.commit_file("README.md", "# victim\n", "first");
    repo.write("notes.txt", "untracked\n");
    Repo kept = Repo::init(sandbox.dir("projects") / "kept");
    kept.commit_file("a.txt", "a\n", "first");
    // The same string is listed as recent, typed into the dialog and looked for at the end. It is
    // resolved now because fs::canonical fails once the folder is gone.
    const std::string root = fs::canonical(repo.path()).string();
    const std::string kept_root = fs::canonical(kept.path()).string();
    PrivateDisplay display(false);
    const fs::path folder = fs::path(VELTO_EXECUTABLE).parent_path();
    const char* names[] = {"velto-sidebar-menu.png", "velto-delete-step1.png", "velto-delete-step2.png",
                           "velto-delete-step3.png", "velto-delete-done.png"};
    // Pictures left by an earlier run would satisfy the existence checks at the end, so they go
    // first.
    for (const char* name : names) fs::remove(folder / name);

    std::mutex mutex;
    std::map<std::string, ImVec2, std::less<>> text_at;  // where each text was drawn last
    // Entries are overwritten but never erased. A position found here means the text was drawn at
    // some time, not that it is still on screen.
    fonts::set_text_observer([&](std::string_view text, ImVec2 pos) {
        std::lock_guard lock(mutex);
        text_at.insert_or_assign(std::string(text), pos);
    });
    auto where = [&](const std::string& text) -> std::optional<ImVec2> {
        std::lock_guard lock(mutex);
        auto it = text_at.find(text);
        if (it == text_at.end()) return std::nullopt;
        return it->second;
    };
    ShownWindow window;
    const FrameCount frames = frames_of(window);
    std::atomic<bool> listed{false};
    // The hook sets `state` back to -1 in a frame without a dialog, while `step` keeps the last
    // value seen during confirmation.
    std::atomic<int> state{-1}, step{-1};
    std::atomic<bool> path_checked{false}, impact_checked{false}, success{false};
    std::mutex typed_mutex;
    std::string typed;
    auto pointer = [&](ImVec2 at, float dx, float dy) { return on_screen(window, at, dx, dy); };
    // Clicks a text until `reached` holds (a loaded machine may split move and press over frames).
    auto press = [&](const std::string& text, const std::function<bool()>& reached, int button = 1, float dx = 10) {
        // A condition that already holds gets no click, which matters for the tick boxes, where
        // one click more could take the tick away again.
        if (reached()) return true;
        const auto at = steady_point(
            [&]() -> std::optional<ScreenPoint> {
                const auto p = where(text);
                if (!p) return std::nullopt;
                return pointer(*p, dx, 6);
            },
            frames);
        if (!at) return false;
        ClickGesture how;
        how.button = button;
        return click_until(*at, reached, frames, how);
    };
    auto shot = [&](const char* name) {
        screen_at_rest(display.name(), frames, program_content(window));
        screenshot_root((folder / name).string());
    };

    // A step that fails ends the script without an assertion of its own. The checks after the
    // window has closed report it, since `state` is then not 3 and the later screenshots are
    // missing.
    auto script = [&] {
        if (!wait_until([&] { return listed.load() && where("victim").has_value(); }, kWindowWait)) return;
        // Button 3 is the right button under X, and the menu entry being drawn is the sign that
        // the click worked.
        if (!press("victim", [&] { return where("永久删除本地文件夹…").has_value(); }, 3)) return;
        move_pointer_and_wait(pointer(*where("永久删除本地文件夹…"), 30, 6), frames);
        shot(names[0]);
        if (!press("永久删除本地文件夹…", [&] { return state == 1; })) return;
        shot(names[1]);
        if (!press("我已核对完整文件夹路径", [&] { return path_checked.load(); })) return;
        if (!press("确认，下一步", [&] { return step == 1; })) return;
        if (!press("我理解删除范围，仍要永久删除整个文件夹", [&] { return impact_checked.load(); })) return;
        shot(names[2]);
        // This button has the same text as the one a step earlier, so its position is already
        // known before the new step is drawn. Progress is therefore judged by `step` and not by
        // the text.
        if (!press("确认，下一步", [&] { return step == 2; })) return;
        // The path field lies between the step's warning and the button row, a line below the
        // warning's top; the row below it is tried when the first click missed.
        constexpr const char* kWarning = "此操作无法在 velto 中撤销。请手动输入上方完整路径后再点击红色按钮。";
        if (!wait_until([&] { return where(kWarning).has_value(); }, kWindowWait)) return;
        auto typed_is = [&](const std::string& text) {
            std::lock_guard lock(typed_mutex);
            return typed == text;
        };
        // The offsets are tried in the order 26, 32, 20 below the warning's top. An attempt counts
        // only when the hook reports exactly the typed path, and a failed one is cleared so that
        // the next does not append to it.
        for (float dy : {26.0f, 32.0f, 20.0f}) {
            move_pointer_and_wait(pointer(*where(kWarning), 40, dy), frames);
            xdotool("click 1");
            wait_for_frames(frames, 2);
            // The delay is 30 ms a key, so a path of 100 characters takes about 3 seconds, well
            // inside the 30 second wait.
            xdotool("type --delay 30 " + root);
            if (wait_until([&] { return typed_is(root); }, 30s)) break;
            xdotool("key ctrl+a BackSpace");
            wait_until([&] { return typed_is(""); }, kWindowWait);
        }
        move_pointer_and_wait(pointer(*where("确认永久删除整个文件夹"), 30, 6), frames);
        shot(names[3]);
        // The test is "at least 2" because a small folder may be deleted between two frames.
        // `state` could then go from 1 straight to 3, and a wait for exactly 2 would miss it.
        if (!press("确认永久删除整个文件夹", [&] { return state >= 2; })) return;
        if (wait_until([&] { return state == 3; }, kWindowWait)) {
            move_pointer_and_wait({900, 600}, frames);
            shot(names[4]);
        }
    };

    WindowHooks hooks;
    hooks.after_frame = [&](VeltoApp& app, const fonts::FontSet&, const ShownFrame& frame) {
        note_frame(window, frame);
        // The list is filled once, in the first frame, and `listed` is set after it, so the script
        // starts only when the rows can be drawn.
        if (!listed) {
            app.recent_repos = std::vector<std::string>{kept_root, root};
            listed = true;
        }
        state = app.delete_dialog ? static_cast<int>(app.delete_dialog->state()) : -1;
        if (app.delete_dialog) {
            // Once the dialog leaves this stage, get_if returns null and the copied values stay as
            // they last were.
            if (auto* c = std::get_if<DeleteDialog::Confirm>(&app.delete_dialog->stage)) {
                step = static_cast<int>(c->step);
                path_checked = c->path_checked;
                impact_checked = c->impact_checked;
                std::lock_guard lock(typed_mutex);
                typed = c->typed_path;
            }
            if (auto* d = std::get_if<DeleteDialog::Done>(&app.delete_dialog->stage)) success = d->success;
        }
        return true;
    };
    const int code = run_window_beside(hooks, script);

    EXPECT_EQ(code, 0);
    // This also needs the dialog to be open still in the last frame, because the hook would
    // otherwise have stored -1.
    EXPECT_EQ(state, 3);
    EXPECT_TRUE(success);
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(fs::exists(kept_root));
    for (const char* name : names) EXPECT_TRUE(fs::exists(folder / name)) << name;
}

}  // namespace
}  // namespace velto::test

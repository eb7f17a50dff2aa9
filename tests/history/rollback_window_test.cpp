// The roll-back dialog in the program's own window on a private X server: the last confirmation
// step and the outcome, each kept as a screenshot in the build folder; the red button is pressed
// with the real pointer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "ui/fonts.h"
#include "app/velto_app.h"
#include "app/window_main.h"
#include "history/rollback_support.h"
#include "support/chrome_harness.h"
#include "support/program_window_harness.h"
#include "support/window_waits.h"
#include "support/process.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;
using native_rollback_ui::Confirmation;
using native_rollback_ui::RollbackDialog;

// Two strands run side by side here: the frame hook drives the application and raises flags, and
// the script waits for those flags, clicks and takes the screenshots. They share only the atomics,
// the window record and the button position under its mutex.
class RollbackWindow : public SandboxTest {};

TEST_F(RollbackWindow, FinalStepAndOutcomeOnScreen) {
    if (!commands_present({"Xvfb", "xdotool", "import"})) GTEST_SKIP() << "Xvfb, xdotool or import missing";
    History h = three_commits(sandbox.dir("仓库"));
    const std::string root = fs::canonical(h.repo.path()).string();
    PrivateDisplay display(false);
    const fs::path folder = fs::path(VELTO_EXECUTABLE).parent_path();
    const fs::path final_shot = folder / "velto-rollback-final.png";
    const fs::path done_shot = folder / "velto-rollback-finished.png";
    // Shots of an earlier run are removed, so the existence checks at the end speak for this one.
    fs::remove(final_shot);
    fs::remove(done_shot);

    constexpr const char* kButton = "确认备份并回退本地仓库";
    std::mutex mutex;
    std::optional<ImVec2> button;
    // Called for drawn text; the latest position of the button's label is kept, in the window's
    // coordinates.
    fonts::set_text_observer([&](std::string_view text, ImVec2 pos) {
        if (text != kButton) return;
        std::lock_guard lock(mutex);
        button = pos;
    });
    ShownWindow window;
    std::atomic<bool> at_final{false}, confirmed{false}, finished{false}, success{false};
    const FrameCount frames = frames_of(window);

    auto script = [&] {
        if (wait_until([&] { return at_final.load(); }, kWindowWait)) {
            screen_at_rest(display.name(), frames, program_content(window));
            screenshot_root(final_shot.string());
            ImVec2 at;
            {
                // The lock covers only the copy, so drawing is not held up during the click.
                // Without a recorded position the point lies far outside the window and hits
                // nothing.
                std::lock_guard lock(mutex);
                at = button.value_or(ImVec2(-1000, -1000));
            }
            // Clicked again only while the dialog still asks: a click that landed leaves the final step.
            click_until(on_screen(window, at, 10, 6), [&] { return confirmed.load(); }, frames);
            if (wait_until([&] { return finished.load(); }, kWindowWait)) {
                rest_pointer_at(display.name(), {5, 5}, frames, program_content(window));
                screenshot_root(done_shot.string());
            }
        }
    };

    // 0 loads the repository, 1 waits until the snapshot is there and nothing is busy, 2 fills in
    // the confirmation once the check has answered, 3 only reports to the script.
    int phase = 0;
    WindowHooks hooks;
    hooks.after_frame = [&](VeltoApp& app, const fonts::FontSet&, const ShownFrame& frame) {
        note_frame(window, frame);
        if (phase == 0) {
            app.load_repo(root);
            phase = 1;
        } else if (phase == 1 && app.snapshot && !app.busy) {
            app.begin_local_rollback(h.first);
            phase = 2;
        } else if (phase == 2 && app.rollback_dialog) {
            if (auto* c = std::get_if<Confirmation>(&app.rollback_dialog->stage)) {
                // The first two steps as the user ticks them; the texts typed as required.
                c->target_checked = true;
                c->advance(app.snapshot->local_branches);
                c->impact_checked = true;
                c->advance(app.snapshot->local_branches);
                // Typed after the second advance, which empties both fields on entering the final
                // step.
                c->typed_branch = c->plan.branch;
                c->typed_prefix = std::string(c->expected_prefix());
                phase = 3;
            }
        } else if (phase == 3) {
            // Raised one frame after the texts were filled in, so the final step has been drawn
            // with its button enabled before the script looks for it.
            at_final = true;
            // A dialog that closed or left Confirm both mean the click has landed, which stops the
            // script's clicking.
            if (!app.rollback_dialog || app.rollback_dialog->state() != RollbackDialog::State::Confirm) confirmed = true;
            if (app.rollback_dialog && app.rollback_dialog->state() == RollbackDialog::State::Finished) {
                // Stored before finished, so whoever sees finished also sees the right outcome.
                success = std::get<RollbackDialog::Finished>(app.rollback_dialog->stage).success;
                finished = true;
            }
        }
        return true;
    };
    const int code = run_window_beside(hooks, script);

    EXPECT_EQ(code, 0);
    EXPECT_TRUE(at_final);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(success);
    // Asks the repository itself, not the dialog, whether the roll-back took place.
    EXPECT_EQ(h.repo.head(), h.first);
    EXPECT_TRUE(fs::exists(final_shot));
    EXPECT_TRUE(fs::exists(done_shot));
}

}  // namespace
}  // namespace velto::test

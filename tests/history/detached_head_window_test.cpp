// A detached HEAD in the program's own window on a private X server: the history shows the commit
// made there, counted in the header and marked as HEAD; the switch to a branch then goes through
// and the notice names the commit it left on no branch and how to keep it; "知道了" closes it.
// Each state is kept as a screenshot in the build folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "ui/fonts.h"
#include "app/velto_app.h"
#include "app/window_main.h"
#include "history/history_view.h"
#include "support/chrome_harness.h"
#include "support/program_window_harness.h"
#include "support/process.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "support/window_waits.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

class DetachedHeadWindow : public SandboxTest {};

TEST_F(DetachedHeadWindow, TheHistoryCountsAndMarksHeadAndTheSwitchAwayNamesWhatItLeft) {
    if (!commands_present({"Xvfb", "xdotool", "import"})) GTEST_SKIP() << "Xvfb, xdotool or import missing";
    Repo repo = Repo::init(sandbox.dir("游离仓库"));
    repo.commit_file("a.txt", "1\n", "第一版");
    repo.commit_file("a.txt", "2\n", "第二版");
    repo.branch("dev");
    repo.git({"checkout", "-q", "--detach"});
    const std::string left = repo.commit_file("b.txt", "b\n", "游离时的提交");
    const std::string left_row_id(short_id(left));  // as the table's commit column has it
    const std::string left_short = repo.git_line({"rev-parse", "--short", "HEAD"});  // as git abbreviates it
    const std::string root = fs::canonical(repo.path()).string();

    PrivateDisplay display(false);
    const fs::path folder = fs::path(VELTO_EXECUTABLE).parent_path();
    const fs::path shots[] = {folder / "velto-detached-history.png", folder / "velto-detached-switch-notice.png",
                              folder / "velto-detached-after-switch.png"};
    for (const auto& s : shots) fs::remove(s);

    std::mutex mutex;
    std::vector<float> head_labels;  // heights of the "HEAD" labels of the last frame
    std::optional<float> left_row;   // height of the left commit's id of the last frame
    std::optional<ImVec2> close_button;
    std::vector<std::string> frame_texts;
    std::vector<float> next_labels;
    std::optional<float> next_row;
    std::optional<ImVec2> next_button;
    std::vector<std::string> next_texts;
    fonts::set_text_observer([&](std::string_view text, ImVec2 pos) {
        std::lock_guard lock(mutex);
        if (text == "HEAD") next_labels.push_back(pos.y);
        if (text == left_row_id) next_row = pos.y;
        if (text == "知道了") next_button = pos;
        next_texts.emplace_back(text);
    });

    ShownWindow window;
    std::atomic<int> step{0};
    std::atomic<bool> ready{false}, noticed{false}, closed{false};
    const FrameCount frames = frames_of(window);
    // Away from the rows and their hover texts.
    auto rest = [&] {
        rest_pointer_at(display.name(), on_screen(window, ImVec2(700, static_cast<float>(window.height - 8))), frames,
                        program_content(window));
    };

    auto script = [&] {
        if (wait_until([&] { return ready.load(); }, kWindowWait)) {
            rest();
            screenshot_root(shots[0].string());
            step = 1;
            if (wait_until([&] { return noticed.load(); }, kWindowWait)) {
                rest();
                screenshot_root(shots[1].string());
                ImVec2 at;
                {
                    std::lock_guard lock(mutex);
                    at = close_button.value_or(ImVec2(-1000, -1000));
                }
                click_until(on_screen(window, at, 8, 6), [&] { return closed.load(); }, frames);
                rest();
                screenshot_root(shots[2].string());
            }
        }
    };

    std::size_t count_shown = 0, rows_shown = 0;
    bool header_drawn = false, head_on_its_row = false;
    std::string notice, status, after_branch;
    int phase = 0;
    WindowHooks hooks;
    hooks.after_frame = [&](VeltoApp& app, const fonts::FontSet&, const ShownFrame& frame) {
        note_frame(window, frame);
        {
            std::lock_guard lock(mutex);
            head_labels = std::exchange(next_labels, {});
            left_row = std::exchange(next_row, std::nullopt);
            close_button = std::exchange(next_button, std::nullopt);
            frame_texts = std::exchange(next_texts, {});
        }
        const auto& m = app.history_model_slot.model;
        const bool model_ready = app.snapshot && m && m->shows(*app.snapshot) && !app.history_model_slot.building;
        if (phase == 0) {
            app.monitor.auto_fetch = false;
            app.load_repo(root);
            phase = 1;
        } else if (phase == 1 && !app.busy && model_ready && left_row && !head_labels.empty()) {
            count_shown = app.snapshot->commits.size();
            rows_shown = m->rows().size();
            const std::string header = native_history_view::page_summary(*app.snapshot, app.branch_scope);
            header_drawn = std::find(frame_texts.begin(), frame_texts.end(), header) != frame_texts.end();
            // A frame drawn again after the glyph atlas grew draws its texts twice, in the same places.
            head_on_its_row = std::all_of(head_labels.begin(), head_labels.end(), [&](float at) {
                return std::fabs(at - *left_row) < native_history_view::ROW_HEIGHT / 2;
            });
            ready = true;
            phase = 2;
        } else if (phase == 2 && step >= 1) {
            app.switch_local_branch("main");
            phase = 3;
        } else if (phase == 3 && !app.busy && app.push_notice && close_button) {
            notice = *app.push_notice;
            status = app.status_text;
            noticed = true;
            phase = 4;
        } else if (phase == 4 && !app.push_notice) {
            after_branch = app.snapshot ? app.snapshot->branch : "";
            closed = true;
            phase = 5;
        }
        return true;
    };
    const int code = run_window_beside(hooks, script);

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(ready);
    EXPECT_EQ(count_shown, 3u);
    EXPECT_EQ(rows_shown, count_shown);
    EXPECT_TRUE(header_drawn);
    EXPECT_TRUE(head_on_its_row);
    ASSERT_TRUE(noticed);
    EXPECT_EQ(notice, "离开游离的 HEAD 时留下了 1 个提交，它不属于任何分支：\n\n  " + left_short +
                          " 游离时的提交\n\n如需保留，现在就可以在终端中从原 HEAD 创建一个新分支：\n  git branch <新分支名> " +
                          left_short);
    EXPECT_EQ(status, "切换分支提示 · 查看说明");
    EXPECT_TRUE(closed);
    EXPECT_EQ(after_branch, "main");
    EXPECT_EQ(repo.git_line({"rev-parse", "--abbrev-ref", "HEAD"}), "main");
    // The commit itself is still in the repository: only no ref holds it.
    EXPECT_EQ(repo.git_line({"cat-file", "-t", left}), "commit");
    for (const auto& s : shots) EXPECT_TRUE(fs::exists(s)) << s;
}

}  // namespace
}  // namespace velto::test

// The file-status page in the program's own window on a private X server, driven with the
// pointer and the keyboard: a repository with staged, unstaged and untracked files with Chinese
// names; a file is chosen and its diff shown, staged, and committed through the dialog. A
// screenshot of each step goes to the build folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "ui/fonts.h"
#include "app/velto_app.h"
#include "app/window_main.h"
#include "identity/identity.h"
#include "platform/keyring.h"
#include "support/chrome_harness.h"
#include "support/window_waits.h"
#include "support/process.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "support/shown_repository.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

// What the GUI thread saw in its last frame, for the script's thread.
struct Seen {
    std::mutex mutex;
    std::vector<std::pair<std::string, ImVec2>> drawing;  // texts of the frame being drawn
    std::vector<std::pair<std::string, ImVec2>> texts;    // texts of the last finished frame
    int x = 0, y = 0, width = 0, height = 0;
    int frames = 0;
    bool busy = false;
    bool dialog = false;
    std::string diff_key;
    std::string diff_text;
    std::vector<std::string> staged;
    std::string head_subject;
    std::string error;

    // The window position of a text drawn last frame, nearest to the row at `y` when given.
    std::optional<ImVec2> find(std::string_view text, std::optional<float> row = std::nullopt) {
        std::lock_guard lock(mutex);
        std::optional<ImVec2> best;
        for (const auto& [t, p] : texts) {
            if (t != text) continue;
            if (row && std::abs(p.y - *row) > 6) continue;
            if (!best || (row && p.x < best->x)) best = p;
            if (!row) break;
        }
        return best;
    }
};

class FilesWindow : public SandboxTest {};

TEST_F(FilesWindow, ChoosesAFileStagesItAndCommitsItThroughTheDialog) {
    if (!commands_present({"Xvfb", "xdotool", "import"})) GTEST_SKIP() << "Xvfb, xdotool or import missing";
    native_keyring::use_memory_keyring();
    Repo repo = Repo::init(sandbox.dir("示例仓库"));
    repo.commit_file("源码/主程序.c", "int main(void) {\n    return 0;\n}\n", "初始提交");
    repo.commit_file("说明.md", "# 示例\n", "添加说明");
    repo.write("说明.md", "# 示例\n\n第二段说明。\n");
    repo.git({"add", "说明.md"});
    repo.write("源码/主程序.c", "#include <stdio.h>\n\nint main(void) {\n    puts(\"你好\");\n    return 0;\n}\n");
    repo.write("笔记 草稿.txt", "未跟踪的笔记\n");
    const std::string root = fs::canonical(repo.path()).string();
    const fs::path folder = fs::path(VELTO_EXECUTABLE).parent_path();
    const char* names[] = {"velto-files-1-page.png", "velto-files-2-diff.png", "velto-files-3-staged.png",
                           "velto-files-4-dialog.png", "velto-files-5-committed.png"};
    for (const char* n : names) fs::remove(folder / n);

    PrivateDisplay display(false);
    Seen seen;
    fonts::set_text_observer([&](std::string_view text, ImVec2 pos) {
        std::lock_guard lock(seen.mutex);
        seen.drawing.emplace_back(std::string(text), pos);
    });
    std::atomic<bool> done{false};
    std::vector<std::string> failures;
    const FrameCount frames = [&seen] {
        std::lock_guard lock(seen.mutex);
        return seen.frames;
    };
    auto content = [&] {
        std::lock_guard lock(seen.mutex);
        return program_content(seen.x, seen.y, seen.width, seen.height);
    };
    auto shot = [&](const char* name) {
        rest_pointer_at(display.name(), {1500, 950}, frames, content());
        ProcessOptions options;
        options.timeout = 60s;
        run_process({"import", "-window", "root", "-crop", "1440x900+0+0", (folder / name).string()}, options);
    };
    auto on_screen = [&](ImVec2 p, float dx, float dy) {
        std::lock_guard lock(seen.mutex);
        return ScreenPoint{seen.x + static_cast<int>(p.x + dx), seen.y + static_cast<int>(p.y + dy)};
    };
    auto click_at = [&](ImVec2 p, float dx = 4, float dy = 6) {
        move_pointer_and_wait(on_screen(p, dx, dy), frames);
        xdotool("click 1");
    };
    auto fail_step = [&](const char* what) {
        shot("velto-files-failed.png");
        std::lock_guard lock(seen.mutex);
        failures.push_back(std::string(what) + " (error: " + seen.error + ")");
        return false;
    };
    auto step = [&](const char* what, const std::function<bool()>& ready, std::chrono::milliseconds limit = kWindowWait) {
        return wait_until(ready, limit) || fail_step(what);
    };
    // Clicks at `p` until `landed` holds, then waits for `ready`; for clicks one more cannot overshoot.
    auto click_step = [&](ImVec2 p, const char* what, const std::function<bool()>& landed, const std::function<bool()>& ready,
                          float dx = 4, float dy = 6) {
        return (click_until(on_screen(p, dx, dy), landed, frames) && wait_until(ready, kWindowWait)) || fail_step(what);
    };
    auto state = [&](const std::function<bool(Seen&)>& f) {
        return [&seen, f] {
            std::lock_guard lock(seen.mutex);
            return f(seen);
        };
    };

    std::thread script([&] {
        const std::string unstaged = "源码/主程序.c";
        do {
            if (!step("page shown", [&] { return seen.find(unstaged).has_value() && seen.find("笔记 草稿.txt"); })) break;
            shot(names[0]);

            if (!click_step(*seen.find(unstaged), "diff shown", state([](Seen& s) { return s.diff_key == "unstaged:源码/主程序.c"; }),
                            state([](Seen& s) {
                                return s.diff_key == "unstaged:源码/主程序.c" && s.diff_text.find("@@") != std::string::npos;
                            }))) break;
            shot(names[1]);

            const ImVec2 path = *seen.find(unstaged);
            auto plus = seen.find("+", path.y);
            if (!plus) {
                failures.push_back("no + on the row");
                break;
            }
            const auto staged = state([&](Seen& s) {
                return !s.busy && std::find(s.staged.begin(), s.staged.end(), unstaged) != s.staged.end();
            });
            if (!click_step(*plus, "file staged", state([&](Seen& s) {
                    return s.busy || std::find(s.staged.begin(), s.staged.end(), unstaged) != s.staged.end();
                }), staged, 2, 5)) break;
            shot(names[2]);

            const auto dialog_open = [&] { return seen.find("填写本次提交的说明…").has_value(); };
            if (!click_step(*seen.find("填写提交信息"), "dialog open", dialog_open, dialog_open)) break;
            // The dialog takes its size in its first frames.
            screen_at_rest(display.name(), frames, content());
            click_at(*seen.find("填写本次提交的说明…"));
            wait_for_frames(frames, 2);
            // The harness splits its arguments at blanks, and "type" takes all that follow: one
            // word a run, blanks as keys.
            bool first = true;
            for (const char* word : {"Add", "greeting", "to", "the", "main", "program"}) {
                if (!first) xdotool("key space");
                xdotool(std::string("type --delay 40 ") + word);
                first = false;
            }
            if (!step("message typed", [&] { return seen.find("Add greeting to the main program").has_value(); })) break;
            shot(names[3]);

            if (!click_step(*seen.find("提交全部已暂存文件"), "committed", state([](Seen& s) { return s.busy || !s.dialog; }),
                            state([](Seen& s) {
                                return !s.busy && !s.dialog && s.head_subject == "Add greeting to the main program";
                            }))) break;
            shot(names[4]);
        } while (false);
        done = true;
    });

    WindowHooks hooks;
    hooks.after_frame = [&](VeltoApp& app, const fonts::FontSet&, const ShownFrame& frame) {
        if (frame.index == 0) {
            auto p = native_identity::IdentityProfile::create("工作", "Zhang San", "zhang@example.com");
            EXPECT_TRUE(p.has_value());
            EXPECT_TRUE(app.identity_store.upsert(*p).has_value());
            EXPECT_TRUE(app.identity_store.set_active(p->id).has_value());
            app.sync_identity_profiles();
            show_repository(app, root, Page::Files);
        }
        std::lock_guard lock(seen.mutex);
        seen.texts = std::move(seen.drawing);
        seen.drawing.clear();
        seen.x = frame.x;
        seen.y = frame.y;
        seen.width = frame.width;
        seen.height = frame.height;
        ++seen.frames;
        seen.busy = app.busy;
        seen.dialog = app.commit_dialog_open;
        seen.diff_key = app.diff_key;
        seen.diff_text = app.diff_text;
        seen.error = app.error_message.value_or("");
        seen.staged.clear();
        if (app.snapshot) {
            for (const RepoFile& f : app.snapshot->files) {
                if (f.staged) seen.staged.push_back(f.path);
            }
            seen.head_subject = app.snapshot->commits.empty() ? "" : std::string(app.snapshot->commits[0].subject);
        }
        return !done;
    };
    const int code = run_window(hooks);
    script.join();
    fonts::set_text_observer(nullptr);
    native_keyring::use_system_keyring();

    EXPECT_EQ(code, 0);
    EXPECT_TRUE(failures.empty()) << failures.front();
    for (const char* n : names) EXPECT_TRUE(fs::exists(folder / n)) << n;
    EXPECT_EQ(repo.git_line({"log", "-1", "--format=%s|%an"}), "Add greeting to the main program|Zhang San");
    // Every staged file went in; the untracked one stays out.
    EXPECT_EQ(repo.git({"-c", "core.quotePath=false", "show", "--name-only", "--format=", "HEAD"}), "源码/主程序.c\n说明.md\n");
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
    EXPECT_EQ(repo.git({"-c", "core.quotePath=false", "ls-files", "--others"}), "笔记 草稿.txt\n");
}

}  // namespace
}  // namespace velto::test

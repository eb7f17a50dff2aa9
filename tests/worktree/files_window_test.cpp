// The file-status page in the program's own window on a private X server, driven with the
// pointer and the keyboard: a repository with staged, unstaged and untracked files with Chinese
// names; a file is chosen and its diff shown, staged, and committed through the dialog. A
// screenshot of each step goes to the build folder.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>

#include "ui/fonts.h"
#include "app/velto_app.h"
#include "app/window_main.h"
#include "platform/keyring.h"
#include "support/chrome_harness.h"
#include "support/program_window_harness.h"
#include "support/window_waits.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "support/shown_repository.h"

namespace velto::test {
namespace {

// What the GUI thread saw in its last frame, for the script's thread; `drawn.mutex` guards it.
struct Seen {
    DrawnTexts drawn;
    bool busy = false;
    bool dialog = false;
    // Holds the group and the path of the diff on show, as in "unstaged:源码/主程序.c". The script
    // checks it together with the text, so that another file's diff cannot pass for the one asked
    // for.
    std::string diff_key;
    std::string diff_text;
    std::vector<std::string> staged;
    std::string head_subject;
    std::string error;
};

class FilesWindow : public SandboxTest {};

TEST_F(FilesWindow, ChoosesAFileStagesItAndCommitsItThroughTheDialog) {
    // The test needs a virtual X server, a tool that sends pointer and key events and one that
    // takes pictures; a machine without them skips it instead of failing.
    if (!commands_present({"Xvfb", "xdotool", "import"})) GTEST_SKIP() << "Xvfb, xdotool or import missing";
    // Keeps the run away from the keyring of the desktop session. The system one is put back once
    // the window has closed.
    native_keyring::use_memory_keyring();
    Repo repo = Repo::init(sandbox.dir("示例仓库"));
    repo.commit_file("源码/主程序.c", "int main(void) {\n    return 0;\n}\n", "初始提交");
    repo.commit_file("说明.md", "# 示例\n", "添加说明");
    repo.write("说明.md", "# 示例\n\n第二段说明。\n");
    repo.git({"add", "说明.md"});
    repo.write("源码/主程序.c", "#include <stdio.h>\n\nint main(void) {\n    puts(\"你好\");\n    return 0;\n}\n");
    repo.write("笔记 草稿.txt", "未跟踪的笔记\n");
    // Resolves links, in case the temporary folder is reached through one, so that the program
    // gets the real path of the repository.
    const std::string root = fs::canonical(repo.path()).string();
    const fs::path folder = fs::path(VELTO_EXECUTABLE).parent_path();
    const char* names[] = {"velto-files-1-page.png", "velto-files-2-diff.png", "velto-files-3-staged.png",
                           "velto-files-4-dialog.png", "velto-files-5-committed.png"};
    // Pictures of an earlier run are removed first; otherwise the existence checks at the end
    // could pass on old files.
    for (const char* n : names) fs::remove(folder / n);

    PrivateDisplay display(false);
    Seen seen;
    // A reference into seen, not a copy: the texts and the other fields are guarded by the same
    // mutex.
    DrawnTexts& drawn = seen.drawn;
    observe_texts(drawn);
    const ShownWindow& window = drawn.window;
    const FrameCount frames = frames_of(window);
    // The GUI thread rewrites this string in each frame, so the script's thread copies it under
    // the lock.
    auto error = [&] {
        std::lock_guard lock(drawn.mutex);
        return seen.error;
    };
    ScriptSteps steps{display.name(), window, folder / "velto-files-failed.png", error};
    auto shot = [&](const char* name) { window_picture(display.name(), window, folder / name); };
    // Wraps a question about seen so that it is asked with the mutex held. A wait can then repeat
    // it while the GUI thread goes on drawing.
    auto state = [&](std::function<bool(Seen&)> f) { return asked_under(drawn.mutex, seen, std::move(f)); };

    auto script = [&] {
        const std::string unstaged = "源码/主程序.c";
        // A loop that runs once, so that a break leaves the script at the first failed step. The
        // later steps build on the earlier ones and would just wait in vain.
        do {
            if (!step(steps, "page shown", [&] { return drawn.find(unstaged).has_value() && drawn.find("笔记 草稿.txt"); })) break;
            shot(names[0]);

            // The click has worked once the key names the file. The text is then waited for
            // separately, until it contains "@@", the mark of a hunk header, so the picture shows
            // a real diff.
            if (!click_step(steps, drawn.find(unstaged), "diff shown",
                            state([](Seen& s) { return s.diff_key == "unstaged:源码/主程序.c"; })) ||
                !step(steps, "diff shown", state([](Seen& s) {
                    return s.diff_key == "unstaged:源码/主程序.c" && s.diff_text.find("@@") != std::string::npos;
                }))) break;
            shot(names[1]);

            const ImVec2 path = *drawn.find(unstaged);
            // Other rows can have a + of their own, so it is looked up at the height of this path.
            auto plus = drawn.find("+", path.y);
            if (!plus) {
                steps.failures.push_back("no + on the row");
                break;
            }
            // The final state: the job is over and the new snapshot lists the file as staged.
            const auto staged = state([&](Seen& s) {
                return !s.busy && std::find(s.staged.begin(), s.staged.end(), unstaged) != s.staged.end();
            });
            // Being busy is enough to show that the click was taken, since the staging may still
            // be running. The step after it waits for the final state.
            if (!click_step(steps, plus, "file staged", state([&](Seen& s) {
                    return s.busy || std::find(s.staged.begin(), s.staged.end(), unstaged) != s.staged.end();
                }), 2, 5) || !step(steps, "file staged", staged)) break;
            shot(names[2]);

            const auto dialog_open = [&] { return drawn.find("填写本次提交的说明…").has_value(); };
            if (!click_step(steps, drawn.find("填写提交信息"), "dialog open", dialog_open) ||
                !step(steps, "dialog open", dialog_open)) break;
            // The dialog takes its size in its first frames.
            screen_at_rest(display.name(), frames, program_content(window));
            // The field is looked up now and not before the wait, because its place can change
            // while the dialog finds its size.
            click_at(window, *drawn.find("填写本次提交的说明…"));
            // Gives the click time to put the focus into the field before the first key arrives.
            wait_for_frames(frames, 2);
            // The harness splits its arguments at blanks, and "type" takes all that follow: one
            // word a run, blanks as keys.
            bool first = true;
            for (const char* word : {"Add", "greeting", "to", "the", "main", "program"}) {
                if (!first) xdotool("key space");
                xdotool(std::string("type --delay 40 ") + word);
                first = false;
            }
            // The whole message has to be drawn as one text, which shows that the words and the
            // separate space keys arrived complete and in order.
            if (!step(steps, "message typed", [&] { return drawn.find("Add greeting to the main program").has_value(); })) break;
            shot(names[3]);

            // As with staging, a first condition shows that the click was taken, and a second
            // waits until the job is over, the dialog closed and the new subject at the head.
            if (!click_step(steps, drawn.find("提交全部已暂存文件"), "committed", state([](Seen& s) { return s.busy || !s.dialog; })) ||
                !step(steps, "committed", state([](Seen& s) {
                    return !s.busy && !s.dialog && s.head_subject == "Add greeting to the main program";
                }))) break;
            shot(names[4]);
        } while (false);
    };

    WindowHooks hooks;
    hooks.after_frame = [&](VeltoApp& app, const fonts::FontSet&, const ShownFrame& frame) {
        // The repository is opened from inside the first frame, so the app is touched on its own
        // thread and not from the script's.
        if (frame.index == 0) {
            activate_work_identity(app);
            show_repository(app, root, Page::Files);
        }
        // The lock is held until the function returns, so the script sees texts and fields that
        // belong to the same frame.
        const auto lock = take_frame(drawn, frame);
        seen.busy = app.busy;
        seen.dialog = app.commit_dialog_open;
        seen.diff_key = app.diff_key;
        seen.diff_text = app.diff_text;
        seen.error = app.error_message.value_or("");
        // Built anew in each frame; without the clearing, paths would pile up and a file no longer
        // staged would still be found.
        seen.staged.clear();
        if (app.snapshot) {
            for (const RepoFile& f : app.snapshot->files) {
                if (f.staged) seen.staged.push_back(f.path);
            }
            // A repository without commits gives an empty subject. While there is no snapshot the
            // last subject is kept.
            seen.head_subject = app.snapshot->commits.empty() ? "" : std::string(app.snapshot->commits[0].subject);
        }
        return true;
    };
    const int code = run_window_beside(hooks, script);
    native_keyring::use_system_keyring();

    EXPECT_EQ(code, 0);
    // The message after << is evaluated only when the check fails, and then the list has at least
    // one entry, so front() is valid.
    EXPECT_TRUE(steps.failures.empty()) << steps.failures.front();
    for (const char* n : names) EXPECT_TRUE(fs::exists(folder / n)) << n;
    EXPECT_EQ(repo.git_line({"log", "-1", "--format=%s|%an"}), "Add greeting to the main program|Zhang San");
    // Every staged file went in; the untracked one stays out.
    EXPECT_EQ(repo.git({"-c", "core.quotePath=false", "show", "--name-only", "--format=", "HEAD"}), "源码/主程序.c\n说明.md\n");
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
    // Without core.quotePath=false git prints names outside ASCII as quoted octal escapes, and the
    // comparison with the plain name would fail.
    EXPECT_EQ(repo.git({"-c", "core.quotePath=false", "ls-files", "--others"}), "笔记 草稿.txt\n");
}

}  // namespace
}  // namespace velto::test

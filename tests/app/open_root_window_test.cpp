// A project repository nested in a dotfiles repository, open in the program's own window on a
// private X server, loses its .git: the window stops reading it, keeps its title, and every action
// it offers on the project (roll back a hunk, stage, unstage, commit, pull, push) is refused with a
// message naming the folder, while the dotfiles repository's HEAD, index and files stay exactly as
// they were. A screenshot of each refusal goes to the build folder.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>

#include "app/velto_app.h"
#include "app/window_main.h"
#include "git/snapshot.h"
#include "platform/keyring.h"
#include "support/chrome_harness.h"
#include "support/program_window_harness.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "support/shown_repository.h"
#include "support/window_waits.h"
#include "support/work_state.h"
#include "ui/fonts.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

// What the GUI thread saw in its last frame, for the script's thread; `drawn.mutex` guards it.
struct Seen {
    DrawnTexts drawn;
    bool busy = false;
    bool commit_dialog = false;
    bool hunk_dialog = false;
    bool root_lost = false;
    std::string diff_key, diff_text;
    std::string error;
    std::string repo_name, repo_path, snapshot_root;
};

std::string twenty_lines(int changed = 0) {
    std::string text;
    for (int i = 1; i <= 20; ++i) text += i == changed ? "第 " + std::to_string(i) + " 行改过了\n" : std::to_string(i) + "\n";
    return text;
}

class OpenRootWindow : public SandboxTest {};

TEST_F(OpenRootWindow, AProjectWhoseGitWentAwayRefusesEveryActionAndLeavesTheHomeRepositoryAlone) {
    if (!commands_present({"Xvfb", "xdotool", "import"})) GTEST_SKIP() << "Xvfb, xdotool or import missing";
    native_keyring::use_memory_keyring();

    // The home: dotfiles with a staged change of their own. The project inside it: one commit
    // ahead of its upstream and one behind, a staged and an unstaged change.
    Repo home = Repo::init(sandbox.dir("dotfiles"));
    home.commit_file(".profile", "export A=1\n", "dotfiles");
    home.write(".profile", "export A=2\n");
    home.git({"add", ".profile"});
    Repo origin = Repo::init_bare(sandbox.dir("origin.git"));
    Repo seed = Repo::clone(origin.path().string(), sandbox.root() / "seed");
    seed.commit_file("说明.txt", twenty_lines(), "基础");
    seed.commit_file("b.txt", "b\n", "b");
    seed.git({"push", "-q", "origin", "main"});
    fs::create_directories(home.path() / "projects");
    Repo project = Repo::clone(origin.path().string(), home.path() / "projects" / "app");
    seed.commit_file("c.txt", "theirs\n", "他们的提交");
    seed.git({"push", "-q", "origin", "main"});
    project.git({"fetch", "-q", "origin"});
    project.commit_file("d.txt", "ours\n", "我们的提交");
    project.write("b.txt", "b staged\n");
    project.git({"add", "b.txt"});
    project.write("说明.txt", twenty_lines(2));
    const std::string root = fs::canonical(project.path()).string();
    const std::string lost = std::string(kLostRootPrefix) + root + "\n\n";

    const fs::path folder = fs::path(VELTO_EXECUTABLE).parent_path();
    const char* names[] = {"velto-open-root-1-lost.png",    "velto-open-root-2-rollback.png", "velto-open-root-3-stage.png",
                           "velto-open-root-4-unstage.png", "velto-open-root-5-commit.png",   "velto-open-root-6-pull.png",
                           "velto-open-root-7-push.png"};
    for (const char* n : names) fs::remove(folder / n);

    PrivateDisplay display(false);
    Seen seen;
    DrawnTexts& drawn = seen.drawn;
    observe_texts(drawn);
    std::optional<test::RepoBytes> before;
    std::vector<std::pair<std::string, std::string>> home_changes;  // after each refusal: what differs
    std::vector<std::string> refusals;
    const ShownWindow& window = drawn.window;
    const FrameCount frames = frames_of(window);
    auto error = [&] {
        std::lock_guard lock(drawn.mutex);
        return seen.error;
    };
    ScriptSteps steps{display.name(), window, folder / "velto-open-root-failed.png", error};
    auto shot = [&](const char* name) { window_picture(display.name(), window, folder / name); };
    auto state = [&](std::function<bool(Seen&)> f) { return asked_under(drawn.mutex, seen, std::move(f)); };
    const auto refused = state([&](Seen& s) { return !s.busy && s.error.starts_with(lost); });
    // The refusal on screen: its picture, the home compared, and the dialog closed.
    auto take_refusal = [&](const char* what, const char* picture) {
        if (!step(steps, std::string(what) + " refused", refused)) return false;
        shot(picture);
        {
            std::lock_guard lock(drawn.mutex);
            refusals.push_back(seen.error);
        }
        home_changes.emplace_back(what, test::differences(*before, test::bytes_of(home)));
        for (int i = 0; i < 3 && !state([](Seen& s) { return s.error.empty(); })(); ++i) {
            xdotool("key Escape");
            wait_until(state([](Seen& s) { return s.error.empty(); }), 10s);
        }
        return step(steps, std::string(what) + " dialog closed", state([](Seen& s) { return s.error.empty(); }));
    };

    auto script = [&] {
        const std::string unstaged = "说明.txt";
        do {
            if (!step(steps, "page shown", [&] { return drawn.find(unstaged).has_value() && drawn.find("b.txt"); })) break;
            // The diff of the changed file on screen before the .git goes.
            if (!click_step(steps, drawn.find(unstaged), "diff shown", state([&](Seen& s) {
                    return s.diff_key == "unstaged:" + unstaged && s.diff_text.find("@@") != std::string::npos;
                }))) break;

            fs::remove_all(project.path() / ".git");
            before = test::bytes_of(home);
            if (!step(steps, "the automatic refresh finds the root lost", state([](Seen& s) { return s.root_lost; }))) break;
            shot(names[0]);

            // Roll back the hunk on screen.
            if (!click_step(steps, drawn.find("回滚区块"), "roll-back dialog", state([](Seen& s) { return s.hunk_dialog; }))) break;
            screen_at_rest(display.name(), frames, program_content(window));
            if (!click_step(steps, drawn.find("确认回滚此区块"), "roll-back confirmed",
                            state([](Seen& s) { return s.busy || !s.error.empty(); }))) break;
            if (!take_refusal("hunk roll-back", names[1])) break;

            // Stage the unstaged file, unstage the staged one.
            const auto row = drawn.find(unstaged);
            if (!click_step(steps, row ? drawn.find("+", row->y) : std::nullopt, "stage",
                            state([](Seen& s) { return s.busy || !s.error.empty(); }), 2, 5)) break;
            if (!take_refusal("stage", names[2])) break;
            const auto staged_row = drawn.find("b.txt");
            if (!click_step(steps, staged_row ? drawn.find("-", staged_row->y) : std::nullopt, "unstage",
                            state([](Seen& s) { return s.busy || !s.error.empty(); }), 2, 5)) break;
            if (!take_refusal("unstage", names[3])) break;

            // Commit through the dialog.
            const auto dialog_open = [&] { return drawn.find("填写本次提交的说明…").has_value(); };
            if (!click_step(steps, drawn.find("填写提交信息"), "commit dialog", dialog_open)) break;
            screen_at_rest(display.name(), frames, program_content(window));
            const auto field = drawn.find("填写本次提交的说明…");
            if (!field) {
                fail_step(steps, "no message field");
                break;
            }
            click_at(window, *field);
            wait_for_frames(frames, 2);
            xdotool("type --delay 40 mine");
            if (!step(steps, "message typed", [&] { return drawn.find("mine").has_value(); })) break;
            if (!click_step(steps, drawn.find("提交全部已暂存文件"), "commit",
                            state([](Seen& s) { return s.busy || !s.error.empty(); }))) break;
            if (!take_refusal("commit", names[4])) break;
            for (int i = 0; i < 3 && state([](Seen& s) { return s.commit_dialog; })(); ++i) {
                xdotool("key Escape");
                wait_until(state([](Seen& s) { return !s.commit_dialog; }), 10s);
            }
            if (!step(steps, "commit dialog closed", state([](Seen& s) { return !s.commit_dialog; }))) break;

            // Pull and push from the toolbar.
            if (!click_step(steps, drawn.find("拉取"), "pull", state([](Seen& s) { return s.busy || !s.error.empty(); }))) break;
            if (!take_refusal("pull", names[5])) break;
            if (!click_step(steps, drawn.find("推送"), "push dialog", state([](Seen& s) { return s.busy || !s.error.empty(); })))
                break;
            if (!take_refusal("push dialog", names[6])) break;
        } while (false);
    };

    WindowHooks hooks;
    hooks.after_frame = [&](VeltoApp& app, const fonts::FontSet&, const ShownFrame& frame) {
        if (frame.index == 0) {
            activate_work_identity(app);
            // No fetch of the project's remote in between: the pull is the window's own.
            app.monitor.auto_fetch = false;
            show_repository(app, root, Page::Files);
        }
        const auto lock = take_frame(drawn, frame);
        seen.busy = app.busy || app.push_load.has_value();
        seen.commit_dialog = app.commit_dialog_open;
        seen.hunk_dialog = app.hunk_rollback.has_value();
        seen.root_lost = app.monitor.root_lost;
        seen.diff_key = app.diff_key;
        seen.diff_text = app.diff_text;
        seen.error = app.error_message.value_or("");
        seen.repo_name = app.repo_name;
        seen.repo_path = app.repo_path;
        seen.snapshot_root = app.snapshot ? app.snapshot->root : "";
        return true;
    };
    const int code = run_window_beside(hooks, script);
    native_keyring::use_system_keyring();

    EXPECT_EQ(code, 0);
    EXPECT_TRUE(steps.failures.empty()) << steps.failures.front();
    for (const char* n : names) EXPECT_TRUE(fs::exists(folder / n)) << n;
    EXPECT_EQ(refusals.size(), 6u);
    for (const std::string& r : refusals) EXPECT_TRUE(r.starts_with(lost)) << r;
    for (const auto& [what, changes] : home_changes) EXPECT_EQ(changes, "") << what;
    // The window kept the project: its title, its path and the snapshot it showed.
    EXPECT_EQ(seen.repo_name, "app");
    EXPECT_EQ(seen.repo_path, root);
    EXPECT_EQ(seen.snapshot_root, root);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(test::differences(*before, test::bytes_of(home)), "");
    // The project's own files are as they were.
    EXPECT_EQ(read_file(project.path() / "说明.txt"), twenty_lines(2));
    EXPECT_EQ(read_file(project.path() / "b.txt"), "b staged\n");
}

}  // namespace
}  // namespace velto::test

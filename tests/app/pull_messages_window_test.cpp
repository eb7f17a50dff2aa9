// What the window says when 拉取 meets an operation git holds or a rebase that stops, in the
// program's own window on a private X server: a patch series of `git am` named as such, a rebase
// git refused before it began with the stashed edit given back, a stop that holds a save the user
// made (left for the user, with every way on), and a stop that held only the rebase's own merged
// pick (taken back). Each dialog's picture goes to the build folder.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>

#include "app/velto_app.h"
#include "app/window_main.h"
#include "platform/keyring.h"
#include "support/chrome_harness.h"
#include "support/program_window_harness.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "support/shown_repository.h"
#include "support/window_waits.h"
#include "ui/fonts.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

struct Seen {
    DrawnTexts drawn;
    int wanted = -1, shown = -1;
    bool busy = false;
    std::string error, snapshot_root;
};

void executable(const fs::path& file, const std::string& script) {
    write_file(file, "#!/bin/sh\n" + script);
    fs::permissions(file, fs::perms::owner_all);
}

class PullMessagesWindow : public SandboxTest {};

TEST_F(PullMessagesWindow, EachStopOfAPullIsShownAsGitHoldsIt) {
    if (!commands_present({"Xvfb", "xdotool", "import"})) GTEST_SKIP() << "Xvfb, xdotool or import missing";
    native_keyring::use_memory_keyring();

    // The server's main, and a clone of it one commit behind with two commits of its own.
    Repo origin = Repo::init_bare(sandbox.dir("origin.git"));
    Repo seed = Repo::clone(origin.path().string(), sandbox.root() / "seed");
    seed.commit_file("说明.txt", "1\n2\n3\n4\n5\n6\n7\n8\n", "基础");
    seed.commit_file("shared.txt", "base\n", "共享");
    seed.git({"push", "-q", "origin", "main"});
    seed.commit_file("说明.txt", "1 远程\n2\n3\n4\n5\n6\n7\n8\n", "远程的修改");
    seed.git({"push", "-q", "origin", "main"});
    auto clone = [&](const std::string& name) {
        Repo work = Repo::clone(origin.path().string(), sandbox.root() / name);
        work.git({"reset", "-q", "--hard", "HEAD~1"});
        work.write("说明.txt", "1\n2\n3\n4\n5\n6\n7\n8 本地\n");
        work.commit("本地的第一个提交");
        work.commit_file("shared.txt", "base\nlocal\n", "本地的第二个提交");
        return work;
    };

    // A patch series of `git am` stopped on a patch that does not apply.
    Repo am = clone("补丁应用中");
    write_file(sandbox.root() / "p.patch", seed.git({"format-patch", "-1", "--stdout", "HEAD~1"}));
    (void)command_output_with_env_timeout(am.path(), {"am", (sandbox.root() / "p.patch").string()}, {}, kGitTimeout);
    // A pre-rebase hook that refuses, after git stashed the user's edit.
    Repo unbegun = clone("变基被钩子拒绝");
    unbegun.git({"config", "rebase.autoStash", "true"});
    executable(unbegun.path() / ".git" / "hooks" / "pre-rebase", "echo '此仓库不允许变基' >&2\nexit 1\n");
    unbegun.write("shared.txt", "base\nlocal\n用户的修改\n");
    // An editor saving a file while the first commit is replayed, which the second commit changes.
    Repo kept = clone("拉取时保存了文件");
    executable(kept.path() / ".git" / "hooks" / "prepare-commit-msg",
               "[ -e .git/changed ] && exit 0\n: > .git/changed\nprintf '编辑器保存的内容\\n' >> shared.txt\n");
    // A commit that cannot be signed, whose pick git merged with upstream's change to the same file.
    Repo merged = clone("签名失败");
    executable(sandbox.root() / "signer", "cat > /dev/null\nexit 1\n");
    merged.git({"config", "commit.gpgSign", "true"});
    merged.git({"config", "gpg.program", (sandbox.root() / "signer").string()});

    const std::vector<std::pair<const Repo*, const char*>> rows = {
        {&am, "velto-pull-1-am.png"},
        {&unbegun, "velto-pull-2-not-begun.png"},
        {&kept, "velto-pull-3-kept.png"},
        {&merged, "velto-pull-4-taken-back.png"},
    };
    std::vector<std::string> roots;
    for (const auto& [repo, picture] : rows) roots.push_back(fs::canonical(repo->path()).string());
    const fs::path folder = fs::path(VELTO_EXECUTABLE).parent_path();
    for (const auto& [repo, picture] : rows) fs::remove(folder / picture);

    PrivateDisplay display(false);
    Seen seen;
    DrawnTexts& drawn = seen.drawn;
    observe_texts(drawn);
    const ShownWindow& window = drawn.window;
    const FrameCount frames = frames_of(window);
    auto error = [&] {
        std::lock_guard lock(drawn.mutex);
        return seen.error;
    };
    ScriptSteps steps{display.name(), window, folder / "velto-pull-failed.png", error};
    auto state = [&](std::function<bool(Seen&)> f) { return asked_under(drawn.mutex, seen, std::move(f)); };
    std::vector<std::string> messages;

    auto script = [&] {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            {
                std::lock_guard lock(drawn.mutex);
                seen.wanted = static_cast<int>(i);
            }
            if (!step(steps, std::string("repository shown: ") + roots[i], state([&, i](Seen& s) {
                    return s.shown == static_cast<int>(i) && s.snapshot_root == roots[i] && !s.busy && s.error.empty();
                }))) break;
            if (!click_step(steps, drawn.find("拉取"), "pull", state([](Seen& s) { return s.busy || !s.error.empty(); }))) break;
            if (!step(steps, "pull answered", state([](Seen& s) { return !s.busy && !s.error.empty(); }))) break;
            screen_at_rest(display.name(), frames, program_content(window));
            window_picture(display.name(), window, folder / rows[i].second);
            messages.push_back(error());
            for (int n = 0; n < 3 && !error().empty(); ++n) {
                xdotool("key Escape");
                wait_until(state([](Seen& s) { return s.error.empty(); }), 10s);
            }
            if (!step(steps, "dialog closed", state([](Seen& s) { return s.error.empty(); }))) break;
        }
    };

    WindowHooks hooks;
    hooks.after_frame = [&](VeltoApp& app, const fonts::FontSet&, const ShownFrame& frame) {
        if (frame.index == 0) {
            activate_work_identity(app);
            app.monitor.auto_fetch = false;
        }
        const auto lock = take_frame(drawn, frame);
        if (seen.wanted != seen.shown && !app.busy) {
            show_repository(app, roots[static_cast<std::size_t>(seen.wanted)], Page::Files);
            seen.shown = seen.wanted;
        }
        seen.busy = app.busy;
        seen.error = app.error_message.value_or("");
        seen.snapshot_root = app.snapshot ? app.snapshot->root : "";
        return true;
    };
    const int code = run_window_beside(hooks, script);
    native_keyring::use_system_keyring();

    EXPECT_EQ(code, 0);
    EXPECT_TRUE(steps.failures.empty()) << steps.failures.front();
    for (const auto& [repo, picture] : rows) EXPECT_TRUE(fs::exists(folder / picture)) << picture;
    ASSERT_EQ(messages.size(), rows.size());
    EXPECT_TRUE(messages[0].starts_with("拉取失败：补丁应用进行中 · 先完成或取消\n\n")) << messages[0];
    EXPECT_NE(messages[0].find("git am --abort"), std::string::npos) << messages[0];
    EXPECT_TRUE(messages[1].starts_with("拉取失败：拉取失败 · 变基未开始，本地修改已放回\n\n")) << messages[1];
    EXPECT_EQ(read_file(unbegun.path() / "shared.txt"), "base\nlocal\n用户的修改\n");
    EXPECT_TRUE(messages[2].starts_with("拉取失败：拉取暂停 · 变基中途停止，修改已保留\n\n")) << messages[2];
    EXPECT_NE(messages[2].find("未暂存的修改：shared.txt"), std::string::npos) << messages[2];
    EXPECT_TRUE(messages[3].starts_with("拉取失败：拉取失败 · 变基中途停止，已撤销\n\n")) << messages[3];
    EXPECT_EQ(merged.git_line({"symbolic-ref", "HEAD"}), "refs/heads/main");
}

}  // namespace
}  // namespace velto::test

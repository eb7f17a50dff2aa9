// A repository nested in another work tree whose .git goes away while it is open: every job on it
// refuses and names the folder, the repository around it stays exactly as it was, the automatic
// refresh stops reading, the window keeps the repository it opened and the recent list marks it.
// And a bare repository is named as one, whether picked in the folder picker or the recent list;
// and a read that git's own configuration holds ends at one time-out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app_fixture.h"
#include "app/job_bodies.h"
#include "app/velto_app.h"
#include "branches/branch_operations.h"
#include "git/local_writes.h"
#include "git/monitor/fetch.h"
#include "git/run_hook.h"
#include "git/remote.h"
#include "git/snapshot.h"
#include "history/rollback.h"
#include "push/selective_push.h"
#include "support/nested_layouts.h"
#include "support/stub_zenity.h"
#include "support/work_state.h"
#include "worktree/gitignore.h"
#include "worktree/history_diff_loaders.h"
#include "worktree/hunk_rollback.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::Repo;
namespace fs = std::filesystem;


// What a job or a read says when it fails; none when it does not.
using Error = std::optional<std::string>;
template <class R>
Error error_of(R result) {
    if (result) return std::nullopt;
    return std::move(result.error());
}
// One row of a table of jobs or reads on the open repository.
struct Step {
    const char* name;
    std::function<Error()> run;
};

std::string twenty_lines(int changed = 0) {
    std::string text;
    for (int i = 1; i <= 20; ++i) text += i == changed ? "changed " + std::to_string(i) + "\n" : std::to_string(i) + "\n";
    return text;
}

// A dotfiles repository in the home with a staged change of its own; a project cloned into its
// work tree, one commit ahead of its upstream and one behind, a branch "feature", a staged and an
// unstaged change. The project is open in the app.
class OpenRootApp : public test::AppTest {
protected:
    virtual const test::NestedLayout& layout() const { return test::kNestedLayouts[0]; }
    void SetUp() override {
        home = Repo::init(layout().home_in(sandbox.root()));
        home.commit_file(".profile", "export A=1\n", "dotfiles");
        home.write(".profile", "export A=2\n");
        home.git({"add", ".profile"});

        Repo origin = Repo::init_bare(sandbox.dir("origin.git"));
        Repo seed = Repo::clone(origin.path().string(), sandbox.root() / "seed");
        seed.commit_file("a.txt", twenty_lines(), "base");
        seed.commit_file("b.txt", "b\n", "b");
        seed.git({"push", "-q", "origin", "main"});
        const fs::path at = layout().root_in(sandbox.root());
        fs::create_directories(at.parent_path());
        project = Repo::clone(origin.path().string(), at);
        seed.commit_file("c.txt", "theirs\n", "theirs");
        seed.git({"push", "-q", "origin", "main"});
        project.git({"fetch", "-q", "origin"});
        project.commit_file("d.txt", "ours\n", "ours");
        project.branch("feature");
        project.write("b.txt", "b staged\n");
        project.git({"add", "b.txt"});
        project.write("a.txt", twenty_lines(2));
        root = fs::canonical(project.path()).string();

        app = make_app();
        app->monitor.auto_fetch = false;
        app->load_repo(root);
        settle(*app);
        ASSERT_TRUE(app->snapshot);
        ASSERT_EQ(app->repo_path, root);
        opened = app->snapshot;
    }
    void lose_git() { fs::remove_all(project.path() / ".git"); }
    std::string lost_start() const { return std::string(kLostRootPrefix) + root + "\n\n"; }

    Repo home{""};
    Repo project{""};
    std::string root;
    std::unique_ptr<VeltoApp> app;
    SnapshotPtr opened;
};

// The same, in every layout of test::kNestedLayouts.
class OpenRootAppIn : public OpenRootApp, public ::testing::WithParamInterface<test::NestedLayout> {
protected:
    const test::NestedLayout& layout() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Layouts, OpenRootAppIn, ::testing::ValuesIn(test::kNestedLayouts), test::layout_name);

TEST_P(OpenRootAppIn, EveryJobRefusesAndLeavesTheRepositoryAroundItAsItWas) {
    // What the window holds before the .git goes: the diff on screen and its hunk, the push target.
    const native_hunk_rollback::Source source{native_hunk_rollback::Source::Worktree{"a.txt"}};
    auto pending = [&]() -> Result<native_hunk_rollback::Pending> {
        runner_testing::OffGuiThread off_gui;
        auto diff = source.current_diff(root);
        if (!diff) return fail(diff.error());
        return native_hunk_rollback::Pending::one(source, *diff, 0, *opened);
    }();
    ASSERT_TRUE(pending) << pending.error();
    lose_git();
    const test::RepoBytes before = test::bytes_of(home);

    const Step cases[] = {
        {"stage", [&] { return error_of(jobs::stage_job(root, {"a.txt"}, true)()); }},
        {"unstage", [&] { return error_of(jobs::stage_job(root, {"b.txt"}, false)()); }},
        {"commit", [&] { return error_of(jobs::commit_job(root, "mine", {"b.txt"}, "Zhang San", "zhang@example.com")()); }},
        {"hunk roll-back", [&] { return error_of(native_hunk_rollback::execute(root, *pending)); }},
        {".gitignore", [&] { return error_of(native_gitignore::ignore_files(root, {"a.txt"})); }},
        {"pull", [&] { return error_of(jobs::pull_job(root, "origin", "main", std::nullopt)()); }},
        {"push dialog", [&] { return error_of(native_selective_push::PushDialog::load(*opened)); }},
        {"branch switch", [&] {
             return error_of(native_branch_tree::switch_away(root, [&] { return checkout_branch(root, "feature"); }));
         }},
        {"new branch", [&] { return error_of(jobs::create_branch_job(root, "topic")()); }},
        {"refresh", [&] { return error_of(jobs::reread_repo_job(root)()); }},
        {"automatic read", [&] { return error_of(native_monitor::read_snapshot(root, IndexWriteBack::WhenAtRest)); }},
        {"automatic fetch", [&] { return error_of(native_monitor::fetch_snapshot(root, std::nullopt)); }},
        {"diff", [&] { return error_of(native_history::load_group_diff(root, "a.txt", false, 3)); }},
        {"roll-back", [&] { return error_of(native_rollback::prepare(root, std::string(opened->commits.back().hash))); }},
    };
    for (const Step& c : cases) {
        SCOPED_TRACE(c.name);
        Error error = [&] {
            runner_testing::OffGuiThread off_gui;  // a job's thread
            return c.run();
        }();
        ASSERT_TRUE(error.has_value());
        EXPECT_TRUE(error->starts_with(lost_start())) << *error;
        EXPECT_EQ(test::bytes_of(home), before);
    }
}

TEST_P(OpenRootAppIn, TheRefreshStopsReadingAndTheWindowKeepsItsRepository) {
    ASSERT_EQ(app->repo_name, layout().root);
    lose_git();
    const test::RepoBytes before = test::bytes_of(home);

    // The next status read finds the root lost: nothing is adopted, and nothing more is read.
    clock.advance(5s);
    app->update_logic(false);
    for (int i = 0; i < 3; ++i) settle(*app);
    EXPECT_TRUE(app->monitor.root_lost);
    EXPECT_EQ(app->monitor.summary(app->now()), "仓库目录已失效 · 已停止自动刷新");
    EXPECT_TRUE(app->monitor.detail().starts_with(lost_start())) << app->monitor.detail();
    EXPECT_TRUE(app->monitor.in_error());
    EXPECT_FALSE(app->error_message.has_value());  // said in the monitor line, not pushed at the user
    EXPECT_EQ(app->snapshot, opened);
    EXPECT_EQ(app->repo_path, root);
    EXPECT_EQ(app->repo_name, layout().root);
    EXPECT_FALSE(app->monitor.next_due().has_value());
    const std::size_t started = threads.size();
    for (int i = 0; i < 5; ++i) {
        clock.advance(30s);
        settle(*app);
    }
    EXPECT_EQ(threads.size(), started);

    // The refresh button reads the open repository again: refused, never the home's repository.
    app->load_repo(app->repo_path);
    settle(*app);
    ASSERT_TRUE(app->error_message.has_value());
    EXPECT_TRUE(app->error_message->starts_with(lost_start())) << *app->error_message;
    EXPECT_EQ(error_dialog_title(*app->error_message), "仓库已不可用");
    EXPECT_EQ(app->snapshot, opened);
    EXPECT_EQ(app->repo_path, root);
    EXPECT_EQ(app->repo_name, layout().root);
    app->close_error_dialog(false);
    for (int i = 0; i < 3; ++i) settle(*app);
    EXPECT_TRUE(app->monitor.root_lost);
    EXPECT_EQ(test::bytes_of(home), before);
}

TEST_F(OpenRootApp, TheRepositoryComesBackOnceItsGitIsBack) {
    fs::rename(project.path() / ".git", sandbox.root() / "kept-git");
    clock.advance(5s);
    app->update_logic(false);
    for (int i = 0; i < 3; ++i) settle(*app);
    ASSERT_TRUE(app->monitor.root_lost);

    fs::rename(sandbox.root() / "kept-git", project.path() / ".git");
    app->load_repo(app->repo_path);
    settle(*app);
    EXPECT_FALSE(app->error_message.has_value()) << app->error_message.value_or("");
    EXPECT_FALSE(app->monitor.root_lost);
    ASSERT_TRUE(app->snapshot);
    EXPECT_EQ(app->snapshot->root, root);
    EXPECT_NE(app->snapshot, opened);
    EXPECT_TRUE(app->monitor.next_due().has_value());
}

TEST_F(OpenRootApp, TheRecentListMarksTheEntryAsAFolderWithoutGit) {
    ASSERT_EQ(app->recent_repos, std::vector<std::string>{root});
    app->update_logic(false);
    EXPECT_NE(app->recent_status(root).badge, "缺少 .git");
    lose_git();
    clock.advance(1s);
    app->update_logic(false);
    EXPECT_EQ(app->recent_status(root).badge, "缺少 .git");
}

// The folder picker and the recent list both name a bare repository for what it is, and offer
// the clone a work tree comes from.
TEST_F(OpenRootApp, ABareRepositoryIsNamedOnBothRoutes) {
    Repo::init_bare(sandbox.dir("project.git"));
    const std::string bare = fs::canonical(sandbox.root() / "project.git").string();
    const std::string start = std::string(kBareRepositoryPrefix) + bare + "\n\n";
    auto expect_bare = [&] {
        ASSERT_TRUE(app->error_message.has_value());
        EXPECT_TRUE(app->error_message->starts_with(start)) << *app->error_message;
        EXPECT_EQ(error_dialog_title(*app->error_message), "无法打开仓库");
        EXPECT_TRUE(error_offers_clone(*app->error_message));
        EXPECT_EQ(app->repo_path, root);  // the open repository stays open
        app->close_error_dialog(false);
    };

    {
        SCOPED_TRACE("the folder picker");
        test::install_stub_zenity(sandbox, {bare, 0});
        pick_folder(*app);
        expect_bare();
    }
    {
        SCOPED_TRACE("the recent list");
        app->recent_repos = {root, bare};
        app->load_recent_repo(bare);
        EXPECT_TRUE(app->busy);  // git's answer is asked on a job
        settle(*app);
        expect_bare();
    }
}

// git held by the repository's own configuration (an include of a FIFO nobody writes): a read of
// the open repository ends at the one time-out, and no git is started after it, which the same
// configuration would hold as long again.
class HeldGit : public test::SandboxTest {
protected:
    void TearDown() override {
        runner_testing::cap_wait(std::nullopt);
        runner_testing::before_run(nullptr);
        if (writer >= 0) ::close(writer);
    }
    int writer = -1;  // the FIFO's writing end, once a git waits to read it
};

TEST_F(HeldGit, AReadEndsAtOneTimeOut) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kCap = 2s;
    Repo repo = Repo::init(sandbox.dir("project"));
    repo.commit_file("a.txt", "a\n", "first");
    const std::string root = fs::canonical(repo.path()).string();
    const std::string head = repo.head();
    ASSERT_TRUE(checked_root(root));
    const fs::path fifo = sandbox.root() / "settings";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    repo.git({"config", "include.path", fifo.string()});  // from here on every git in it waits

    std::mutex mutex;
    std::optional<Clock::time_point> held;  // when a git was first seen waiting for the FIFO
    std::vector<Clock::time_point> started;
    runner_testing::before_run([&](const Args&) {
        std::lock_guard lock(mutex);
        started.push_back(Clock::now());
    });
    // The shortened wait starts once git waits for the FIFO: a writer can open it only then, and
    // held open it keeps git waiting in its read.
    runner_testing::cap_wait_after(
        [&] {
            std::lock_guard lock(mutex);
            if (writer < 0 && (writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0) held = Clock::now();
            return writer >= 0;
        },
        kCap);

    const Step cases[] = {
        {"automatic read", [&] { return error_of(native_monitor::read_snapshot(root, IndexWriteBack::WhenAtRest)); }},
        {"roll-back", [&] { return error_of(native_rollback::prepare(root, head)); }},
        {"the folder picked to open", [&] { return error_of(repo_root(root)); }},
    };
    for (const Step& c : cases) {
        SCOPED_TRACE(c.name);
        Error error = c.run();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(*error, "Git 操作超过 120 秒，已停止以避免界面一直等待。");
        std::lock_guard lock(mutex);
        ASSERT_TRUE(held.has_value()) << "git never waited for the FIFO";
        // A run that began once the first one could have met its time-out.
        const auto after = std::count_if(started.begin(), started.end(), [&](Clock::time_point t) { return t >= *held + kCap; });
        EXPECT_EQ(after, 0) << "of " << started.size() << " runs";
        started.clear();
        held.reset();
        ::close(std::exchange(writer, -1));  // the next read meets a FIFO nobody writes again
    }
}

}  // namespace
}  // namespace velto

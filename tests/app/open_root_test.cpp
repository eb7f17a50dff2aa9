// A repository nested in another work tree whose .git goes away while it is open: every job on it
// refuses and names the folder, the repository around it stays exactly as it was, the automatic
// refresh stops reading, the window keeps the repository it opened and the recent list marks it.
// And a bare repository is named as one, whether picked in the folder picker or the recent list.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

#include "app_fixture.h"
#include "app/job_bodies.h"
#include "app/velto_app.h"
#include "branches/branch_operations.h"
#include "git/local_writes.h"
#include "git/monitor/fetch.h"
#include "git/remote.h"
#include "git/snapshot.h"
#include "history/rollback.h"
#include "push/selective_push.h"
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
    void SetUp() override {
        home.commit_file(".profile", "export A=1\n", "dotfiles");
        home.write(".profile", "export A=2\n");
        home.git({"add", ".profile"});

        Repo origin = Repo::init_bare(sandbox.dir("origin.git"));
        Repo seed = Repo::clone(origin.path().string(), sandbox.root() / "seed");
        seed.commit_file("a.txt", twenty_lines(), "base");
        seed.commit_file("b.txt", "b\n", "b");
        seed.git({"push", "-q", "origin", "main"});
        fs::create_directories(home.path() / "projects");
        project = Repo::clone(origin.path().string(), home.path() / "projects" / "app");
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

    Repo home = Repo::init(sandbox.dir("dotfiles"));
    Repo project{""};
    std::string root;
    std::unique_ptr<VeltoApp> app;
    SnapshotPtr opened;
};

TEST_F(OpenRootApp, EveryJobRefusesAndLeavesTheRepositoryAroundItAsItWas) {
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

    using Error = std::optional<std::string>;
    auto error_of = [](auto result) -> Error {
        if (result) return std::nullopt;
        return std::move(result.error());
    };
    struct Case {
        const char* name;
        std::function<Error()> run;
    } cases[] = {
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
    for (const Case& c : cases) {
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

TEST_F(OpenRootApp, TheRefreshStopsReadingAndTheWindowKeepsItsRepository) {
    ASSERT_EQ(app->repo_name, "app");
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
    EXPECT_EQ(app->repo_name, "app");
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
    EXPECT_EQ(app->repo_name, "app");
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

}  // namespace
}  // namespace velto

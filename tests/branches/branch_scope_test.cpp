// The history filter's queries on a real repository, and the switch to a local branch as a job.
#include "branches/branch_tree.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/app_fixture.h"
#include "git/snapshot.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"

namespace velto::native_branch_tree {
namespace {

using test::Repo;

// Applied to both sides of a comparison so that the order of tips does not matter. Duplicates are
// kept, so a repeated or missing id still makes the lists differ.
std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// These tests need no application: they take a snapshot of a sandboxed repository directly and
// query it.
class BranchScopeQueries : public test::SandboxTest {};

TEST_F(BranchScopeQueries, TipsExistenceAndLabelsFollowTheSnapshotAndTheRemoteSwitch) {
    // Each local branch ends one commit ahead of its remote counterpart, so main, dev, origin_main
    // and origin_dev are four different ids and a tip taken from the wrong side shows up.
    Repo up = Repo::init(sandbox.dir("up"));
    const std::string origin_main = up.commit_file("a.txt", "1\n", "first");
    up.branch("dev");
    up.checkout("dev");
    const std::string origin_dev = up.commit_file("a.txt", "2\n", "on dev");
    up.checkout("main");
    Repo work = Repo::clone(up.path().string(), sandbox.root() / "work");
    work.branch("dev", "origin/dev");
    work.checkout("dev");
    const std::string dev = work.commit_file("b.txt", "3\n", "local dev");
    work.checkout("main");
    const std::string main = work.commit_file("c.txt", "4\n", "local main");
    auto snap = snapshot(work.path());
    ASSERT_TRUE(snap) << snap.error();

    struct Case {
        const char* name;
        BranchScope scope;
        bool include_remote;
        std::vector<std::string> tips;
        bool exists;
        const char* label;
    };
    // Hiding the remotes empties a remote scope and makes it count as not existing, even though
    // the snapshot has the branch. A scope on a missing branch has no tips but keeps its label,
    // which depends on neither the snapshot nor the switch.
    const Case cases[] = {
        {"all with remotes", BranchScope::all(), true, {main, dev, origin_main, origin_dev}, true, "所有分支"},
        {"all, local only", BranchScope::all(), false, {main, dev}, true, "所有分支"},
        {"local dev", BranchScope::local("dev"), true, {dev}, true, "本地：dev"},
        {"local dev, remotes hidden", BranchScope::local("dev"), false, {dev}, true, "本地：dev"},
        {"local gone", BranchScope::local("gone"), true, {}, false, "本地：gone"},
        {"local gone, remotes hidden", BranchScope::local("gone"), false, {}, false, "本地：gone"},
        {"remote dev", BranchScope::remote("origin/dev"), true, {origin_dev}, true, "远程：origin/dev"},
        {"remote dev, remotes hidden", BranchScope::remote("origin/dev"), false, {}, false, "远程：origin/dev"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sorted(c.scope.tips(**snap, c.include_remote)), sorted(c.tips));
        EXPECT_EQ(c.scope.exists(**snap, c.include_remote), c.exists);
        EXPECT_EQ(c.scope.label(), c.label);
    }
}

TEST_F(BranchScopeQueries, RepeatedTipsStayAndAnUnbornRepositoryHasNone) {
    Repo repo = Repo::init(sandbox.dir("repo"));
    // Without a commit there is no branch yet; taking the snapshot still succeeds and the query
    // returns an empty list.
    auto unborn = snapshot(repo.path());
    ASSERT_TRUE(unborn) << unborn.error();
    EXPECT_TRUE(BranchScope::all().tips(**unborn, true).empty());

    const std::string tip = repo.commit_file("a.txt", "1\n", "first");
    repo.branch("same");
    auto snap = snapshot(repo.path());
    ASSERT_TRUE(snap) << snap.error();
    // Both main and same point at the one commit, so its id is returned twice: tips() gives one
    // entry for each branch and does not merge equal ones.
    EXPECT_EQ(BranchScope::all().tips(**snap, true), (std::vector<std::string>{tip, tip}));
}

// ---------------------------------------------------------------------------------------------
// Switching to a local branch

class SwitchLocalBranch : public test::AppTest {
protected:
    // The two branches hold different contents of a.txt, so a switch has to rewrite that file; the
    // failure test relies on this. The setup ends on main with the repository loaded and no job
    // left running.
    void SetUp() override {
        repo.commit_file("a.txt", "1\n", "first");
        repo.branch("dev");
        repo.checkout("dev");
        repo.commit_file("a.txt", "2\n", "on dev");
        repo.checkout("main");
        app = make_app();
        app->load_repo(repo.path().string());
        settle(*app);
        ASSERT_TRUE(app->snapshot);
    }

    Repo repo = Repo::init(sandbox.dir("repo"));
    std::unique_ptr<VeltoApp> app;
};

TEST_F(SwitchLocalBranch, StartsTheJobAndSelectsTheBranchOnceItLanded) {
    // A selected row is set up first so that the switch can be seen to clear it.
    app->history_selection = 0;
    app->page = Page::Files;
    app->switch_local_branch("dev");
    EXPECT_TRUE(app->busy);
    EXPECT_EQ(app->status_text, "正在切换本地分支…");
    // The name waits here while the job runs. The scope and the page change only after the switch
    // has succeeded, and the name is then cleared.
    EXPECT_EQ(app->pending_branch_selection, "dev");
    EXPECT_FALSE(app->history_selection);
    settle(*app);

    EXPECT_EQ(repo.git_line({"branch", "--show-current"}), "dev");
    EXPECT_EQ(app->snapshot->branch, "dev");
    EXPECT_EQ(app->branch_scope, BranchScope::local("dev"));
    EXPECT_EQ(app->page, Page::History);
    EXPECT_FALSE(app->pending_branch_selection);
}

TEST_F(SwitchLocalBranch, TheCurrentBranchIsOnlySelected) {
    app->branch_scope = BranchScope::local("main");
    app->history_selection = 0;
    app->page = Page::Branches;
    const std::size_t started = threads.size();
    app->switch_local_branch("main");
    EXPECT_FALSE(app->busy);
    EXPECT_EQ(threads.size(), started);
    EXPECT_FALSE(app->pending_branch_selection);
    EXPECT_EQ(app->page, Page::History);
    // The selected row survives here, whereas a real switch clears it, because the scope was
    // already on main.
    EXPECT_EQ(app->history_selection, 0u);
}

TEST_F(SwitchLocalBranch, NothingHappensWhileBusyDuringARemoteCheckoutOrWithoutARepository) {
    struct Case {
        const char* name;
        std::function<void(VeltoApp&)> setup;
    };
    const Case cases[] = {
        {"busy", [](VeltoApp& a) { a.busy = true; }},
        {"remote checkout dialog open", [](VeltoApp& a) { a.remote_checkout = RemoteCheckout{}; }},
        {"no repository", [](VeltoApp& a) { a.repo_path.clear(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new app is given the path and snapshot directly, without loading, so its own setup
        // starts no job and one case cannot affect the next.
        auto fresh = make_app();
        fresh->repo_path = app->repo_path;
        fresh->snapshot = app->snapshot;
        c.setup(*fresh);
        const std::size_t started = threads.size();
        fresh->switch_local_branch("dev");
        EXPECT_EQ(threads.size(), started);
        EXPECT_FALSE(fresh->pending_branch_selection);
        // The scope is still the default, so a refused switch does not select the branch either.
        EXPECT_EQ(fresh->branch_scope, BranchScope::all());
    }
}

TEST_F(SwitchLocalBranch, AFailedSwitchKeepsTheScopeAndForgetsTheBranch) {
    // The uncommitted edit is to a file that differs between main and dev, so git refuses the
    // checkout rather than overwrite it.
    repo.write("a.txt", "local change in the way\n");
    // A scope that is neither the default nor dev makes it visible if the failed switch, or the
    // later job, changes it.
    app->branch_scope = BranchScope::remote("x/y");
    app->switch_local_branch("dev");
    settle(*app);
    EXPECT_FALSE(app->busy);
    ASSERT_TRUE(app->error_message);
    EXPECT_EQ(app->branch_scope, BranchScope::remote("x/y"));
    EXPECT_FALSE(app->pending_branch_selection);
    EXPECT_EQ(repo.git_line({"branch", "--show-current"}), "main");

    // A later job that succeeds has nothing left to apply.
    app->start_job("正在读取仓库…", Work::Reads, jobs::read_repo_job(repo.path().string()));
    settle(*app);
    EXPECT_EQ(app->branch_scope, BranchScope::remote("x/y"));
}

}  // namespace
}  // namespace velto::native_branch_tree

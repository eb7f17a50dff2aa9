// The recent list's two counters: uncommitted files and commits behind the upstream, with held
// worker threads, a hand-moved clock and real repositories whose upstream is a local bare one.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "git/repo_files.h"
#include "git/snapshot.h"
#include "identity/identity_fixture.h"
#include "repos/toolbar.h"
#include "repos/recent_counters.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RecentCounters : public test::IdentityAppTest {
protected:
    // A clone of a bare upstream to which `behind` more commits were pushed after the clone.
    std::string tracking_repo(const std::string& name, int behind) {
        const fs::path bare = sandbox.dir(name + "-upstream.git");
        test::Repo::init_bare(bare);
        test::Repo seed = test::Repo::init(sandbox.dir(name + "-seed"));
        seed.commit_file("a.txt", "a\n", "first");
        seed.git({"push", "-q", bare.string(), "main"});
        test::Repo work = test::Repo::clone(bare.string(), sandbox.dir(name));
        for (int i = 0; i < behind; ++i) {
            seed.commit_file("a.txt", "a" + std::to_string(i) + "\n", "more");
            seed.git({"push", "-q", bare.string(), "main"});
        }
        return fs::canonical(work.path()).string();
    }
    // A folder holding ".git" only; git fails in it.
    std::string bare_folder(const std::string& name) {
        const fs::path dir = sandbox.dir(name);
        fs::create_directories(dir / ".git");
        return fs::canonical(dir).string();
    }
    std::vector<std::string> worker_paths(const std::vector<RecentBehindWorker>& workers) const {
        std::vector<std::string> out;
        for (const auto& w : workers) out.push_back(w.path);
        return out;
    }
    std::vector<std::string> worker_paths(const std::vector<RecentDirtyWorker>& workers) const {
        std::vector<std::string> out;
        for (const auto& w : workers) out.push_back(w.path);
        return out;
    }
    // Runs every held thread, then one frame.
    void settle() { test::AppTest::settle(*app); }
};

TEST_F(RecentCounters, FiveEligibleRepositoriesStartTheFirstTwoOfEachKindInOneFrame) {
    std::vector<std::string> paths;
    for (int i = 0; i < 5; ++i) paths.push_back(bare_folder("r" + std::to_string(i)));
    app->recent_repos = paths;
    app->update_logic(false);
    EXPECT_EQ(worker_paths(app->behind_workers), (std::vector<std::string>{paths[0], paths[1]}));
    EXPECT_EQ(worker_paths(app->dirty_workers), (std::vector<std::string>{paths[0], paths[1]}));
    EXPECT_EQ(threads.size(), 4u);

    // The others start as workers end: the behind worker of r0 ends first.
    threads.run(0);
    app->update_logic(false);
    EXPECT_EQ(worker_paths(app->behind_workers), (std::vector<std::string>{paths[1], paths[2]}));
    EXPECT_EQ(worker_paths(app->dirty_workers), (std::vector<std::string>{paths[0], paths[1]}));
}

TEST_F(RecentCounters, CountsComeFromGitAndOnlyRealFiguresAreKept) {
    const std::string behind = tracking_repo("behind", 2);
    const std::string level = tracking_repo("level", 0);
    test::Repo lonely = test::Repo::init(sandbox.dir("lonely"));
    lonely.commit_file("a.txt", "a\n", "first");
    lonely.write("new-1.txt", "x");
    lonely.write("sub/new-2.txt", "y");
    lonely.write("a.txt", "changed\n");
    const std::string no_upstream = fs::canonical(lonely.path()).string();
    app->recent_repos = {behind, level, no_upstream};

    // Two of each kind run at once; three frames let all three repositories through.
    for (int i = 0; i < 3; ++i) settle();
    EXPECT_EQ(app->recent_behind, (std::map<std::string, std::uint32_t>{{behind, 2}, {level, 0}}));
    EXPECT_EQ(app->recent_dirty, (std::map<std::string, std::uint32_t>{{no_upstream, 3}}));  // clean ones: no entry
    // Every repository was counted once, with or without a figure.
    EXPECT_EQ(app->recent_behind_times.size(), 3u);
    EXPECT_EQ(app->recent_dirty_times.size(), 3u);
}

TEST_F(RecentCounters, PausesHoldTillTheirWholeSeconds) {
    const std::string path = bare_folder("r");
    app->recent_repos = {path};
    app->update_logic(false);  // both workers start
    settle();                  // they run, and their results are taken in
    ASSERT_TRUE(app->behind_workers.empty());
    ASSERT_TRUE(app->dirty_workers.empty());
    const Instant counted = clock.now();
    EXPECT_EQ(app->recent_behind_times[path], counted);

    struct Case {
        const char* name;
        Duration after;
        bool behind_kind;  // else uncommitted files
        bool starts;
    };
    const Case cases[] = {
        {"uncommitted files after 9.9 s", 9900ms, false, false},
        {"uncommitted files after 10 s", 10s, false, true},
        {"behind after 119.9 s", 119900ms, true, false},
        {"behind after 120 s", 120s, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock.set(counted + c.after);
        app->update_logic(false);
        const std::size_t started = c.behind_kind ? app->behind_workers.size() : app->dirty_workers.size();
        EXPECT_EQ(started, c.starts ? 1u : 0u);
    }
}

TEST_F(RecentCounters, BehindCountOfAnEarlierIdentityIsDroppedAndCountedAgain) {
    Profile first = add_identity("工作", {});
    Profile second = add_identity("个人", {});
    activate(first);
    const std::string path = tracking_repo("repo", 1);
    app->recent_repos = {path};
    app->update_logic(false);
    ASSERT_EQ(app->behind_workers.size(), 1u);
    const std::uint64_t started_under = app->behind_workers[0].generation;

    app->use_identity(index_of(second));
    ASSERT_NE(app->recent_check_generation, started_under);
    threads.run(0);
    app->update_logic(false);
    EXPECT_FALSE(app->recent_behind.contains(path));
    // No time was recorded, so the same frame counts it again under the new identity.
    ASSERT_EQ(app->behind_workers.size(), 1u);
    EXPECT_EQ(app->behind_workers[0].path, path);
    EXPECT_EQ(app->behind_workers[0].generation, app->recent_check_generation);
    settle();
    EXPECT_EQ(app->recent_behind[path], 1u);
}

TEST_F(RecentCounters, OpenRepositoryLeavesItsFiguresToTheSnapshotAndTheAutomaticFetch) {
    const std::string path = tracking_repo("open", 1);
    test::Repo(path).write("dirty.txt", "x");
    open(path);
    app->recent_repos = {path};
    EXPECT_EQ(app->recent_dirty[path], 1u);  // from the snapshot

    app->monitor.auto_fetch = true;
    for (int i = 0; i < 3; ++i) {
        settle();
        clock.advance(121s);
    }
    EXPECT_TRUE(app->behind_workers.empty());
    EXPECT_TRUE(app->dirty_workers.empty());
    EXPECT_FALSE(app->recent_behind_fetching_current());

    app->monitor.auto_fetch = false;
    // The monitor's last fetch still runs: the counter waits for it, since two fetches of one
    // repository fail on each other's ref locks.
    ASSERT_TRUE(app->monitor.fetch_running());
    app->update_logic(false);
    EXPECT_TRUE(app->behind_workers.empty());
    settle();
    ASSERT_EQ(worker_paths(app->behind_workers), std::vector<std::string>{path});
    EXPECT_TRUE(app->recent_behind_fetching_current());
    EXPECT_TRUE(app->dirty_workers.empty());
    settle();
    EXPECT_EQ(app->recent_behind[path], 1u);
    EXPECT_FALSE(app->recent_behind_fetching_current());
    EXPECT_EQ(app->recent_dirty[path], 1u);
}

// Counting a repository the user has not opened never writes its index, even one that every
// status has to re-read by content and that nobody has touched for long.
TEST_F(RecentCounters, UncommittedFileCountLeavesTheIndexAlone) {
    test::Repo repo = test::many_files(sandbox.dir("fresh"), 40);
    test::as_fresh_checkout(repo);
    snapshot_testing::set_index_rest(0ns);
    const fs::path index = repo.path() / ".git" / "index";
    const auto before = index_fingerprint(repo.path());
    runner_testing::OffGuiThread off_gui;  // as on the counter's worker thread
    auto count = recent_dirty_count(repo.path().string());
    snapshot_testing::set_index_rest(std::nullopt);
    ASSERT_TRUE(count.has_value()) << count.error();
    EXPECT_EQ(*count, 0u);
    EXPECT_EQ(index_fingerprint(repo.path()), before);
    EXPECT_TRUE(index_has_racy_entries(index));
}

TEST_F(RecentCounters, AnEntryThatLinksToTheOpenRepositoryIsTheOpenRepository) {
    const std::string path = tracking_repo("open", 1);
    const std::string link = (sandbox.root() / "link-to-open").string();
    fs::create_directory_symlink(path, link);
    open(path);
    app->recent_repos = {link};

    app->monitor.auto_fetch = true;
    for (int i = 0; i < 3; ++i) {
        settle();
        clock.advance(121s);
    }
    EXPECT_TRUE(app->behind_workers.empty()) << "fetched beside the automatic fetch";

    // While the monitor's last fetch runs, the link waits; its own fetch then closes the pull and
    // push gate as a fetch of the open path does.
    app->monitor.auto_fetch = false;
    ASSERT_TRUE(app->monitor.fetch_running());
    app->update_logic(false);
    EXPECT_TRUE(app->behind_workers.empty());
    settle();
    ASSERT_EQ(worker_paths(app->behind_workers), std::vector<std::string>{link});
    EXPECT_TRUE(app->recent_behind_fetching_current());
    EXPECT_FALSE(app->push_dialog_idle());
    app->pull();
    EXPECT_FALSE(app->busy);
    EXPECT_EQ(app->error_message, std::optional<std::string>(native_toolbar::kFetchRunningRefusal));
    app->error_message.reset();
    settle();
    EXPECT_EQ(app->recent_behind[link], 1u);
    EXPECT_FALSE(app->recent_behind_fetching_current());
    EXPECT_TRUE(app->push_dialog_idle());
}

TEST_F(RecentCounters, WorkerThatEndsWithoutAnswerTakesItsCountAway) {
    const std::string path = bare_folder("r");
    app->recent_repos = {path};
    app->recent_behind[path] = 4;
    app->recent_dirty[path] = 5;
    app->update_logic(false);
    ASSERT_EQ(threads.size(), 2u);
    threads.drop(0);
    threads.drop(1);
    clock.advance(1s);
    app->update_logic(false);
    EXPECT_FALSE(app->recent_behind.contains(path));
    EXPECT_FALSE(app->recent_dirty.contains(path));
    EXPECT_EQ(app->recent_behind_times[path], clock.now());
    EXPECT_EQ(app->recent_dirty_times[path], clock.now());
}

TEST_F(RecentCounters, WithoutIdentityEachRepositoryIsFetchedOncePerPause) {
    const std::string a = tracking_repo("a", 1);
    const std::string b = tracking_repo("b", 0);
    app->recent_repos = {a, b};
    const std::uint64_t generation = app->recent_check_generation;
    std::map<std::string, std::set<Instant>> counted_at;
    for (int frame = 0; frame < 60; ++frame) {
        settle();
        for (const auto& [path, at] : app->recent_behind_times) counted_at[path].insert(at);
        clock.advance(1s);
    }
    EXPECT_EQ(counted_at[a].size(), 1u);
    EXPECT_EQ(counted_at[b].size(), 1u);
    EXPECT_EQ(app->recent_behind, (std::map<std::string, std::uint32_t>{{a, 1}, {b, 0}}));
    EXPECT_EQ(app->recent_check_generation, generation);  // nothing to forget, nothing raised
}

TEST_F(RecentCounters, StartGates) {
    Profile me = add_identity("工作", {});
    activate(me);  // unbound repositories: no access check runs on its own
    struct Case {
        const char* name;
        std::function<void()> set;
        bool behind, dirty;
    };
    std::optional<Sender<RecentCheckMessage>> check_sender;
    const Case cases[] = {
        {"nothing in the way", [] {}, true, true},
        {"deletion dialog", [&] { app->delete_dialog = native_repo_delete::DeleteDialog{native_repo_delete::DeleteDialog::Done{}}; }, false, false},
        {"roll-back dialog", [&] { app->rollback_dialog = native_rollback_ui::RollbackDialog{native_rollback_ui::Confirmation{}}; }, false, false},
        {"pending hunk roll-back", [&] { app->hunk_rollback.emplace(); }, false, false},
        {"access checks running",
         [&] {
             auto [tx, rx] = make_channel<RecentCheckMessage>();
             check_sender.emplace(std::move(tx));
             app->recent_check_receiver.emplace(std::move(rx));
         },
         false, true},
        {"manage mode", [&] { app->manage_recent = true; }, false, true},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = bare_folder("gate-" + std::to_string(row++));
        app->recent_repos = {path};
        app->delete_dialog.reset();
        app->rollback_dialog.reset();
        app->hunk_rollback.reset();
        app->recent_check_receiver.reset();
        app->manage_recent = false;
        app->behind_workers.clear();
        app->dirty_workers.clear();
        c.set();
        app->update_logic(false);
        EXPECT_EQ(app->behind_workers.size(), c.behind ? 1u : 0u);
        EXPECT_EQ(app->dirty_workers.size(), c.dirty ? 1u : 0u);
    }
}

TEST_F(RecentCounters, RemovedEntryLosesItsCountsAndItsLateResult) {
    const std::string path = tracking_repo("gone", 1);
    const std::string other = bare_folder("other");
    app->recent_repos = {path, other};
    app->update_logic(false);
    app->recent_behind[path] = 3;
    app->recent_repos = {other};
    threads.run_all();
    app->update_logic(false);
    EXPECT_FALSE(app->recent_behind.contains(path));
    EXPECT_FALSE(app->recent_behind_times.contains(path));
    EXPECT_FALSE(app->recent_dirty_times.contains(path));
}

}  // namespace
}  // namespace velto

// The automatic refresh: its schedule and what it adopts, with a hand-moved clock, held job
// threads and real git in the bodies; fetches against a file remote and the loopback HTTPS server.
#include "repos/auto_refresh.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>

#include "app/app_fixture.h"
#include "git/repo_files.h"
#include "platform/keyring.h"
#include "support/remote_harness.h"

namespace velto::native_auto_refresh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Repo;

SnapshotPtr read(const Repo& repo) {
    runner_testing::OffGuiThread off_gui;  // the test's own read, as a load job makes it
    auto snap = read_repo(repo.path().string());
    EXPECT_TRUE(snap.has_value()) << snap.error();
    return snap ? *snap : nullptr;
}

// A monitor driven tick by tick. Jobs start in the order of step 6: HEAD, status, fetch.
struct Driver {
    ManualClock& clock;
    test::HeldThreads threads;
    RepoMonitor monitor;
    std::optional<native_identity::IdentityProfile> identity;
    bool behind_fetching = false;
    StartThread start = [this](std::function<void()> body, std::function<void(std::string)> on_error) {
        auto started = threads.spawner()(Work::Reads, std::move(body), std::move(on_error));
        EXPECT_TRUE(started.has_value());
    };

    explicit Driver(ManualClock& c) : clock(c), monitor(RepoMonitor::create(c.now())) {}
    SnapshotPtr tick(const SnapshotPtr& open, bool busy = false) {
        return monitor.tick(open, busy, identity, clock.now(), start, behind_fetching);
    }
    // Watches `repo` with automatic fetching off, lets `after` pass and ticks again, so the reads
    // due by then have started.
    SnapshotPtr watch_quietly(const Repo& repo, std::chrono::seconds after) {
        monitor.auto_fetch = false;
        SnapshotPtr open = read(repo);
        tick(open);
        clock.advance(after);
        tick(open);
        return open;
    }
    // Runs the job started `index`-th (0 = the first since the driver began).
    void run(std::size_t index) { threads.run(index); }
};

// What a row of a table may touch besides the driver.
struct Env {
    ManualClock& clock;
    test::Sandbox& sandbox;
};

class AutoRefresh : public test::SandboxTest {
protected:
    // A clone of a bare repository on the file system, so a fetch has a real remote.
    Repo tracked_repo(const std::string& name) {
        const fs::path bare = sandbox.dir(name + ".git");
        Repo::init_bare(bare);
        Repo seed = Repo::init(sandbox.dir(name + "-seed"));
        seed.commit_file("a.txt", "a\n", "first");
        seed.git({"push", "-q", bare.string(), "main"});
        return Repo::clone(bare.string(), sandbox.dir(name));
    }
    ManualClock clock;
};

TEST_F(AutoRefresh, OpeningStartsAFetchAtOnceHeadAfterASecondAndStatusAfterFive) {
    Repo repo = tracked_repo("work");
    Driver d(clock);
    const SnapshotPtr open = read(repo);
    EXPECT_EQ(d.tick(open), nullptr);
    ASSERT_TRUE(d.monitor.context.has_value());
    EXPECT_EQ(d.monitor.context->root, open->root);
    EXPECT_TRUE(d.monitor.fetch_running());
    EXPECT_FALSE(d.monitor.head_job || d.monitor.status_job);
    EXPECT_EQ(d.monitor.summary(clock.now()), "正在后台获取…");

    clock.advance(1s);
    d.tick(open);
    EXPECT_TRUE(d.monitor.head_job.has_value());
    EXPECT_FALSE(d.monitor.status_job.has_value());
    clock.advance(4s);
    d.tick(open);
    EXPECT_TRUE(d.monitor.status_job.has_value());
    EXPECT_EQ(d.threads.size(), 3u);  // fetch, HEAD, status: one of each

    // The fetch finds the remote; its snapshot is adopted, and as fresh as a status read: the
    // next one comes at the usual pace.
    d.run(0);
    const std::uint64_t generation = d.monitor.generation;
    SnapshotPtr adopted = d.tick(open);
    ASSERT_NE(adopted, nullptr);
    EXPECT_EQ(d.monitor.generation, generation + 1);
    EXPECT_EQ(d.monitor.next_status_at, clock.now() + 5s);
    EXPECT_EQ(d.monitor.remote_state.kind, RemoteState::Kind::Reachable);
    EXPECT_FALSE(d.monitor.remote_state.auth_matched);
    EXPECT_EQ(d.monitor.next_fetch_at, clock.now() + 30s);
    clock.advance(3s);
    EXPECT_EQ(d.monitor.summary(clock.now()), "远程可连接 · 当前身份未认证 · 3 秒前");
    // The status read started before the fetch's adoption is of an older generation: dropped.
    d.run(2);
    EXPECT_EQ(d.tick(adopted), nullptr);
}

TEST_F(AutoRefresh, EdgeCases) {
    struct Case {
        const char* name;
        std::function<void(Env&, Driver&, Repo&)> run;
    };
    const Case cases[] = {
        {"a status result while busy is dropped and the next read time stays",
         [](Env& t, Driver& d, Repo& repo) {
             const SnapshotPtr open = d.watch_quietly(repo, 5s);
             ASSERT_TRUE(d.monitor.status_job.has_value());
             const Instant due = d.monitor.next_status_at;
             EXPECT_EQ(due, t.clock.now() + 5s);
             d.run(1);
             t.clock.advance(100ms);
             EXPECT_EQ(d.tick(open, true), nullptr);
             EXPECT_FALSE(d.monitor.status_job.has_value());
             EXPECT_EQ(d.monitor.next_status_at, due);
         }},
        {"a fetch that ends after a branch switch leaves the new context unchecked",
         [](Env& t, Driver& d, Repo& repo) {
             d.tick(read(repo));  // fetch 0 starts
             ASSERT_TRUE(d.monitor.fetch_running());
             repo.git({"switch", "-q", "-c", "other"});
             const SnapshotPtr switched = read(repo);
             d.tick(switched);
             EXPECT_EQ(d.monitor.context->branch, "other");
             // The old fetch is parked, and holds the new context's fetch of the same repository.
             EXPECT_TRUE(d.monitor.parked_fetch_job.has_value());
             EXPECT_FALSE(d.monitor.fetch_running());
             EXPECT_EQ(d.threads.size(), 1u);
             d.run(0);
             t.clock.advance(100ms);
             EXPECT_EQ(d.tick(switched), nullptr);
             EXPECT_EQ(d.monitor.remote_state.kind, RemoteState::Kind::NotChecked);
             EXPECT_FALSE(d.monitor.parked_fetch_job.has_value());
             // Released: the new context fetches in the same tick.
             EXPECT_TRUE(d.monitor.fetch_running());
             EXPECT_EQ(d.monitor.fetch_job->context_id, d.monitor.context_id);
         }},
        {"a result of an older generation is never adopted",
         [](Env& t, Driver& d, Repo& repo) {
             const SnapshotPtr open = d.watch_quietly(repo, 5s);
             d.monitor.invalidate(t.clock.now());  // a foreground job started
             d.run(1);
             EXPECT_EQ(d.tick(open), nullptr);
             EXPECT_FALSE(d.monitor.local_error.has_value());
             // The invalidation made a new read due at once, of the new generation.
             ASSERT_TRUE(d.monitor.status_job.has_value());
             EXPECT_EQ(d.monitor.status_job->generation, d.monitor.generation);
             d.run(2);
             t.clock.advance(100ms);
             EXPECT_NE(d.tick(open), nullptr);
         }},
        {"a commit made outside starts the status read in the same tick",
         [](Env& t, Driver& d, Repo& repo) {
             const SnapshotPtr open = d.watch_quietly(repo, 1s);
             ASSERT_TRUE(d.monitor.head_job.has_value());
             repo.commit_file("b.txt", "b\n", "from a terminal");
             d.run(0);
             const std::uint64_t generation = d.monitor.generation;
             t.clock.advance(100ms);
             EXPECT_EQ(d.tick(open), nullptr);
             EXPECT_EQ(d.monitor.generation, generation + 1);
             ASSERT_TRUE(d.monitor.status_job.has_value());
             EXPECT_EQ(d.monitor.status_job->generation, d.monitor.generation);
             d.run(1);
             t.clock.advance(100ms);
             SnapshotPtr fresh = d.tick(open);
             ASSERT_NE(fresh, nullptr);
             EXPECT_EQ(fresh->head, repo.head());
         }},
        {"an unborn HEAD is no change",
         [](Env& t, Driver& d, Repo&) {
             Repo empty = Repo::init(t.sandbox.dir("empty"));
             const SnapshotPtr open = d.watch_quietly(empty, 1s);
             ASSERT_FALSE(open->head.has_value());
             d.run(0);
             const std::uint64_t generation = d.monitor.generation;
             const Instant due = d.monitor.next_status_at;
             t.clock.advance(100ms);
             d.tick(open);
             EXPECT_EQ(d.monitor.generation, generation);
             EXPECT_EQ(d.monitor.next_status_at, due);
             EXPECT_FALSE(d.monitor.status_job.has_value());
         }},
        {"a request while a fetch runs does nothing",
         [](Env& t, Driver& d, Repo& repo) {
             d.tick(read(repo));
             ASSERT_TRUE(d.monitor.fetch_running());
             const Instant due = d.monitor.next_fetch_at;
             t.clock.advance(1s);
             d.monitor.request_fetch(t.clock.now());
             EXPECT_FALSE(d.monitor.fetch_requested);
             EXPECT_EQ(d.monitor.next_fetch_at, due);
         }},
        {"without automatic fetch only a request fetches, exactly once",
         [](Env& t, Driver& d, Repo& repo) {
             d.monitor.auto_fetch = false;
             const SnapshotPtr open = read(repo);
             d.tick(open);
             t.clock.advance(1h);
             d.tick(open);
             EXPECT_FALSE(d.monitor.fetch_running());
             d.monitor.request_fetch(t.clock.now());
             d.tick(open, true);  // busy: the request waits
             EXPECT_FALSE(d.monitor.fetch_running());
             d.tick(open);
             ASSERT_TRUE(d.monitor.fetch_running());
             EXPECT_FALSE(d.monitor.fetch_requested);
             d.run(d.threads.size() - 1);
             t.clock.advance(1h);
             d.tick(open);
             d.tick(open);
             EXPECT_FALSE(d.monitor.fetch_running());
         }},
        {"a behind counter fetching the repository holds the fetch back",
         [](Env& t, Driver& d, Repo& repo) {
             const SnapshotPtr open = read(repo);
             d.behind_fetching = true;
             d.tick(open);
             EXPECT_FALSE(d.monitor.fetch_running());
             t.clock.advance(100ms);
             d.behind_fetching = false;
             d.tick(open);
             EXPECT_TRUE(d.monitor.fetch_running());
         }},
        {"a thread that ends without a word is a local error",
         [](Env& t, Driver& d, Repo& repo) {
             const SnapshotPtr open = d.watch_quietly(repo, 5s);
             d.threads.drop(1);
             d.tick(open);
             EXPECT_EQ(d.monitor.local_error, std::optional<std::string>(kJobInterrupted));
             EXPECT_EQ(d.monitor.summary(t.clock.now()), "本地刷新失败 · 文件数量可能过期");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Repo repo = tracked_repo(std::string("work-") + std::to_string(&c - cases));
        Driver d(clock);
        Env env{clock, sandbox};
        c.run(env, d, repo);
    }
}

// While nobody sees the window the status is read every 30 s instead of every 5; seen again, a
// read comes 5 s after the last one started, or at once when that is past.
TEST_F(AutoRefresh, AnUnseenWindowReadsTheStatusAtTheSlowerPaceUntilItIsSeenAgain) {
    Repo repo = tracked_repo("work");
    Driver d(clock);
    const SnapshotPtr open = d.watch_quietly(repo, 5s);  // job 0: HEAD, job 1: the status
    ASSERT_TRUE(d.monitor.status_job.has_value());
    d.monitor.set_shown(false, clock.now());
    const auto read_ends = [&](std::size_t job) {
        d.run(job);
        clock.advance(100ms);
        ASSERT_NE(d.tick(open), nullptr);
    };
    read_ends(1);
    EXPECT_EQ(d.monitor.next_status_at, clock.now() + 30s);
    clock.advance(29s);
    d.tick(open);
    EXPECT_FALSE(d.monitor.status_job.has_value());
    clock.advance(1s);
    d.tick(open);
    ASSERT_TRUE(d.monitor.status_job.has_value());
    const Instant started = clock.now();
    read_ends(2);

    // Seen 2 s after that read started: the next one comes 5 s after it.
    clock.advance(1900ms);
    d.monitor.set_shown(true, clock.now());
    EXPECT_EQ(d.monitor.next_status_at, started + 5s);
    clock.advance(3s);
    d.tick(open);
    ASSERT_TRUE(d.monitor.status_job.has_value());
    read_ends(3);
    EXPECT_EQ(d.monitor.next_status_at, clock.now() + 5s);

    // Unseen again: the read already planned comes as planned, the next one 30 s after it; seen
    // again once more than 5 s have passed, a read is due at once.
    d.monitor.set_shown(false, clock.now());
    clock.advance(5s);
    d.tick(open);
    ASSERT_TRUE(d.monitor.status_job.has_value());
    read_ends(4);
    EXPECT_EQ(d.monitor.next_status_at, clock.now() + 30s);
    clock.advance(10s);
    d.tick(open);
    EXPECT_FALSE(d.monitor.status_job.has_value());
    d.monitor.set_shown(true, clock.now());
    d.tick(open);
    EXPECT_TRUE(d.monitor.status_job.has_value());
}

std::atomic<int> g_wakes{0};

// A look at HEAD that finds it as it was wakes nothing: its answer waits for the frame of the next
// look, and the looks come with the monitor line's count of seconds, one frame for both. A HEAD
// that moved wakes the window at once.
TEST_F(AutoRefresh, AnUnchangedHeadWakesNothingAndItsLooksComeWithTheCount) {
    Repo repo = tracked_repo("work");
    Driver d(clock);
    set_channel_wakeup([] { ++g_wakes; });
    const SnapshotPtr open = read(repo);
    const Instant opened = clock.now();
    d.tick(open);  // job 0: the fetch
    d.run(0);
    clock.advance(300ms);
    const SnapshotPtr shown = d.tick(open);
    ASSERT_NE(shown, nullptr);
    ASSERT_EQ(d.monitor.remote_state.kind, RemoteState::Kind::Reachable);
    const Instant checked = d.monitor.remote_state.checked_at;

    clock.advance(opened + 1s - clock.now());
    d.tick(shown);  // job 1: the first look
    ASSERT_TRUE(d.monitor.head_job.has_value());
    EXPECT_EQ(d.monitor.next_head_at, checked + 1s);  // a little early, on the count's beat
    int before = g_wakes;
    d.run(1);
    EXPECT_GT(g_wakes.load(), before);  // nothing seen before: an answer worth a frame

    clock.advance(checked + 1s - clock.now());
    d.tick(shown);  // job 2
    ASSERT_TRUE(d.monitor.head_job.has_value());
    EXPECT_EQ(d.monitor.next_head_at, checked + 2s);
    before = g_wakes;
    d.run(2);
    EXPECT_EQ(g_wakes.load(), before);
    // The quiet answer is taken at the next look's time.
    EXPECT_EQ(d.monitor.next_due(), std::optional<Instant>(checked + 2s));

    repo.commit_file("b.txt", "b\n", "from a terminal");
    clock.advance(checked + 2s - clock.now());
    d.tick(shown);  // job 3
    ASSERT_TRUE(d.monitor.head_job.has_value());
    before = g_wakes;
    d.run(3);
    EXPECT_GT(g_wakes.load(), before);
    set_channel_wakeup(nullptr);
    clock.advance(100ms);
    d.tick(shown);
    EXPECT_TRUE(d.monitor.status_job.has_value());  // the moved HEAD brings the status read forward
}

// HEAD's files change while its commit stays, from a terminal or from git's own housekeeping: the
// look that finds them changed asks git, and its answer (the same commit) wakes nothing either.
TEST_F(AutoRefresh, AHeadLookThatFindsTheSameCommitWakesNothingWhateverMovedHeadsFiles) {
    struct Case {
        const char* name;
        std::function<void(Repo&)> touch;
    };
    const Case cases[] = {
        {"HEAD's files as they were", [](Repo&) {}},
        {"the branch checked out again", [](Repo& r) { r.git({"checkout", "-q", "main"}); }},
        {"a hard reset to HEAD", [](Repo& r) { r.git({"reset", "-q", "--hard", "HEAD"}); }},
        {"the refs packed", [](Repo& r) { r.git({"pack-refs", "--all"}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Repo repo = tracked_repo(std::string("work-") + std::to_string(&c - cases));
        Driver d(clock);
        const SnapshotPtr open = d.watch_quietly(repo, 1s);  // job 0: the first look
        ASSERT_TRUE(d.monitor.head_job.has_value());
        d.run(0);
        clock.advance(1s);
        d.tick(open);  // job 1, knowing what the first look saw
        ASSERT_TRUE(d.monitor.head_seen.has_value());
        ASSERT_EQ(d.monitor.head_seen->head, open->head);
        ASSERT_TRUE(d.monitor.head_job.has_value());
        c.touch(repo);

        set_channel_wakeup([] { ++g_wakes; });
        const int before = g_wakes;
        d.run(1);
        EXPECT_EQ(g_wakes.load(), before);
        set_channel_wakeup(nullptr);
        // Taken at the next look's time, as the commit it was: nothing is read again for it.
        clock.advance(1s);
        EXPECT_EQ(d.tick(open), nullptr);
        EXPECT_EQ(d.monitor.head_seen->head, open->head);
        EXPECT_FALSE(d.monitor.status_job.has_value());
    }
}

TEST_F(AutoRefresh, WakeTimesAreTheNextCheckNotRunningAndTheNextSecondOfTheCount) {
    Repo repo = tracked_repo("work");
    Driver d(clock);
    RepoMonitor& m = d.monitor;
    EXPECT_EQ(m.next_due(), std::nullopt);  // nothing watched
    const SnapshotPtr open = read(repo);
    const Instant opened = clock.now();
    d.tick(open);
    // The fetch runs: HEAD after a second, the status after five.
    EXPECT_EQ(m.next_due(), opened + 1s);
    clock.advance(1s);
    d.tick(open);
    ASSERT_TRUE(m.head_job.has_value());
    EXPECT_EQ(m.next_due(), opened + 5s);  // HEAD runs: its own time waits for its end
    m.auto_fetch = false;
    m.fetch_job.reset();
    EXPECT_EQ(m.next_due(), opened + 5s);  // no automatic fetch: its time does not count
    m.auto_fetch = true;
    EXPECT_EQ(m.next_due(), opened + 5s);
    m.next_fetch_at = opened + 2s;
    EXPECT_EQ(m.next_due(), opened + 2s);

    struct Case {
        const char* name;
        RemoteState state;
        Duration since_check;
        bool fetching;
        std::optional<Duration> change_in;  // from now
    };
    const Case cases[] = {
        {"counting", {RemoteState::Kind::Reachable, {}, true, {}, {}}, 2300ms, false, 700ms},
        {"on the second", {RemoteState::Kind::Reachable, {}, false, {}, {}}, 4s, false, 1s},
        {"checked a moment ahead", {RemoteState::Kind::Reachable, {}, false, {}, {}}, -300ms, false, 1300ms},
        {"a fetch shows instead", {RemoteState::Kind::Reachable, {}, false, {}, {}}, 2s, true, std::nullopt},
        {"failed", {RemoteState::Kind::Failed, {}, false, "远程连接失败", "细节"}, 2s, false, std::nullopt},
        {"not checked", {}, 2s, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m.remote_state = c.state;
        m.remote_state.checked_at = clock.now() - c.since_check;
        if (!c.fetching) m.fetch_job.reset();
        if (c.fetching) m.fetch_job = MonitorJob<FetchMessage>{make_channel<FetchMessage>().second, 0, 0, {}};
        const std::optional<Instant> change = m.next_summary_change(clock.now());
        ASSERT_EQ(change.has_value(), c.change_in.has_value());
        if (!change) continue;
        EXPECT_EQ(*change - clock.now(), *c.change_in);
        // The count read just before and at that instant differs.
        EXPECT_NE(m.summary(*change - 1ms), m.summary(*change));
    }
    m.fetch_job.reset();
}

TEST_F(AutoRefresh, IntervalChangesMoveTheNextFetch) {
    Driver d(clock);
    d.monitor.set_fetch_interval(60, clock.now());
    EXPECT_EQ(d.monitor.fetch_interval, 60s);
    EXPECT_EQ(d.monitor.next_fetch_at, clock.now() + 60s);
    clock.advance(10s);
    d.monitor.set_fetch_interval(60, clock.now());  // unchanged: nothing moves
    EXPECT_EQ(d.monitor.next_fetch_at, clock.now() + 50s);
    d.monitor.set_fetch_interval(2, clock.now());
    EXPECT_EQ(d.monitor.fetch_interval, 5s);
    d.monitor.set_fetch_interval(100000, clock.now());
    EXPECT_EQ(d.monitor.fetch_interval, 3600s);
}

TEST_F(AutoRefresh, SummaryAndDetailFollowTheState) {
    Driver d(clock);
    RepoMonitor& m = d.monitor;
    EXPECT_EQ(m.summary(clock.now()), "远程尚未检测");
    EXPECT_EQ(m.detail(),
              "点击“获取变更”读取远程提交。未设置上游的分支无法计算待拉取/推送数量。\n远程自动获取间隔约 30 秒；"
              "正在执行 Git 操作时顺延。\n本地提交每秒检测；文件状态每 5 秒刷新一次。");
    m.remote_state = {RemoteState::Kind::NoNetworkRemote, {}, false, {}, {}};
    EXPECT_EQ(m.summary(clock.now()), "无网络远程可获取");
    m.remote_state = {RemoteState::Kind::Reachable, clock.now() - 12s, true, {}, {}};
    EXPECT_EQ(m.summary(clock.now()), "远程可连接 · 当前身份凭据匹配 · 12 秒前");
    EXPECT_TRUE(m.detail().starts_with("当前身份的 HTTPS 凭据与本次远程地址匹配"));
    m.remote_state = {RemoteState::Kind::Failed, {}, false, "远程连接失败 · 检查网络", "细节"};
    EXPECT_EQ(m.summary(clock.now()), "远程连接失败 · 检查网络");
    EXPECT_TRUE(m.in_error());
    // The local error comes first in the summary and replaces the interval line of the detail.
    m.local_error = "status 读取失败";
    EXPECT_EQ(m.summary(clock.now()), "本地刷新失败 · 文件数量可能过期");
    EXPECT_EQ(m.detail(), "细节\nstatus 读取失败\n本地提交每秒检测；文件状态每 5 秒刷新一次。");
}

TEST_F(AutoRefresh, BackgroundReadsLeaveAHeldIndexLockAlone) {
    Repo repo = tracked_repo("work");
    repo.write("a.txt", "changed\n");
    const fs::path lock = repo.path() / ".git" / "index.lock";
    test::write_file(lock, "held by another git");
    struct stat before{};
    ASSERT_EQ(::stat(lock.c_str(), &before), 0);

    Driver d(clock);
    d.monitor.auto_fetch = false;
    const SnapshotPtr open = read(repo);
    d.tick(open);
    clock.advance(5s);
    d.tick(open);
    d.threads.run_all();
    clock.advance(100ms);
    SnapshotPtr fresh = d.tick(open);
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(d.monitor.local_error.has_value()) << *d.monitor.local_error;
    ASSERT_EQ(fresh->files.size(), 1u);
    EXPECT_EQ(fresh->files[0].path, "a.txt");
    struct stat after{};
    ASSERT_EQ(::stat(lock.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(test::read_file(lock), "held by another git");
}

// The status read of the open repository is the one that may write back an index that every
// status re-reads by content, once the user has left it alone (the rest is cut to nothing here).
TEST_F(AutoRefresh, StatusReadWritesBackAnIndexLeftAlone) {
    Repo repo = test::many_files(sandbox.dir("work"), 40);
    test::as_fresh_checkout(repo);
    const fs::path index = repo.path() / ".git" / "index";
    snapshot_testing::set_index_rest(0ns);
    struct Restore {
        ~Restore() { snapshot_testing::set_index_rest(std::nullopt); }
    } restore;
    Driver d(clock);
    const SnapshotPtr open = d.watch_quietly(repo, 5s);
    EXPECT_TRUE(index_has_racy_entries(index));  // the load wrote nothing
    ASSERT_TRUE(d.monitor.status_job.has_value());
    d.threads.run_all();
    clock.advance(100ms);
    SnapshotPtr fresh = d.tick(open);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(fresh->files.empty());
    EXPECT_FALSE(index_has_racy_entries(index));
}

// ---------------------------------------------------------------------------------------------
// The application's frame: a failing git leaves the snapshot on screen.

class AutoRefreshApp : public test::AppTest {};

TEST_F(AutoRefreshApp, FailingReadsKeepTheSnapshotOnScreen) {
    Repo repo = Repo::init(sandbox.dir("work"));
    repo.commit_file("a.txt", "a\n", "first");
    repo.add_remote("origin", (sandbox.root() / "nowhere.git").string());
    auto app = make_app();
    SnapshotPtr snap = read(repo);
    ASSERT_NE(snap, nullptr);
    app->apply_snapshot(snap, false);
    const SnapshotPtr shown = app->snapshot;

    app->update_logic(false);  // the fetch of the unreachable remote starts
    ASSERT_TRUE(app->monitor.fetch_running());
    fs::rename(repo.path() / ".git", repo.path() / "git-gone");
    clock.advance(5s);
    app->update_logic(false);  // HEAD and status start
    for (int i = 0; i < 3; ++i) settle(*app);

    EXPECT_EQ(app->snapshot, shown);
    EXPECT_TRUE(app->monitor.local_error.has_value());
    EXPECT_EQ(app->monitor.remote_state.kind, RemoteState::Kind::Failed);
    EXPECT_TRUE(app->monitor.in_error());
    EXPECT_FALSE(app->error_message.has_value());  // nothing is pushed at the user
}

// ---------------------------------------------------------------------------------------------
// Against the loopback HTTPS server.

class AutoRefreshRemote : public test::RemoteTest {};

TEST_F(AutoRefreshRemote, FetchWithTheIdentityIsReachableAndAWrongTokenFails) {
    struct Case {
        const char* name;
        std::string token;
        RemoteState::Kind kind;
        const char* summary;
    };
    const Case cases[] = {
        {"token of the identity", kToken, RemoteState::Kind::Reachable, "远程可连接 · 当前身份凭据匹配 · 0 秒前"},
        {"wrong token", "wrong-token-Zk2", RemoteState::Kind::Failed, "远程认证失败 · 检查凭据"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        native_keyring::use_memory_keyring();
        save_identity(c.token);
        Repo work = work_clone(std::string("work-") + std::to_string(&c - cases));
        ManualClock clock;
        Driver d(clock);
        d.identity = identity;
        const SnapshotPtr open = read(work);
        d.tick(open);
        ASSERT_TRUE(d.monitor.fetch_running());
        d.run(0);
        d.tick(open);
        EXPECT_EQ(d.monitor.remote_state.kind, c.kind);
        EXPECT_EQ(d.monitor.summary(clock.now()), c.summary);
        expect_no_secret(d.monitor.detail());
    }
}

}  // namespace
}  // namespace velto::native_auto_refresh

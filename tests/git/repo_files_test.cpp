// Reading a repository's own files instead of starting git: the fingerprints must move with every
// way HEAD and the refs move (a missed move would leave the window showing an old state), and the
// index check must tell a freshly checked-out index from one git has written back.
#include "git/repo_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>

#include "git/monitor/fetch.h"
#include "git/snapshot.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::Repo;

class RepoFiles : public test::SandboxTest {};

using test::as_fresh_checkout;
using test::many_files;

// A fingerprint once its stamps are old enough to be trusted: right after a change it is none
// for a moment. The deadline is a generous one that a sound run never meets.
std::optional<std::string> settled(std::optional<std::string> (*fingerprint)(const fs::path&), const fs::path& root) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        if (auto value = fingerprint(root)) return value;
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST_F(RepoFiles, HeadFingerprintMovesWithEveryWayHeadMoves) {
    Repo repo = Repo::init(sandbox.dir("r"));
    const std::string one = repo.commit_file("a", "1", "one");
    repo.branch("side");
    struct Case {
        const char* name;
        std::function<void()> move;
    } cases[] = {
        {"a commit on the branch", [&] { repo.commit_file("a", "2", "two"); }},
        {"switching branches", [&] { repo.checkout("side"); }},
        {"the branch moved by update-ref", [&] { repo.git({"update-ref", "refs/heads/side", repo.rev("main")}); }},
        {"refs packed, then a commit", [&] { repo.git({"pack-refs", "--all"}); repo.commit_file("a", "3", "three"); }},
        {"a reset of the packed branch", [&] { repo.git({"pack-refs", "--all"}); repo.git({"reset", "-q", "--hard", one}); }},
        {"a detached HEAD", [&] { repo.checkout(one); }},
        {"a commit on the detached HEAD", [&] { repo.commit_file("a", "4", "four"); }},
    };
    auto before = settled(head_fingerprint, repo.path());
    ASSERT_TRUE(before.has_value());
    // Reading does not move it.
    repo.git({"status", "--porcelain"});
    repo.git({"log", "--oneline"});
    EXPECT_EQ(settled(head_fingerprint, repo.path()), before);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.move();
        auto after = settled(head_fingerprint, repo.path());
        ASSERT_TRUE(after.has_value());
        EXPECT_NE(after, before);
        before = after;
    }
}

TEST_F(RepoFiles, HeadFingerprintOfALinkedWorkTreeFollowsItsOwnHead) {
    Repo repo = Repo::init(sandbox.dir("r"));
    repo.commit_file("a", "1", "one");
    const fs::path linked = sandbox.dir("linked");
    fs::remove(linked);
    repo.git({"worktree", "add", "-q", "-b", "other", linked.string()});
    Repo other(linked);
    auto before = settled(head_fingerprint, other.path());
    ASSERT_TRUE(before.has_value());
    repo.commit_file("a", "2", "main moves");
    other.commit_file("b", "1", "other moves");
    EXPECT_NE(settled(head_fingerprint, other.path()), before);
}

TEST_F(RepoFiles, RefsFingerprintMovesWithAnyRefAndWithTheUpstream) {
    Repo remote = Repo::init(sandbox.dir("remote"));
    remote.commit_file("a", "1", "one");
    Repo repo = Repo::clone(remote.path().string(), sandbox.dir("r"));
    struct Case {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"a new branch", [&] { repo.branch("x"); }},
        {"a branch in a new folder", [&] { repo.branch("topic/deep/y"); }},
        {"a branch of a nested folder moved",
         [&] { repo.git({"update-ref", "refs/heads/topic/deep/y", repo.git_line({"commit-tree", "HEAD^{tree}", "-m", "z"})}); }},
        {"a deleted branch", [&] { repo.git({"branch", "-q", "-D", "x"}); }},
        {"a tag", [&] { repo.git({"tag", "v1"}); }},
        {"a fetch that moves a remote-tracking branch", [&] { remote.commit_file("a", "2", "two"); repo.git({"fetch", "-q"}); }},
        {"another upstream", [&] { repo.git({"branch", "-q", "--unset-upstream"}); }},
    };
    auto before = settled(refs_fingerprint, repo.path());
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(settled(refs_fingerprint, repo.path()), before);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        auto after = settled(refs_fingerprint, repo.path());
        ASSERT_TRUE(after.has_value());
        EXPECT_NE(after, before);
        before = after;
    }
}

TEST_F(RepoFiles, HeadReadStartsNoGitWhileHeadsFilesAreUnchanged) {
    Repo repo = Repo::init(sandbox.dir("r"));
    const std::string one = repo.commit_file("a", "1", "one");
    ASSERT_TRUE(settled(head_fingerprint, repo.path()));
    auto seen = native_monitor::read_head_if_moved(repo.path(), std::nullopt);
    ASSERT_TRUE(seen.has_value()) << seen.error();
    EXPECT_EQ(seen->head, std::optional<std::string>(one));
    // An answer git could never give proves it was not asked.
    native_monitor::HeadSeen planted{std::string("not-asked"), seen->fingerprint};
    EXPECT_EQ(native_monitor::read_head_if_moved(repo.path(), planted)->head, std::optional<std::string>("not-asked"));
    const std::string two = repo.commit_file("a", "2", "two");
    auto moved = native_monitor::read_head_if_moved(repo.path(), planted);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->head, std::optional<std::string>(two));
}

TEST_F(RepoFiles, FreshCheckoutIsRacyInEveryIndexVersionAndAWrittenBackIndexIsNot) {
    for (const char* version : {"2", "3", "4"}) {
        SCOPED_TRACE(std::string("index version ") + version);
        Repo repo = many_files(sandbox.dir(std::string("v") + version), 40);
        repo.git({"update-index", "--index-version", version});
        // An intent-to-add entry carries extended flags (version 3 and later) and an empty id.
        repo.write("later.txt", "later\n");
        repo.git({"add", "-N", "later.txt"});
        const fs::path index = repo.path() / ".git" / "index";
        as_fresh_checkout(repo);
        EXPECT_TRUE(index_has_racy_entries(index));
        repo.git({"update-index", "-q", "--refresh"});
        EXPECT_FALSE(index_has_racy_entries(index));
    }
    // A handful of racy entries is not worth taking the index lock for.
    Repo few = many_files(sandbox.dir("few"), 5);
    as_fresh_checkout(few);
    EXPECT_FALSE(index_has_racy_entries(few.path() / ".git" / "index"));
    EXPECT_FALSE(index_has_racy_entries(sandbox.dir("no-index") / "index"));
}

// ---------------------------------------------------------------------------------------------
// Kept reads against fresh ones. Each row changes the repository the way a user's git does; the
// snapshot read next (which may use what an earlier read kept) must equal a read that keeps
// nothing. The rows run with the file system's own stamps, with listings that give no entry
// types, and with stamps cut to whole seconds where the row's git commands all fall into the
// second of the read before.

// Everything a snapshot shows, compared field by field so a failure names the field.
void expect_same(const Snapshot& kept, const Snapshot& fresh) {
    EXPECT_EQ(kept.head, fresh.head);
    EXPECT_EQ(kept.branch, fresh.branch);
    EXPECT_EQ(kept.upstream, fresh.upstream);
    EXPECT_EQ(kept.incoming, fresh.incoming);
    EXPECT_EQ(kept.files, fresh.files);
    EXPECT_EQ(kept.remote_branches, fresh.remote_branches);
    EXPECT_EQ(kept.local_branches, fresh.local_branches);
    EXPECT_EQ(kept.local_heads, fresh.local_heads);
    EXPECT_EQ(kept.ahead, fresh.ahead);
    EXPECT_EQ(kept.behind, fresh.behind);
    EXPECT_EQ(kept.ab_known, fresh.ab_known);
    std::vector<std::string> kept_ids, fresh_ids;
    for (const Commit& c : kept.commits) kept_ids.emplace_back(c.hash);
    for (const Commit& c : fresh.commits) fresh_ids.emplace_back(c.hash);
    EXPECT_EQ(kept_ids, fresh_ids);
    EXPECT_TRUE(std::equal(kept.commits.begin(), kept.commits.end(), fresh.commits.begin(), fresh.commits.end()));
}

SnapshotPtr read_snapshot(const Repo& repo) {
    auto snap = snapshot(repo.path());
    if (!snap) ADD_FAILURE() << snap.error();
    return snap ? *snap : std::make_shared<Snapshot>();
}

// Until the refs' stamps can be trusted, so the next read keeps what it read and the one after
// may use it.
void settle_stamps(const Repo& repo) { ASSERT_TRUE(settled(refs_fingerprint, repo.path())) << "the refs' stamps never settled"; }

// Lets the wall clock reach the start of a second unless most of this one is still to come, so
// what a row does next falls into one second.
void early_in_a_second() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    if (now - floor<seconds>(now) < milliseconds(300)) return;
    std::this_thread::sleep_until(ceil<seconds>(now) + milliseconds(2));
}

enum class Mode { Settled, SameSecond };

struct StampMode {
    const char* name;
    Mode mode;
    bool whole_seconds;
    bool untyped_listings;
};

class KeptReads : public test::SandboxTest {
protected:
    void TearDown() override {
        repo_files_testing::set_whole_second_times(false);
        repo_files_testing::set_untyped_listings(false);
    }
    void run_table(const StampMode& stamps);
};

void KeptReads::run_table(const StampMode& stamps) {
    SCOPED_TRACE(stamps.name);
    const std::string tag = std::to_string(static_cast<int>(stamps.mode)) + std::to_string(stamps.whole_seconds) +
                            std::to_string(stamps.untyped_listings);
    Repo remote = Repo::init(sandbox.dir("remote" + tag));
    for (int i = 0; i < 4; ++i) remote.commit_file("a", std::to_string(i), "remote " + std::to_string(i));
    remote.branch("other");
    // Shallow: one commit of main's history, until a row deepens it.
    const fs::path dir = sandbox.root() / ("repo" + tag);
    test::run_git(sandbox.root(), {"clone", "-q", "--depth", "1", "--no-single-branch", "file://" + remote.path().string(), dir.string()});
    Repo repo(dir);
    repo.git({"config", "gc.auto", "0"});
    repo.branch("y");
    const fs::path linked_dir = sandbox.root() / ("linked" + tag);
    repo.git({"worktree", "add", "-q", "-b", "side", linked_dir.string()});
    Repo linked(linked_dir);
    const fs::path detached_dir = sandbox.root() / ("detached" + tag);
    repo.git({"worktree", "add", "-q", "--detach", detached_dir.string()});
    Repo detached(detached_dir);
    std::vector<std::string> ids;
    for (const char* m : {"A", "B", "C", "D", "E"}) ids.push_back(repo.git_line({"commit-tree", "HEAD^{tree}", "-m", m}));
    const fs::path included = repo.path() / ".git" / "upstream.config";
    const fs::path conditional = repo.path() / ".git" / "conditional.config";
    const auto upstream_of_main = [](const fs::path& file, const std::string& branch) {
        test::write_file(file, "[branch \"main\"]\n\tremote = origin\n\tmerge = refs/heads/" + branch + "\n");
    };

    struct Case {
        const char* name;
        std::function<void()> prepare;  // before the read that may keep what it reads
        std::function<void()> change;   // after it
    } cases[] = {
        {"a branch moved twice in the second of the read",
         [&] { repo.git({"update-ref", "refs/heads/x", ids[0]}); },
         [&] { repo.git({"update-ref", "refs/heads/x", ids[1]}); repo.git({"update-ref", "refs/heads/x", ids[2]}); }},
        {"the current and another branch moved in one second", {},
         [&] { repo.commit_file("b", "1", "one"); repo.git({"update-ref", "refs/heads/x", ids[3]}); }},
        {"fetch --unshallow", {}, [&] { repo.git({"fetch", "-q", "--unshallow"}); }},
        {"pack-refs --all, then an update", {},
         [&] { repo.git({"pack-refs", "--all"}); repo.git({"update-ref", "refs/heads/x", ids[4]}); }},
        {"a ref deleted from packed-refs only", [&] { repo.git({"pack-refs", "--all"}); },
         [&] { repo.git({"update-ref", "-d", "refs/heads/x"}); }},
        {"symbolic-ref HEAD", {}, [&] { repo.git({"symbolic-ref", "HEAD", "refs/heads/y"}); }},
        {"symbolic-ref HEAD back", {}, [&] { repo.git({"symbolic-ref", "HEAD", "refs/heads/main"}); }},
        {"a commit from a linked work tree", {}, [&] { linked.commit_file("c", "1", "linked"); }},
        {"a commit on a linked work tree's detached HEAD", {}, [&] { detached.commit_file("d", "1", "detached"); }},
        {"a fetch that moves only origin/main", {},
         [&] { remote.commit_file("a", "5", "remote 5"); repo.git({"fetch", "-q", "origin"}); }},
        {"tags", {}, [&] { repo.git({"tag", "v1"}); repo.git({"tag", "-a", "-m", "annotated", "v2", "HEAD~1"}); }},
        {"commit --amend", {}, [&] { repo.git({"commit", "-q", "--amend", "-m", "amended"}); }},
        {"reset --hard", {}, [&] { repo.git({"reset", "-q", "--hard", "origin/main"}); }},
        {"an upstream moved in an included file",
         [&] {
             repo.git({"branch", "-q", "--unset-upstream"});
             upstream_of_main(included, "main");
             repo.git({"config", "include.path", "upstream.config"});
         },
         [&] { upstream_of_main(included, "other"); }},
        {"an upstream moved in a file included for this folder only",
         [&] {
             upstream_of_main(conditional, "other");
             fs::remove(included);
             repo.git({"config", "includeIf.gitdir:" + repo.path().string() + "/.git.path", "conditional.config"});
         },
         [&] { upstream_of_main(conditional, "main"); }},
    };

    repo_files_testing::set_whole_second_times(stamps.whole_seconds);
    repo_files_testing::set_untyped_listings(stamps.untyped_listings);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (stamps.mode == Mode::SameSecond) early_in_a_second();
        if (c.prepare) c.prepare();
        if (stamps.mode == Mode::Settled) settle_stamps(repo);
        read_snapshot(repo);
        c.change();
        if (stamps.mode == Mode::Settled) settle_stamps(repo);
        SnapshotPtr kept = read_snapshot(repo);
        forget_cached_logs();
        SnapshotPtr fresh = read_snapshot(repo);
        expect_same(*kept, *fresh);
    }
}

TEST_F(KeptReads, NextReadEqualsAFreshOneWithTheFileSystemsStamps) {
    run_table({"nanosecond stamps", Mode::Settled, false, false});
}

TEST_F(KeptReads, NextReadEqualsAFreshOneWithListingsWithoutTypes) {
    run_table({"listings without entry types", Mode::Settled, false, true});
}

TEST_F(KeptReads, NextReadEqualsAFreshOneOnAOneSecondFileSystem) {
    run_table({"whole seconds, all in the second of the read", Mode::SameSecond, true, false});
}

// A git that fails the first run of `subcommand` and is the real git otherwise.
void install_git_failing_once(test::Sandbox& sandbox, const std::string& subcommand) {
    fs::path real;
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (std::size_t at = 0; real.empty() && at <= path.size();) {
        const std::size_t end = std::min(path.find(':', at), path.size());
        const fs::path candidate = fs::path(path.substr(at, end - at)) / "git";
        if (end > at && ::access(candidate.c_str(), X_OK) == 0) real = candidate;
        at = end + 1;
    }
    ASSERT_FALSE(real.empty());
    const fs::path marker = sandbox.root() / "failed-once";
    const fs::path script = sandbox.bin() / "git";
    test::write_file(script, "#!/bin/sh\nif [ \"$1\" = " + subcommand + " ] && mkdir '" + marker.string() +
                                 "' 2>/dev/null; then echo 'fatal: failing once' >&2; exit 128; fi\nexec '" +
                                 real.string() + "' \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all, fs::perm_options::replace);
    sandbox.prepend_path(sandbox.bin());
}

TEST_F(KeptReads, SyncMarksThatFailedOnceAreCountedAgainByTheNextRead) {
    Repo origin = Repo::init_bare(sandbox.dir("origin.git"));
    Repo other = Repo::clone(origin.path().string(), sandbox.root() / "other");
    other.commit_file("base", "0", "base");
    other.git({"push", "-q", "origin", "main"});
    Repo repo = Repo::clone(origin.path().string(), sandbox.root() / "mine");
    const std::string theirs = other.commit_file("t", "1", "theirs");
    other.git({"push", "-q", "origin", "main"});
    const std::string ours = repo.commit_file("o", "1", "ours");
    repo.git({"fetch", "-q", "origin"});

    install_git_failing_once(sandbox, "rev-list");
    settle_stamps(repo);
    SnapshotPtr failed = read_snapshot(repo);
    EXPECT_EQ(failed->incoming, (native_sync_marks::IncomingCommits{{}, {}, std::string(native_sync_marks::kNotice)}));
    // Nothing moved, so the refs' listing is kept; the marks are counted again.
    ASSERT_TRUE(refs_fingerprint(repo.path()));
    SnapshotPtr next = read_snapshot(repo);
    EXPECT_EQ(next->incoming, (native_sync_marks::IncomingCommits{{theirs}, {ours}, std::nullopt}));
    forget_cached_logs();
    expect_same(*next, *read_snapshot(repo));
}

// ---------------------------------------------------------------------------------------------
// The index write-back: only the automatic refresh of the open repository asks for it, and it
// happens only to an index at rest, once for each state.

class IndexWriteBackRule : public test::SandboxTest {
protected:
    void TearDown() override { snapshot_testing::set_index_rest(std::nullopt); }
};

TEST_F(IndexWriteBackRule, OnlyTheOpenRepositorysRefreshWritesBackAnIndexAtRest) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        IndexWriteBack mode;
        std::chrono::nanoseconds rest;
        bool locked;  // a user's git holds index.lock
        bool written;
    } cases[] = {
        {"a foreground read", IndexWriteBack::Never, 0s, false, false},
        {"the refresh while the index was touched within the rest", IndexWriteBack::WhenAtRest, 1h, false, false},
        {"the refresh while a user's git holds the index", IndexWriteBack::WhenAtRest, 0s, true, false},
        {"the refresh of an index at rest", IndexWriteBack::WhenAtRest, 0s, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Repo repo = many_files(sandbox.dir("r" + std::to_string(n++)), 40);
        const fs::path index = repo.path() / ".git" / "index";
        const fs::path lock = repo.path() / ".git" / "index.lock";
        as_fresh_checkout(repo);
        ASSERT_TRUE(index_has_racy_entries(index));
        if (c.locked) test::write_file(lock, "");
        snapshot_testing::set_index_rest(c.rest);
        const auto before = index_fingerprint(repo.path());
        auto read = snapshot(repo.path(), c.mode);
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_TRUE((*read)->files.empty());
        EXPECT_EQ(index_fingerprint(repo.path()) != before, c.written);
        EXPECT_EQ(!index_has_racy_entries(index), c.written);
        EXPECT_EQ(fs::exists(lock), c.locked);
    }
}

TEST_F(IndexWriteBackRule, AtMostOncePerStateOfTheIndex) {
    Repo repo = many_files(sandbox.dir("r"), 40);
    as_fresh_checkout(repo);
    snapshot_testing::set_index_rest(std::chrono::nanoseconds(0));
    const EnvPairs write_back = {{"GIT_OPTIONAL_LOCKS", "1"}};
    EXPECT_EQ(status_environment(repo.path(), IndexWriteBack::WhenAtRest), write_back);
    // The same index again (git declined, or the read failed): not asked twice.
    EXPECT_EQ(status_environment(repo.path(), IndexWriteBack::WhenAtRest), EnvPairs{});
    // A new state of the index, racy again: one more chance.
    repo.write("d0/f0.txt", "changed\n");
    repo.git({"add", "-A"});
    as_fresh_checkout(repo);
    EXPECT_EQ(status_environment(repo.path(), IndexWriteBack::WhenAtRest), write_back);
    EXPECT_EQ(status_environment(repo.path(), IndexWriteBack::Never), EnvPairs{});
}

}  // namespace
}  // namespace velto

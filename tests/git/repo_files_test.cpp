// Reading a repository's own files instead of starting git: the fingerprints must move with every
// way HEAD and the refs move (a missed move would leave the window showing an old state), and the
// index check must tell a freshly checked-out index from one git has written back.
#include "git/repo_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>

#include "git/native_monitor_fetch.h"
#include "git/snapshot.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::Repo;

class RepoFiles : public test::SandboxTest {};

// What a checkout that ended within one second leaves: every entry's recorded time is not older
// than the index. The files themselves are dated back, so a write-back that follows at once has
// entries older than the index it writes (as it would a second later).
void as_fresh_checkout(const Repo& repo) {
    const std::time_t past = std::time(nullptr) - 100;
    const timespec times[2] = {{past, 0}, {past, 0}};
    for (const auto& entry : fs::recursive_directory_iterator(repo.path())) {
        if (entry.path().string().find("/.git") != std::string::npos || !entry.is_regular_file()) continue;
        ASSERT_EQ(::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, (repo.path() / ".git" / "index").c_str(), times, 0), 0);
}

Repo many_files(const fs::path& dir, int files) {
    Repo repo = Repo::init(dir);
    for (int i = 0; i < files; ++i) repo.write("d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt", "text " + std::to_string(i) + "\n");
    repo.commit("files");
    return repo;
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
    auto before = head_fingerprint(repo.path());
    ASSERT_TRUE(before.has_value());
    // Reading does not move it.
    repo.git({"status", "--porcelain"});
    repo.git({"log", "--oneline"});
    EXPECT_EQ(head_fingerprint(repo.path()), before);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.move();
        auto after = head_fingerprint(repo.path());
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
    auto before = head_fingerprint(other.path());
    ASSERT_TRUE(before.has_value());
    repo.commit_file("a", "2", "main moves");
    other.commit_file("b", "1", "other moves");
    EXPECT_NE(head_fingerprint(other.path()), before);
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
    auto before = refs_fingerprint(repo.path());
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(refs_fingerprint(repo.path()), before);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        auto after = refs_fingerprint(repo.path());
        ASSERT_TRUE(after.has_value());
        EXPECT_NE(after, before);
        before = after;
    }
}

TEST_F(RepoFiles, HeadReadStartsNoGitWhileHeadsFilesAreUnchanged) {
    Repo repo = Repo::init(sandbox.dir("r"));
    const std::string one = repo.commit_file("a", "1", "one");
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

class IndexWriteBack : public test::SandboxTest {};

TEST_F(IndexWriteBack, StatusReadWritesBackAFreshCheckoutsIndexOnceAndLeavesALockedOneAlone) {
    Repo repo = many_files(sandbox.dir("r"), 40);
    const fs::path index = repo.path() / ".git" / "index";
    const fs::path lock = repo.path() / ".git" / "index.lock";
    as_fresh_checkout(repo);
    ASSERT_TRUE(index_has_racy_entries(index));

    // The user's git holds the index: the read still works and the index stays as it was.
    { std::ofstream(lock) << ""; }
    const auto untouched = index_fingerprint(repo.path());
    auto locked = snapshot(repo.path());
    ASSERT_TRUE(locked.has_value()) << locked.error();
    EXPECT_TRUE((*locked)->files.empty());
    EXPECT_EQ(index_fingerprint(repo.path()), untouched);
    EXPECT_TRUE(fs::exists(lock));

    // Once the lock is gone the next read writes it back, and the read after it leaves it alone.
    fs::remove(lock);
    auto read = snapshot(repo.path());
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_TRUE((*read)->files.empty());
    EXPECT_FALSE(index_has_racy_entries(index));
    const auto written = index_fingerprint(repo.path());
    EXPECT_NE(written, untouched);
    ASSERT_TRUE(snapshot(repo.path()).has_value());
    EXPECT_EQ(index_fingerprint(repo.path()), written);
}

}  // namespace
}  // namespace velto

/*
 * Builds small git repositories in a sandbox, reads them through snapshot(), read_repo() or
 * repo_root(), and compares the answers with the commits, refs and files just made. The first half
 * checks what one read reports, failures and their messages included. The second half checks what
 * a read keeps for the next one: a test lets the refs settle, reads, changes something, reads
 * again and compares the result with a read made after the cache was dropped. That cache, the hook
 * on git runs and the closed state of the runner outlive a single call, so those tests drop,
 * unhook or reopen them explicitly.
 */
#include "git/snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "git/graph.h"
#include "git/repo_files.h"
#include "git/run_hook.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "support/stub_git.h"
#include "util/thread.h"

namespace velto {
namespace {

using test::Repo;

// Fixture for the tests that read a repository; the sandbox it inherits gives each repository its
// folder.
class SnapshotTest : public test::SandboxTest {
protected:
    // A failed read is recorded as a test failure but still yields an empty Snapshot, so callers
    // can dereference the pointer without checking. Tests that expect a failure call snapshot()
    // directly.
    SnapshotPtr read(const Repo& repo) {
        auto snap = snapshot(repo.path());
        if (!snap) ADD_FAILURE() << snap.error();
        return snap ? *snap : std::make_shared<Snapshot>();
    }
    // Searches by exact path. The pointer refers into snap.files, so it is valid only while that
    // snapshot lives; nullptr means the path is not listed.
    const RepoFile* file(const Snapshot& snap, const std::string& path) {
        for (const auto& f : snap.files) {
            if (f.path == path) return &f;
        }
        return nullptr;
    }
};

TEST_F(SnapshotTest, ReadsBranchesHeadAndLogOfAnOrdinaryRepository) {
    // The history is a small diamond: "first" is the parent of both the side commit and the second
    // commit on main, and the merge joins the two. That makes four commits, with the merge on top
    // and "first" at the end.
    Repo repo = Repo::init(sandbox.dir("r"));
    std::string first = repo.commit_file("a.txt", "1\n", "first");
    repo.branch("side");
    repo.checkout("side");
    std::string side = repo.commit_file("b.txt", "2\n", "side work");
    repo.checkout("main");
    std::string main2 = repo.commit_file("a.txt", "3\n", "中文提交说明");
    std::string merge = repo.merge("side", "merge side");

    SnapshotPtr snap = read(repo);
    EXPECT_EQ(snap->root, repo.path().string());
    EXPECT_EQ(snap->branch, "main");
    EXPECT_EQ(snap->head, merge);
    EXPECT_EQ(snap->local_branches, (std::vector<std::string>{"main", "side"}));
    EXPECT_EQ(snap->local_heads.at("side"), side);
    // Fatal on a wrong count, because the lines below index into the list.
    ASSERT_EQ(snap->commits.size(), 4u);
    EXPECT_EQ(snap->commits[0].hash, merge);
    // The order of parents matters: the branch merged into comes first, then the branch merged
    // from.
    EXPECT_EQ(snap->commits[0].parents.to_vector(), (std::vector<std::string>{main2, side}));
    EXPECT_EQ(snap->commits[1].subject, "中文提交说明");
    EXPECT_EQ(snap->commits[1].author, "Velto Test <velto-test@example.com>");
    EXPECT_EQ(snap->commits.back().hash, first);
    EXPECT_TRUE(snap->commits.back().parents.empty());
    // No remote is set up, so ahead and behind are reported as unknown rather than as a known
    // zero.
    EXPECT_FALSE(snap->ab_known);
    EXPECT_FALSE(snap->upstream);
    EXPECT_EQ(snap->incoming, native_sync_marks::IncomingCommits{});
    EXPECT_TRUE(snap->files.empty());
}

TEST_F(SnapshotTest, DetachedHeadGivesDetachedBranchAndItsCommit) {
    Repo repo = Repo::init(sandbox.dir("r"));
    std::string first = repo.commit_file("a", "1", "one");
    repo.commit_file("a", "2", "two");
    repo.checkout(first);
    SnapshotPtr snap = read(repo);
    EXPECT_EQ(snap->branch, "(detached)");
    EXPECT_EQ(snap->head, first);
    // HEAD sits on the first commit, yet both are listed: the log also starts from main, which
    // still points at the second.
    EXPECT_EQ(snap->commits.size(), 2u);
}

TEST_F(SnapshotTest, UnbornHeadGivesNoHeadAndNoCommits) {
    // No commit is made, so the branch "start" exists as HEAD's target but not as a ref. Its name
    // is still reported, while the head and the lists of branches stay empty.
    Repo repo = Repo::init(sandbox.dir("r"), "start");
    repo.write("new.txt", "x");
    SnapshotPtr snap = read(repo);
    EXPECT_EQ(snap->branch, "start");
    EXPECT_FALSE(snap->head);
    EXPECT_TRUE(snap->commits.empty());
    EXPECT_TRUE(snap->local_heads.empty());
    EXPECT_TRUE(snap->local_branches.empty());
    ASSERT_EQ(snap->changed_count, 1u);
    // An untracked file has status "a" with the flags false and true; the staged rename in a later
    // test has them the other way round.
    EXPECT_EQ(snap->files[0], (RepoFile{"new.txt", "a", false, true, std::nullopt}));
}

TEST_F(SnapshotTest, UpstreamStatesAndAheadBehind) {
    Repo origin = Repo::init_bare(sandbox.dir("origin.git"));
    Repo other = Repo::clone(origin.path().string(), sandbox.root() / "other");
    other.commit_file("base", "0", "base");
    // The base commit must reach the origin before the next clone, so that this clone gets a main
    // that tracks origin/main.
    other.git({"push", "-q", "origin", "main"});
    Repo repo = Repo::clone(origin.path().string(), sandbox.root() / "mine");

    // Level with its upstream.
    SnapshotPtr level = read(repo);
    EXPECT_EQ(level->upstream, "origin/main");
    EXPECT_TRUE(level->ab_known);
    EXPECT_EQ(level->incoming, native_sync_marks::IncomingCommits{});
    // The remote's HEAD is not a branch of its own.
    EXPECT_EQ(level->remote_branches.size(), 1u);
    EXPECT_EQ(level->remote_branches.at("origin/main").oid, *level->head);

    std::vector<std::string> theirs, ours;
    // With the shared base commit, three of theirs and two of ours make the six commits expected
    // below, two ahead and three behind.
    for (int i = 0; i < 3; ++i) theirs.push_back(other.commit_file("t", std::to_string(i), "theirs"));
    other.git({"push", "-q", "origin", "main"});
    for (int i = 0; i < 2; ++i) ours.push_back(repo.commit_file("o", std::to_string(i), "ours"));
    // Ahead and behind are counted against the local copy of the remote's branch, so the push from
    // the other clone shows only after this fetch.
    repo.git({"fetch", "-q", "origin"});
    SnapshotPtr both = read(repo);
    EXPECT_EQ(both->ahead, 2u);
    EXPECT_EQ(both->behind, 3u);
    EXPECT_TRUE(both->ab_known);
    EXPECT_EQ(both->incoming.remote_only, IdSet(theirs.begin(), theirs.end()));
    EXPECT_EQ(both->incoming.local_only, IdSet(ours.begin(), ours.end()));
    EXPECT_FALSE(both->incoming.notice);
    EXPECT_EQ(both->commits.size(), 6u);

    // Upstream gone: configured, but its remote-tracking branch was deleted.
    repo.git({"update-ref", "-d", "refs/remotes/origin/main"});
    SnapshotPtr gone = read(repo);
    EXPECT_EQ(gone->upstream, "origin/main");
    EXPECT_FALSE(gone->ab_known);
    EXPECT_EQ(gone->ahead, 0u);
    EXPECT_EQ(gone->behind, 0u);
    EXPECT_EQ(gone->incoming, native_sync_marks::IncomingCommits{});

    // No upstream at all.
    repo.git({"branch", "--unset-upstream"});
    SnapshotPtr none = read(repo);
    EXPECT_FALSE(none->upstream);
    EXPECT_FALSE(none->ab_known);
}

TEST_F(SnapshotTest, NamesThatDecodeAlikeStayTwoBranchesWithTheirOwnUpstreams) {
    // "caf\xe9" and "caf\xef\xbf\xbd" (what the first decodes to) are two branches to git, each
    // with its upstream and its marks; the snapshot names them with git's bytes.
    Repo origin = Repo::init_bare(sandbox.dir("origin.git"));
    Repo writer = Repo::clone(origin.path().string(), sandbox.root() / "writer");
    writer.commit_file("base", "0", "base");
    // The byte e9 on its own is not valid UTF-8, so a lossy decoder replaces it with U+FFFD, whose
    // bytes are ef bf bd.
    writer.git({"checkout", "-q", "-b", "caf\xe9"});
    const std::string upstream = writer.commit_file("a", "1", "on the branch");
    // Starts from main, so the look-alike does not contain the commit of the first branch. Mixing
    // up the two would therefore change the incoming commits.
    writer.git({"checkout", "-q", "-b", "caf\xef\xbf\xbd", "main"});
    writer.commit_file("b", "2", "on the look-alike");
    writer.git({"push", "-q", "origin", "main", "caf\xe9", "caf\xef\xbf\xbd"});
    Repo repo = Repo::clone(origin.path().string(), sandbox.root() / "mine");
    repo.git({"branch", "-q", "--track", "caf\xef\xbf\xbd", "origin/caf\xef\xbf\xbd"});
    // Starts one commit below the remote's tip, which makes the branch exactly one behind. A start
    // point written with ~1 is not a branch name, so git sets no upstream here and the next line
    // has to.
    repo.git({"checkout", "-q", "-b", "caf\xe9", "origin/caf\xe9~1"});
    repo.git({"branch", "-q", "-u", "origin/caf\xe9"});

    SnapshotPtr snap = read(repo);
    EXPECT_EQ(snap->branch, "caf\xe9");
    EXPECT_EQ(snap->upstream, "origin/caf\xe9");
    EXPECT_TRUE(snap->ab_known);
    EXPECT_EQ(snap->behind, 1u);
    EXPECT_EQ(snap->incoming.remote_only, IdSet{upstream});
    EXPECT_FALSE(snap->incoming.notice);
    // The same names, tips and order as git lists them.
    std::string listed;
    // Rebuilds git's own listing from the snapshot, one line per ref, so a wrong name, tip or
    // order makes the texts differ.
    for (const std::string& name : snap->local_branches) listed += "refs/heads/" + name + " " + snap->local_heads.at(name) + "\n";
    EXPECT_EQ(listed, repo.git({"for-each-ref", "--format=%(refname) %(objectname)", "refs/heads"}));
    std::string remote;
    std::vector<std::string> refs{"for-each-ref", "--format=%(refname) %(objectname)"};
    // These names are in byte order (e9 sorts before ef, and "c" before "m"), the order in which
    // for-each-ref prints them whatever the order of its arguments.
    for (const char* name : {"origin/caf\xe9", "origin/caf\xef\xbf\xbd", "origin/main"}) {
        remote += "refs/remotes/" + std::string(name) + " " + snap->remote_branches.at(name).oid + "\n";
        refs.push_back("refs/remotes/" + std::string(name));
    }
    EXPECT_EQ(snap->remote_branches.size(), 3u);
    EXPECT_EQ(remote, repo.git(refs));
}

TEST_F(SnapshotTest, TagNamedLikeABranchKeepsThePlainBranchName) {
    Repo repo = Repo::init(sandbox.dir("r"));
    std::string tip = repo.commit_file("a", "1", "one");
    // With a tag and a branch both called main, git's unambiguous short name for the branch
    // becomes "heads/main". The snapshot must still say "main".
    repo.git({"tag", "main"});
    repo.branch("side");
    repo.git({"tag", "side"});
    SnapshotPtr snap = read(repo);
    EXPECT_EQ(snap->local_branches, (std::vector<std::string>{"main", "side"}));
    EXPECT_EQ(snap->local_heads.at("main"), tip);
    EXPECT_EQ(snap->branch, "main");
    auto tips = branch_tips(*snap);
    ASSERT_EQ(tips.size(), 2u);
    EXPECT_EQ(tips[0].first, "main");
}

TEST_F(SnapshotTest, RenamesConflictsAndUnusualPaths) {
    Repo repo = Repo::init(sandbox.dir("r"));
    repo.write("old name.txt", "same content\nfor rename detection\n");
    repo.write("conflict.txt", "base\n");
    repo.commit("base");
    repo.branch("other");
    repo.commit_file("conflict.txt", "ours\n", "ours");
    repo.checkout("other");
    repo.commit_file("conflict.txt", "theirs\n", "theirs");
    repo.checkout("main");
    // The merge is meant to stop on the conflict: git exits with an error, which the helper
    // throws, and the unmerged entry stays in the index for the read below.
    EXPECT_THROW(repo.git({"merge", "-q", "other"}), std::runtime_error);

    // Moves the file in the index as well, so the change is a staged rename and carries its old
    // path.
    repo.git({"mv", "old name.txt", "新 名字.txt"});
    repo.write("tab\there.txt", "t");
    repo.write(" spaced out .txt", "s");
    // The folder is untracked as a whole, and git's default status would list just the folder. The
    // test expects the file inside it.
    repo.write("目录/中文.txt", "z");

    SnapshotPtr snap = read(repo);
    const RepoFile* renamed = file(*snap, "新 名字.txt");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(*renamed, (RepoFile{"新 名字.txt", "r", true, false, "old name.txt"}));
    const RepoFile* conflict = file(*snap, "conflict.txt");
    ASSERT_TRUE(conflict);
    EXPECT_EQ(*conflict, (RepoFile{"conflict.txt", "c", false, true, std::nullopt}));
    // A tab, spaces at both ends and non-ASCII letters are the kinds of path that quoting or
    // trimming would alter; each must come back byte for byte.
    for (const char* path : {"tab\there.txt", " spaced out .txt", "目录/中文.txt"}) {
        SCOPED_TRACE(path);
        const RepoFile* f = file(*snap, path);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->status, "a");
    }
    EXPECT_EQ(snap->changed_count, snap->files.size());
    // The rename counts once, not as a deletion plus an addition: one rename, one conflict and
    // three untracked files make five.
    EXPECT_EQ(snap->files.size(), 5u);
}

TEST_F(SnapshotTest, SubjectHoldingTheUnitSeparatorComesBackWhole) {
    Repo repo = Repo::init(sandbox.dir("r"));
    // The literal is in two pieces because "a" is a hex digit: written as one, the escape would
    // read on into "after" and no longer mean the byte 1f.
    repo.commit("before\x1f" "after");
    SnapshotPtr snap = read(repo);
    ASSERT_EQ(snap->commits.size(), 1u);
    EXPECT_EQ(snap->commits[0].subject, "before\x1f" "after");
}

TEST_F(SnapshotTest, FailingLogFailsTheRead) {
    Repo repo = Repo::init(sandbox.dir("r"));
    repo.commit_file("a", "1", "one");
    std::string middle = repo.commit_file("a", "2", "two");
    repo.commit_file("a", "3", "three");
    // Removes the loose object of the middle commit, stored under its first two hex digits. The
    // newest commit is intact, so HEAD and the refs still resolve, and the log fails when it walks
    // to the missing parent.
    std::filesystem::remove(repo.path() / ".git" / "objects" / middle.substr(0, 2) / middle.substr(2));

    auto snap = snapshot(repo.path());
    ASSERT_FALSE(snap);
    EXPECT_TRUE(snap.error().starts_with("Git 命令失败：")) << snap.error();

    // The same failure after a write must first say that the operation itself went through, so
    // that the user refreshes instead of repeating it. The original error is kept in the middle.
    auto refreshed = refresh_after_mutation(repo.path());
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error(),
              "操作已完成，但仓库状态刷新失败：" + snap.error() + "\n请点击刷新核对最新状态，避免重复执行操作。");
}

TEST_F(SnapshotTest, FailingStatusAfterAWriteCarriesTheRefreshPrefix) {
    Repo repo = Repo::init(sandbox.dir("r"));
    repo.commit_file("a", "1", "one");
    // Damages the index alone; the refs and commits stay readable, so it is the status that fails.
    test::write_file(repo.path() / ".git" / "index", "not an index");
    auto refreshed = refresh_after_mutation(repo.path());
    ASSERT_FALSE(refreshed);
    EXPECT_TRUE(refreshed.error().starts_with("操作已完成，但仓库状态刷新失败：Git 命令失败：")) << refreshed.error();
    EXPECT_TRUE(refreshed.error().ends_with("\n请点击刷新核对最新状态，避免重复执行操作。"));
}

TEST_F(SnapshotTest, UnchangedRefsReuseTheParsedLog) {
    Repo repo = Repo::init(sandbox.dir("r"));
    std::string one = repo.commit_file("a", "1", "one");
    SnapshotPtr first = read(repo);
    SnapshotPtr again = read(repo);
    // Compares identity of the stored log, not equal contents: the second read must share the
    // first one's parsed commits.
    EXPECT_TRUE(again->commits.same_data(first->commits));

    // The rows build on each other and run in this order. After "two" there are two commits; the
    // tag adds none; the reset leaves only "one" reachable; a commit on top of the detached "one"
    // makes two again.
    struct Case {
        const char* name;
        std::function<void()> change;
        std::size_t commits;
    } cases[] = {
        {"new commit on the branch", [&] { repo.commit_file("a", "2", "two"); }, 2},
        {"new tag on an old commit", [&] { repo.git({"tag", "v1", one}); }, 2},
        {"branch moved back", [&] { repo.git({"reset", "-q", "--hard", one}); }, 1},
        // Detached HEAD moves while no ref changes at all.
        {"commit on a detached HEAD", [&] { repo.checkout(one); repo.commit_file("a", "3", "detached"); }, 2},
    };
    SnapshotPtr previous = again;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        SnapshotPtr now = read(repo);
        EXPECT_FALSE(now->commits.same_data(previous->commits));
        EXPECT_EQ(now->commits.size(), c.commits);
        // Each row is compared with the state just before it, so a log reused from the preceding
        // row would be noticed.
        previous = now;
    }
}

// Between reads the refs' listing and the sync marks are kept while the refs' files are unchanged;
// every kind of change must still show in the next read.
TEST_F(SnapshotTest, KeptRefsGiveWayToEveryChange) {
    Repo remote = Repo::init(sandbox.dir("remote"));
    remote.commit_file("a", "1", "one");
    Repo repo = Repo::clone(remote.path().string(), sandbox.dir("r"));
    // Fills the cache before the first change; without it the first row would have nothing stale
    // to show.
    read(repo);
    // The rows share one repository and run in order: the branch x made by the first is moved by
    // the second and deleted by the last.
    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void(const Snapshot&)> check;
    } cases[] = {
        {"a new local branch", [&] { repo.branch("x"); },
         [](const Snapshot& s) { EXPECT_TRUE(s.local_heads.count("x")); }},
        {"a local branch moved by update-ref",
         [&] { repo.git({"update-ref", "refs/heads/x", repo.git_line({"commit-tree", "HEAD^{tree}", "-m", "z"})}); },
         [&](const Snapshot& s) { EXPECT_EQ(s.local_heads.at("x"), repo.rev("x")); }},
        {"a fetch brings a commit to pull",
         [&] { remote.commit_file("a", "2", "two"); repo.git({"fetch", "-q"}); },
         [&](const Snapshot& s) {
             EXPECT_EQ(s.remote_branches.at("origin/main").oid, remote.head());
             EXPECT_EQ(s.behind, 1u);
             EXPECT_EQ(s.incoming.remote_only.size(), 1u);
             // The three are "one", the fetched "two", and the parentless commit that commit-tree
             // made for x.
             EXPECT_EQ(s.commits.size(), 3u);
         }},
        {"a commit to push", [&] { repo.commit_file("b", "1", "local"); },
         [&](const Snapshot& s) {
             EXPECT_EQ(s.head, std::optional<std::string>(repo.head()));
             EXPECT_EQ(s.incoming.local_only.size(), 1u);
         }},
        {"no upstream any more", [&] { repo.git({"branch", "-q", "--unset-upstream"}); },
         [](const Snapshot& s) {
             EXPECT_EQ(s.upstream, std::nullopt);
             EXPECT_TRUE(s.incoming.remote_only.empty());
         }},
        {"a deleted branch", [&] { repo.git({"branch", "-q", "-D", "x"}); },
         [](const Snapshot& s) { EXPECT_FALSE(s.local_heads.count("x")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        c.check(*read(repo));
        c.check(*read(repo));  // and again from what the first read kept
    }
}

TEST_F(SnapshotTest, RootResolvesThroughSymlinksSubfoldersAndSpaces) {
    Repo repo = Repo::init(sandbox.dir("real repo"));
    repo.commit_file("sub/deeper/f", "1", "one");
    std::filesystem::create_directory_symlink(repo.path(), sandbox.root() / "link");
    // Every spelling of the path in the table must come down to this one, so that one repository
    // has one root.
    const std::string expected = repo.path().string();
    struct Case {
        const char* name;
        std::string path;
    } cases[] = {
        {"top folder", expected},
        {"subfolder", expected + "/sub/deeper"},
        {"through a symbolic link", (sandbox.root() / "link").string()},
        {"subfolder through a symbolic link", (sandbox.root() / "link" / "sub").string()},
        {"surrounding white space", "  " + expected + "/sub \t\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto root = repo_root(c.path);
        // Fatal before the root is dereferenced, with the error text shown for the row that
        // failed.
        ASSERT_TRUE(root) << root.error();
        EXPECT_EQ(root->string(), expected);
        auto snap = read_repo(c.path);
        ASSERT_TRUE(snap) << snap.error();
        EXPECT_EQ((*snap)->root, expected);
    }
}

TEST_F(SnapshotTest, RootFailuresSayWhatIsWrong) {
    std::filesystem::path plain = sandbox.dir("plain");
    test::write_file(plain / "file.txt", "x");
    // The message must show the cleaned path: outer spaces are trimmed and the detour through ".."
    // is resolved.
    auto not_repo = read_repo(" " + (plain.string() + "/../plain") + " ");
    ASSERT_FALSE(not_repo);
    EXPECT_EQ(not_repo.error(),
              "所选文件夹不是 Git 仓库：" + plain.string() +
                  "\n\nGit 在此目录及其上级未找到仓库元数据。请选择已克隆的仓库目录或其子目录；如果本地只有项目文件，请点击“克隆远程仓库”，将远程仓库克隆到新的本地目录。");

    std::string missing = (sandbox.root() / "missing").string();
    auto gone = repo_root(" " + missing);
    ASSERT_FALSE(gone);
    // The reason in brackets is the system's own text for a path that does not exist.
    EXPECT_EQ(gone.error(), "无法打开仓库目录：" + missing + " (No such file or directory)");

    // An existing file is told apart from a missing path, and has a message of its own.
    auto file = repo_root((plain / "file.txt").string());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "仓库路径不是目录。");
}

// ---------------------------------------------------------------------------------------------
// The lines of a read side by side, and what a read keeps for the next one.

using namespace std::chrono_literals;

// Waits until the refs' stamps are old enough to be trusted, so that what the next read lists is
// kept. The deadline is a generous one that a sound run never meets.
void settle_refs(const Repo& repo) {
    // Uses the steady clock, so a change of the wall clock cannot shorten or stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!refs_fingerprint(repo.path()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Asks again after the loop, because the loop also ends when the deadline passes.
    ASSERT_TRUE(refs_fingerprint(repo.path()).has_value());
}

// Every git run asked for while it lives, on whichever thread.
class RunsSeen {
public:
    // The hook captures this object, so it must be in place for as long as the hook is. The mutex
    // member rules out copying, which keeps the captured pointer right.
    RunsSeen() {
        runner_testing::before_run([this](const Args& args) {
            std::lock_guard lock(mutex_);
            runs_.push_back(args);
        });
    }
    // Unhooks before the members are destroyed, so no later run writes into a dead vector.
    ~RunsSeen() { runner_testing::before_run(nullptr); }
    // Returns a copy made under the lock, which the caller can compare while other runs are still
    // being recorded.
    std::vector<Args> runs() {
        std::lock_guard lock(mutex_);
        return runs_;
    }

private:
    // Guards runs_, since the hook is called on the thread that asks for the run.
    std::mutex mutex_;
    std::vector<Args> runs_;
};

// What a read shows, field by field, against a read that keeps nothing.
void expect_as_fresh(const Snapshot& kept, const Repo& repo) {
    // Drops what earlier reads kept, so the read below asks git for everything. Checks that two
    // reads share data must come before this call, as later reads no longer find the old log.
    forget_cached_logs();
    auto read = snapshot(repo.path());
    ASSERT_TRUE(read) << read.error();
    const Snapshot& fresh = **read;
    EXPECT_EQ(kept.head, fresh.head);
    EXPECT_EQ(kept.branch, fresh.branch);
    EXPECT_EQ(kept.upstream, fresh.upstream);
    EXPECT_EQ(kept.ab_known, fresh.ab_known);
    EXPECT_EQ(kept.ahead, fresh.ahead);
    EXPECT_EQ(kept.behind, fresh.behind);
    EXPECT_EQ(kept.incoming, fresh.incoming);
    EXPECT_EQ(kept.files, fresh.files);
    EXPECT_EQ(kept.local_heads, fresh.local_heads);
    EXPECT_EQ(kept.local_branches, fresh.local_branches);
    EXPECT_EQ(kept.remote_branches, fresh.remote_branches);
    // The form with both ends also fails on different lengths. It compares contents, because a
    // fresh read cannot share storage with the kept one.
    EXPECT_TRUE(std::equal(kept.commits.begin(), kept.commits.end(), fresh.commits.begin(), fresh.commits.end()));
}

// A repository with an upstream it is ahead of and behind, so every line of a read has an answer.
Repo ahead_and_behind(test::Sandbox& sandbox) {
    Repo origin = Repo::init_bare(sandbox.dir("origin.git"));
    Repo other = Repo::clone(origin.path().string(), sandbox.root() / "other");
    other.commit_file("base", "0", "base");
    // Pushes the base commit under two names, so that origin/other exists as a second upstream a
    // test can switch to.
    other.git({"push", "-q", "origin", "main", "main:other"});
    // Cloned before "theirs" is pushed, so the later fetch brings that commit in as one to pull.
    // With "ours" on top of the base, main ends up one ahead and one behind.
    Repo repo = Repo::clone(origin.path().string(), sandbox.root() / "mine");
    other.commit_file("t", "1", "theirs");
    other.git({"push", "-q", "origin", "main"});
    repo.commit_file("o", "1", "ours");
    repo.git({"fetch", "-q", "origin"});
    return repo;
}

TEST_F(SnapshotTest, AReadOfAnUnchangedRepositoryStartsTheStatusAlone) {
    Repo repo = ahead_and_behind(sandbox);
    // Without this wait the refs could be too fresh for their listing to be kept, and the second
    // read would list them again.
    settle_refs(repo);
    SnapshotPtr first = read(repo);
    ASSERT_EQ(first->incoming.remote_only.size(), 1u);
    // Starts recording after the first read, so only the runs of the second are counted.
    RunsSeen seen;
    SnapshotPtr again = read(repo);
    // The whole list is compared: one run, the status. Any listing of refs, sync marks or log
    // would appear as an extra entry.
    EXPECT_EQ(seen.runs(), std::vector<Args>{snapshot_queries::kStatus});
    EXPECT_TRUE(again->commits.same_data(first->commits));
    expect_as_fresh(*again, repo);
}

// A kept listing of the refs answers for the upstream of HEAD's branch only as far as the status
// proves it: each row changes git's configuration alone (the refs' files stay as they were), and
// the read after it must answer as a read that keeps nothing.
TEST_F(SnapshotTest, AKeptListingOfRefsAnswersForTheUpstreamAsAFreshReadDoes) {
    Repo repo = ahead_and_behind(sandbox);
    // Points main at an upstream through configuration alone. A remote of "." means this
    // repository itself, so "." with refs/heads/origin/main names a local branch whose short name
    // reads just like that of refs/remotes/origin/main.
    const auto track = [&](const std::string& remote, const std::string& merge) {
        repo.git({"config", "branch.main.remote", remote});
        repo.git({"config", "branch.main.merge", merge});
    };
    struct Case {
        const char* name;
        // May be empty, in which case the row starts from the state the previous row left.
        std::function<void()> before;  // before the read whose listing is kept
        std::function<void()> change;  // configuration only
    } cases[] = {
        {"another remote-tracking branch", [&] { track("origin", "refs/heads/main"); },
         [&] { track("origin", "refs/heads/other"); }},
        {"no upstream any more", {}, [&] { repo.git({"branch", "-q", "--unset-upstream"}); }},
        {"an upstream again", {}, [&] { track("origin", "refs/heads/main"); }},
        {"a gone upstream for an existing one of the same short name", [&] { track(".", "refs/heads/origin/main"); },
         [&] { track("origin", "refs/heads/main"); }},
        {"an existing upstream for a gone one of the same short name", {}, [&] { track(".", "refs/heads/origin/main"); }},
        {"a local branch for the remote-tracking branch its name hides",
         [&] { repo.branch("origin/main", "HEAD~1"); track("origin", "refs/heads/main"); },
         [&] { track(".", "refs/heads/origin/main"); }},
        // git gives both the same short name: the gone one's, beside a local branch of its name,
        // and the one of a remote called "remotes".
        {"an upstream of a remote called remotes for a gone one of the same short name",
         [&] {
             repo.git({"remote", "add", "remotes", repo.git_line({"remote", "get-url", "origin"})});
             repo.git({"fetch", "-q", "remotes"});
             // Creates the ref that refs/heads/origin/x of the remote "remotes" maps to, without
             // needing such a branch on the server.
             repo.git({"update-ref", "refs/remotes/remotes/origin/x", "refs/remotes/remotes/other"});
             // The local branch takes the short name origin/x, so the gone refs/remotes/origin/x
             // is shortened to remotes/origin/x, the same as the existing
             // refs/remotes/remotes/origin/x.
             repo.branch("origin/x");
             track("origin", "refs/heads/x");
         },
         [&] { track("remotes", "refs/heads/origin/x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) c.before();
        // Comes after the row's preparation, which may move refs, and before the read whose
        // listing is to be kept.
        settle_refs(repo);
        read(repo);
        c.change();
        SnapshotPtr kept = read(repo);
        expect_as_fresh(*kept, repo);
    }
}

// The close ends every line of a read under way, whichever is still running, and the read comes
// back with none of them left: a slow step of git's stands in for a large repository.
class ClosingSnapshot : public SnapshotTest {
protected:
    // The closed state belongs to the process, not to the fixture. Reopening it here, which also
    // happens after a fatal failure, lets later tests run git.
    void TearDown() override { runner_testing::open_again(); }
};

TEST_F(ClosingSnapshot, TheCloseEndsEveryLineOfAReadUnderWay) {
    Repo repo = ahead_and_behind(sandbox);
    struct Case {
        const char* name;
        const char* slow;  // the git subcommand that takes long
        bool degrades;     // the read still answers, without that line's part
    } cases[] = {
        {"the status", "status", false},
        {"the refs' listing", "for-each-ref", false},
        {"the sync marks", "rev-list", true},
        {"the log", "log", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runner_testing::open_again();
        // With a kept listing or log the read would skip the very command the row slows down, and
        // the marker would never appear.
        forget_cached_logs();
        const std::filesystem::path started = sandbox.root() / ("started-" + std::to_string(n++));
        // The wrapper leaves its marker and then sleeps for 120 seconds, far beyond the limits
        // below, so the read can pass only if the sleeping command is ended.
        test::wrap_git(sandbox, std::string("if [ \"$1\" = ") + c.slow + " ]; then mkdir '" + started.string() +
                                    "' 2>/dev/null; sleep 120; fi");
        // Both are written by the reading thread and looked at after the join, so they need no
        // lock.
        std::optional<Result<SnapshotPtr>> result;
        std::chrono::steady_clock::time_point ended;
        std::thread reading([&] {
            WorkScope doing(Work::Reads);
            result = snapshot(repo.path());
            // Taken on the reading thread, as soon as the read returns.
            ended = std::chrono::steady_clock::now();
        });
        // Waits for the marker, so that the close falls while the slow command is running and not
        // before it has started.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(std::filesystem::exists(started));
        const auto closed = std::chrono::steady_clock::now();
        end_git_reads();
        reading.join();
        ASSERT_TRUE(result.has_value());
        // The marks degrade to their notice; every other line fails the read.
        if (c.degrades) {
            ASSERT_TRUE(*result) << result->error();
            EXPECT_EQ((**result)->incoming.notice, std::optional<std::string>(native_sync_marks::kNotice));
        } else {
            ASSERT_FALSE(*result);
            EXPECT_EQ(result->error(), "程序正在退出，Git 读取已停止。");
        }
        // Goal: within a second of the close; a loaded machine may stretch it.
        EXPECT_LT(ended - closed, 10s);
        // No git of the read is left: refuse_git_once_idle would otherwise wait for it.
        std::atomic<bool> left{false};
        // Runs on its own thread because the call blocks while git is in use; the flag shows
        // within the deadline whether it came back.
        std::thread leaving([&] {
            refuse_git_once_idle();
            left = true;
        });
        const auto leave_deadline = std::chrono::steady_clock::now() + 10s;
        while (!left && std::chrono::steady_clock::now() < leave_deadline) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(left.load());
        leaving.join();
    }
}

// The log is kept under the refs and starting points read before it ran: a commit made while a
// read runs, after its log was printed, shows in the next read, on a branch and on a detached HEAD.
TEST_F(SnapshotTest, ACommitMadeWhileAReadRunsShowsInTheNextRead) {
    struct Case {
        const char* name;
        bool detached;
    } cases[] = {{"on the branch", false}, {"on a detached HEAD", true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Repo repo = Repo::init(sandbox.dir("r" + std::to_string(n)));
        repo.commit_file("a", "1", "one");
        // Checking out the commit by its hash detaches HEAD, so the commit made during the read
        // moves HEAD and no branch.
        if (c.detached) repo.checkout(repo.head());
        // Two markers order the steps: the first appears once the log has printed, the "-done" one
        // just before the commit, so that only the first status commits. The wait of 3000 steps of
        // 0.01 seconds gives up after about 30 seconds, and the log's exit code is passed on.
        const std::filesystem::path printed = sandbox.root() / ("printed-" + std::to_string(n++));
        // The status, which runs beside the log, waits for the log to have been printed, then
        // commits before it reads.
        test::wrap_git(sandbox, "if [ \"$1\" = log ]; then \"$REAL_GIT\" \"$@\"; s=$?; mkdir '" + printed.string() +
                                    "'; exit $s; fi\n"
                                    "if [ \"$1\" = status ] && [ ! -e '" + printed.string() + "-done' ]; then\n"
                                    "  i=0; while [ ! -e '" + printed.string() + "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                                    "  mkdir '" + printed.string() + "-done'\n"
                                    "  \"$REAL_GIT\" -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m meanwhile\n"
                                    "fi");
        forget_cached_logs();
        SnapshotPtr during = read(repo);
        // Proves that the status step got as far as its commit; otherwise the counts below would
        // say nothing about the overlap.
        ASSERT_TRUE(std::filesystem::exists(printed.string() + "-done"));
        // The log had been printed before the commit, so this read still shows one. The next must
        // not reuse that log.
        EXPECT_EQ(during->commits.size(), 1u);
        SnapshotPtr next = read(repo);
        ASSERT_EQ(next->commits.size(), 2u);
        EXPECT_EQ(next->commits[0].hash, repo.head());
        expect_as_fresh(*next, repo);
        // Takes the wrapper away before the next row builds its repository.
        std::filesystem::remove(sandbox.bin() / "git");
    }
}

// The automatic refresh and a job read the same repository at once while its refs move: every
// read ends, and a read after the moves answers as a read that keeps nothing.
TEST_F(SnapshotTest, ReadsFromSeveralThreadsAtOnceLeaveNothingStale) {
    Repo repo = ahead_and_behind(sandbox);
    std::atomic<bool> moving{true};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (moving) {
                // Only counts failures, since what a read shows while the refs move depends on
                // timing. The contents are checked once the moves are over.
                if (!snapshot(repo.path())) ++failures;
            }
        });
    }
    for (int i = 0; i < 6; ++i) repo.commit_file("m", std::to_string(i), "moving " + std::to_string(i));
    moving = false;
    // Waits for the reads still under way, so the check below starts with no other reader and the
    // count is final.
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
    SnapshotPtr after = read(repo);
    EXPECT_EQ(after->head, std::optional<std::string>(repo.head()));
    expect_as_fresh(*after, repo);
}

}  // namespace
}  // namespace velto

// Reading a repository's own files instead of starting git: the HEAD fingerprint must move with
// every way HEAD moves (a missed move would leave the window showing an old state), a kept read must
// equal a fresh one whatever git's configuration holds, and the index check must tell a freshly
// checked-out index from one git has written back.
#include "git/repo_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>

#include "git/monitor/fetch.h"
#include "git/run_hook.h"
#include "git/runner.h"
#include "git/snapshot.h"
#include "support/process.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "support/stub_git.h"
#include "util/posix.h"
#include "util/thread.h"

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

// A listing of refs is kept while this fingerprint is unchanged: every way a ref moves must move
// it, in the repository and in a linked work tree that keeps refs of its own.
TEST_F(RepoFiles, RefsFingerprintMovesWithEveryWayARefMoves) {
    Repo origin = Repo::init(sandbox.dir("origin"));
    origin.commit_file("a", "1", "one");
    Repo repo = Repo::clone(origin.path().string(), sandbox.root() / "r");
    const std::string one = repo.head();
    const std::string two = repo.commit_file("a", "2", "two");
    const fs::path linked_dir = sandbox.root() / "linked";
    repo.git({"worktree", "add", "-q", "-b", "side", linked_dir.string()});
    Repo linked(linked_dir);
    struct Case {
        const char* name;
        const Repo& seen_from;
        std::function<void()> move;
    } cases[] = {
        {"a new branch", repo, [&] { repo.branch("x"); }},
        {"a loose ref written in place",
         repo, [&] { std::ofstream(repo.path() / ".git" / "refs" / "heads" / "x", std::ios::trunc) << one << "\n"; }},
        {"a branch moved by update-ref", repo, [&] { repo.git({"update-ref", "refs/heads/x", two}); }},
        {"refs packed", repo, [&] { repo.git({"pack-refs", "--all"}); }},
        {"a packed branch moved", repo, [&] { repo.git({"update-ref", "refs/heads/x", one}); }},
        {"refs packed again, then one deleted from packed-refs alone",
         repo, [&] { repo.git({"pack-refs", "--all"}); repo.git({"update-ref", "-d", "refs/heads/x"}); }},
        {"a tag in a new folder", repo, [&] { repo.git({"tag", "release/v1"}); }},
        {"a fetch", repo, [&] { origin.commit_file("a", "3", "three"); repo.git({"fetch", "-q"}); }},
        {"a symbolic ref pointed elsewhere",
         repo, [&] { repo.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"}); }},
        {"a commit in the linked work tree", linked, [&] { linked.commit_file("b", "1", "linked"); }},
        {"a ref of the linked work tree's own", linked,
         [&] { linked.git({"update-ref", "refs/bisect/bad", two}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = settled(refs_fingerprint, c.seen_from.path());
        ASSERT_TRUE(before.has_value());
        // Reading does not move it.
        c.seen_from.git({"for-each-ref"});
        c.seen_from.git({"status", "--porcelain"});
        EXPECT_EQ(settled(refs_fingerprint, c.seen_from.path()), before);
        c.move();
        auto after = settled(refs_fingerprint, c.seen_from.path());
        ASSERT_TRUE(after.has_value());
        EXPECT_NE(after, before);
    }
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

// A split index is told from the bytes of git's file in every index version and object format,
// whatever other extensions it carries; bytes that are no index are told as such.
TEST_F(RepoFiles, ASplitIndexIsToldInEveryIndexVersionAndObjectFormat) {
    const auto split = [](const fs::path& index) {
        Fd fd(::open(index.c_str(), O_RDONLY | O_CLOEXEC));
        return index_is_split(fd.get());
    };
    for (const char* format : {"sha1", "sha256"}) {
        for (const char* version : {"2", "3", "4"}) {
            SCOPED_TRACE(std::string(format) + ", index version " + version);
            const fs::path dir = sandbox.dir(std::string(format) + version);
            test::run_git(dir, {"init", "-q", std::string("--object-format=") + format});
            Repo repo(dir);
            for (int i = 0; i < 40; ++i) repo.write("d/f" + std::to_string(i) + ".txt", "text\n");
            repo.commit("files");
            repo.git({"update-index", "--index-version", version, "--untracked-cache"});
            repo.write("later.txt", "later\n");
            repo.git({"add", "-N", "later.txt"});
            const fs::path index = repo.path() / ".git" / "index";
            EXPECT_EQ(split(index), false);
            repo.git({"update-index", "--split-index"});
            repo.write("d/f0.txt", "changed\n");
            repo.git({"add", "d/f0.txt"});
            EXPECT_EQ(split(index), true);
            repo.git({"update-index", "--no-split-index"});
            EXPECT_EQ(split(index), false);
        }
    }
    const fs::path dir = sandbox.dir("not-indexes");
    Repo repo = many_files(dir / "repo", 40);
    const std::string bytes = test::read_file(repo.path() / ".git" / "index");
    test::write_file(dir / "cut", bytes.substr(0, bytes.size() - 7));
    test::write_file(dir / "longer", bytes + "more");
    test::write_file(dir / "text", "not an index at all\n");
    test::write_file(dir / "empty", "");
    for (const char* name : {"cut", "longer", "text", "empty"}) EXPECT_EQ(split(dir / name), std::nullopt) << name;
}

// This process's peak resident memory since the last reset_peak(), in bytes.
std::size_t peak_memory() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::chrono::nanoseconds time_of(const std::function<void()>& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
}

// A read of the repository at `root` takes git's own time and little memory, whatever git's files
// hold: the fastest of seven `read`s under twice the fastest of seven runs of the git commands it
// makes (`git status` alone for a read that stops at git's refusal), and its peak memory under
// 100 MB above what was in use before. What the program adds of its own stays below git's part.
// The two take turns, so that a loaded moment slows both, and the bound allows a few scheduling
// slices on top: the faults it catches (a configuration file read without end, includes followed
// over and over) cost seconds. On a loaded machine seven turns may each have caught one of the two
// waiting for a processor; more are taken then, up to forty, until the fastest of each shows. A
// fault costs its seconds in every turn and never meets the bound.
void expect_gits_time_and_little_memory(const fs::path& root, const std::vector<Args>& git_runs,
                                        const std::function<void()>& read) {
    constexpr auto kSlack = std::chrono::milliseconds(50);
    auto git = std::chrono::nanoseconds::max();
    auto took = std::chrono::nanoseconds::max();
    reset_peak();
    const std::size_t before = peak_memory();  // the memory in use now
    for (int round = 0; round < 7 || (round < 40 && took > 2 * git + kSlack); ++round) {
        git = std::min(git, time_of([&] {
            for (const Args& args : git_runs) (void)command_output_with_env_timeout(root, args, {}, kGitTimeout);
        }));
        took = std::min(took, time_of(read));
    }
    const std::size_t peak = peak_memory();
    EXPECT_LE(took, 2 * git + kSlack) << "read " << took.count() << " ns, git " << git.count() << " ns";
    EXPECT_LT(peak, before + (std::size_t(100) << 20)) << "peak " << peak << " from " << before;
}

// The racy check reads an index of any size through a small window, and only a regular file: one
// that is something else or claims more than it holds answers false at once.
TEST_F(RepoFiles, TheRacyCheckReadsOnlyWhatAnIndexCanBeWithLittleMemory) {
    const fs::path dir = sandbox.dir("indexes");
    const auto header = [](std::uint32_t count) {
        std::string h = "DIRC";
        for (std::uint32_t v : {std::uint32_t(2), count}) {
            for (int shift = 24; shift >= 0; shift -= 8) h += static_cast<char>((v >> shift) & 0xff);
        }
        return h;
    };
    const auto sparse = [&](const std::string& name, std::uint32_t count) {
        test::write_file(dir / name, header(count));
        EXPECT_EQ(::truncate((dir / name).c_str(), off_t(2) << 30), 0);
        return dir / name;
    };
    fs::create_symlink("/dev/zero", dir / "device");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        fs::path index;
    } cases[] = {
        {"a sparse file of 2 GB claiming more entries than it can hold", sparse("claims", 0xffffffffu)},
        {"a sparse file of 2 GB of empty entries", sparse("empty-entries", 30'000'000)},
        {"a link to a device", dir / "device"},
        {"a FIFO with no writer", dir / "fifo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_peak();
        const std::size_t before = peak_memory();
        EXPECT_FALSE(index_has_racy_entries(c.index));
        EXPECT_LT(peak_memory(), before + (std::size_t(100) << 20));
    }
}

// ---------------------------------------------------------------------------------------------
// Kept reads against fresh ones. Each row changes the repository the way a user's git does; the
// snapshot read next (which may use what an earlier read kept) must equal a read that keeps
// nothing. The rows run with changes well apart and with the row's git commands all in the second
// of the read before.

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

// Lets the wall clock reach the start of a second unless most of this one is still to come, so
// what a row does next falls into one second.
void early_in_a_second() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    if (now - floor<seconds>(now) < milliseconds(300)) return;
    std::this_thread::sleep_until(ceil<seconds>(now) + milliseconds(2));
}

enum class Mode { Apart, SameSecond };

class KeptReads : public test::SandboxTest {
protected:
    void run_table(const char* name, Mode mode);
};

void KeptReads::run_table(const char* name, Mode mode) {
    SCOPED_TRACE(name);
    const std::string tag = std::to_string(static_cast<int>(mode));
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

    // git reads its configuration through links, with a byte-order mark, with a tab in a value
    // read as a space; each row's change must show in the upstream or the sync marks.
    const fs::path outside = sandbox.dir("outside" + tag);
    const fs::path config = repo.path() / ".git" / "config";
    const fs::path global = sandbox.home() / ".gitconfig";
    const auto link_to_outside = [&](const fs::path& file, const std::string& target) {
        fs::rename(file, outside / target);
        fs::create_symlink(outside / target, file);
    };
    const auto append = [](const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::app) << text; };
    const auto no_includes = [&] {
        for (const std::string& key : {std::string("include.path"), "includeIf.gitdir:" + repo.path().string() + "/.git.path"}) {
            try {
                repo.git({"config", "--unset-all", key});
            } catch (const std::exception&) {
                // not set
            }
        }
    };

    struct Case {
        const char* name;
        std::function<void()> prepare;  // before the read that may keep what it reads
        std::function<void()> change;   // after it
        // A row of configuration the program once read itself: the change must show in the
        // upstream or the sync marks, and the read after it takes git's time and little memory.
        bool configuration = false;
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
        {"git branch -u through a .git/config that is a link",
         [&] {
             no_includes();
             repo.git({"branch", "-q", "-u", "origin/main"});
             link_to_outside(config, "repo.config");
         },
         [&] { repo.git({"branch", "-q", "-u", "origin/other"}); }, true},
        {"git config --global through a ~/.gitconfig that is a link",
         [&] {
             repo.git({"branch", "-q", "--unset-upstream"});
             link_to_outside(global, "global.config");
             repo.git({"config", "--global", "branch.main.remote", "origin"});
             repo.git({"config", "--global", "branch.main.merge", "refs/heads/main"});
         },
         [&] { repo.git({"config", "--global", "branch.main.merge", "refs/heads/other"}); }, true},
        {"the target of an included link edited",
         [&] {
             repo.git({"config", "--global", "--remove-section", "branch.main"});
             upstream_of_main(outside / "included.config", "other");
             fs::create_symlink(outside / "included.config", repo.path() / ".git" / "included-link.config");
             repo.git({"config", "include.path", "included-link.config"});
         },
         [&] { upstream_of_main(outside / "included.config", "main"); }, true},
        {"a byte-order mark before [include]",
         [&] {
             no_includes();
             test::write_file(repo.path() / ".git" / "bom.config", "\xEF\xBB\xBF[include]\n\tpath = bom-upstream.config\n");
             upstream_of_main(repo.path() / ".git" / "bom-upstream.config", "main");
             repo.git({"config", "include.path", "bom.config"});
         },
         [&] { upstream_of_main(repo.path() / ".git" / "bom-upstream.config", "other"); }, true},
        {"an unquoted tab in an include path, which git reads as a space",
         [&] {
             no_includes();
             upstream_of_main(repo.path() / ".git" / "tab name.config", "main");
             upstream_of_main(repo.path() / ".git" / "tab\tname.config", "main");
             append(config, "[include]\n\tpath = tab\tname.config\n");
         },
         [&] { upstream_of_main(repo.path() / ".git" / "tab name.config", "other"); }, true},
        {"info/grafts written", {},
         [&] { test::write_file(repo.path() / ".git" / "info" / "grafts", repo.head() + "\n"); }, true},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (mode == Mode::SameSecond) early_in_a_second();
        if (c.prepare) c.prepare();
        SnapshotPtr before = read_snapshot(repo);
        c.change();
        SnapshotPtr kept;
        if (c.configuration) {
            // Five reads: the one after the change, then reads of refs that stay as they are,
            // which run the status and the refs' listing (the log and the marks are kept).
            expect_gits_time_and_little_memory(repo.path(), {snapshot_queries::kStatus, snapshot_queries::kRefs},
                                               [&] { kept = read_snapshot(repo); });
        } else {
            kept = read_snapshot(repo);
        }
        forget_cached_logs();
        SnapshotPtr fresh = read_snapshot(repo);
        expect_same(*kept, *fresh);
        if (c.configuration) {
            EXPECT_TRUE(before->upstream != fresh->upstream || before->incoming != fresh->incoming);
        }
    }
}

TEST_F(KeptReads, NextReadEqualsAFreshOne) { run_table("changes well apart", Mode::Apart); }

TEST_F(KeptReads, NextReadEqualsAFreshOneWhenEverythingFallsInOneSecond) {
    run_table("all in the second of the read", Mode::SameSecond);
}

// ---------------------------------------------------------------------------------------------
// Configuration that git itself refuses: a read of the repository takes git's own time and little
// memory, whatever the files hold, and answers what git answers.

TEST_F(RepoFiles, AReadOverConfigurationGitRefusesTakesGitsTimeAndLittleMemory) {
    const auto including_itself = [](int times) {
        return [times](const Repo& r) {
            std::ofstream config(r.path() / ".git" / "config", std::ios::app);
            for (int i = 0; i < times; ++i) config << "[include]\n\tpath = config\n";
        };
    };
    struct Case {
        const char* name;
        std::function<void(const Repo&)> set;
    } cases[] = {
        {"include.path = /dev/zero", [](const Repo& r) { r.git({"config", "include.path", "/dev/zero"}); }},
        {"include.path = a sparse file of 2 GB",
         [](const Repo& r) {
             const fs::path big = r.path() / ".git" / "big.config";
             test::write_file(big, "");
             ASSERT_EQ(::truncate(big.c_str(), off_t(2) << 30), 0);
             r.git({"config", "include.path", big.string()});
         }},
        {"the repository's configuration including itself 4 times", including_itself(4)},
        {"the repository's configuration including itself 5 times", including_itself(5)},
        {"the repository's configuration including itself 10 times", including_itself(10)},
        {"include.path = a folder", [](const Repo& r) { r.git({"config", "include.path", r.path().string()}); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Repo repo = Repo::init(sandbox.dir("r" + std::to_string(n++)));
        repo.commit_file("a", "1", "one");
        c.set(repo);
        auto ran = command_output_with_env_timeout(repo.path(), snapshot_queries::kStatus, {}, kGitTimeout);
        ASSERT_TRUE(ran.has_value());
        EXPECT_FALSE(ran->success()) << "git accepted the configuration";
        forget_cached_logs();
        std::optional<Result<SnapshotPtr>> read;
        expect_gits_time_and_little_memory(repo.path(), {snapshot_queries::kStatus}, [&] { read = snapshot(repo.path()); });
        ASSERT_FALSE(read->has_value());
        forget_cached_logs();
        auto fresh = snapshot(repo.path());
        ASSERT_FALSE(fresh.has_value());
        EXPECT_EQ(read->error(), fresh.error());
        EXPECT_NE(read->error().find("Git 命令失败"), std::string::npos) << read->error();
    }
}

// A git that fails the first run of `subcommand` and is the real git otherwise.
void install_git_failing_once(test::Sandbox& sandbox, const std::string& subcommand) {
    const fs::path marker = sandbox.root() / "failed-once";
    test::wrap_git(sandbox, "if [ \"$1\" = " + subcommand + " ] && mkdir '" + marker.string() +
                                "' 2>/dev/null; then echo 'fatal: failing once' >&2; exit 128; fi");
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
    SnapshotPtr failed = read_snapshot(repo);
    EXPECT_EQ(failed->incoming, (native_sync_marks::IncomingCommits{{}, {}, std::string(native_sync_marks::kNotice)}));
    // Nothing moved, so the log is kept; the marks are counted again.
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

// The write-back's status runs on a copy of the index, without git's lock: a user's `git add` meanwhile
// goes through, and the copy then never replaces the index it added to.
TEST_F(IndexWriteBackRule, AUsersGitAddDuringTheWriteBackGoesThroughAndStays) {
    Repo repo = many_files(sandbox.dir("r"), 40);
    const fs::path index = repo.path() / ".git" / "index";
    as_fresh_checkout(repo);
    snapshot_testing::set_index_rest(std::chrono::nanoseconds(0));
    repo.write("mine.txt", "the user's\n");
    bool added = false;
    runner_testing::before_run([&](const Args& args) {
        if (added || args.empty() || args.front() != "status") return;
        repo.git({"add", "mine.txt"});  // while the status would have held index.lock
        added = true;
    });
    auto read = snapshot(repo.path(), IndexWriteBack::WhenAtRest);
    runner_testing::before_run(nullptr);
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_TRUE(added);
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "mine.txt\n");
    EXPECT_FALSE(fs::exists(repo.path() / ".git" / "index.lock"));
    for (const auto& e : fs::directory_iterator(repo.path() / ".git")) {
        EXPECT_FALSE(e.path().filename().string().starts_with("velto-index-")) << e.path();
    }
}

// The end of the program comes while the automatic refresh has its private copy and is about to
// let git write it: leaving waits until the write-back is over, so neither its folder nor, from the
// middle of its swap, index.lock is left behind.
TEST_F(IndexWriteBackRule, TheProgramsEndWaitsForAWriteBackUnderWay) {
    using namespace std::chrono_literals;
    Repo repo = many_files(sandbox.dir("r"), 40);
    as_fresh_checkout(repo);
    snapshot_testing::set_index_rest(0ns);
    struct Reopen {
        ~Reopen() { runner_testing::open_again(); }
    } reopen;
    std::atomic<bool> left{false};
    std::atomic<int> leaver_tid{0};
    std::optional<bool> left_during_write_back;
    std::thread leaver;
    runner_testing::before_run([&](const Args& args) {
        if (leaver.joinable() || args.empty() || args.front() != "status") return;
        leaver = std::thread([&] {
            leaver_tid = static_cast<int>(::gettid());
            end_git_reads();
            refuse_git_once_idle();
            left = true;
        });
        // Leaving has gone to sleep until the write-back is over, or has wrongly gone on; the
        // deadline only bounds a fault.
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!left && !(leaver_tid && test::thread_sleeps(leaver_tid)) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(1ms);
        }
        left_during_write_back = left.load();
    });
    {
        WorkScope refresh(Work::Reads);
        (void)snapshot(repo.path(), IndexWriteBack::WhenAtRest);
    }
    runner_testing::before_run(nullptr);
    ASSERT_TRUE(leaver.joinable()) << "no status ran";
    leaver.join();
    ASSERT_TRUE(left_during_write_back.has_value());
    EXPECT_FALSE(*left_during_write_back) << "the program left in the middle of the write-back";
    EXPECT_FALSE(fs::exists(repo.path() / ".git" / "index.lock"));
    for (const auto& e : fs::directory_iterator(repo.path() / ".git")) {
        EXPECT_FALSE(e.path().filename().string().starts_with("velto-index-")) << e.path();
    }
}

TEST_F(IndexWriteBackRule, AtMostOncePerStateOfTheIndex) {
    Repo repo = many_files(sandbox.dir("r"), 40);
    as_fresh_checkout(repo);
    snapshot_testing::set_index_rest(std::chrono::nanoseconds(0));
    EXPECT_TRUE(index_write_back_due(repo.path(), IndexWriteBack::WhenAtRest));
    // The same index again (git declined, or the read failed): not asked twice.
    EXPECT_FALSE(index_write_back_due(repo.path(), IndexWriteBack::WhenAtRest));
    // A new state of the index, racy again: one more chance.
    repo.write("d0/f0.txt", "changed\n");
    repo.git({"add", "-A"});
    as_fresh_checkout(repo);
    EXPECT_TRUE(index_write_back_due(repo.path(), IndexWriteBack::WhenAtRest));
    EXPECT_FALSE(index_write_back_due(repo.path(), IndexWriteBack::Never));
}

}  // namespace
}  // namespace velto

// The private copy of an index: a folder some program is still setting up or using is never taken
// for one left behind, a copy that is lost never counts as staged, and opening a repository
// clears what programs that ended left beside its index.
#include "git/private_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "git/gui_thread_guard.h"
#include "git/local_writes.h"
#include "git/repo_files.h"
#include "git/snapshot.h"
#include "support/left_behind.h"
#include "support/private_mounts.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "support/whole_second_mount.h"
#include "support/work_state.h"
#include "util/format.h"
#include "util/posix.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::Repo;

// Dates a folder back past kStrayAge, as a run a while later finds what was left.
void age(const fs::path& folder) {
    const timespec then{::time(nullptr) - 2 * 60, 0};
    const timespec times[2] = {then, then};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The private folders in the repository's own folder.
std::vector<fs::path> private_folders(const Repo& repo) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(repo.path() / ".git")) {
        if (e.path().filename().string().starts_with(kPrivateIndexPrefix)) out.push_back(e.path());
    }
    return out;
}

// Runs the cleaner in a forked child, as another program beside this one would.
void clean_from_another_process(const fs::path& index) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        remove_stray_private_indexes(index);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A cleaner that runs while a copy is being set up, between its owner file's creation and its
// lock (another program's, or this one's own: a staging beside the refresh's write-back), leaves
// the folder alone: the copy goes on, by name or as the write-back, and the index keeps every
// entry it had. A folder emptied there would have git build an index from nothing.
TEST(PrivateIndex, AFolderBeingSetUpIsNeverTakenForAStray) {
    struct Cleaner {
        const char* name;
        std::function<void(const fs::path& index)> run;
    } cleaners[] = {
        {"this process", [](const fs::path& index) { remove_stray_private_indexes(index); }},
        {"another process", clean_from_another_process},
    };
    test::Sandbox sandbox;
    int n = 0;
    for (const auto& cleaner : cleaners) {
        for (bool staging : {true, false}) {
            SCOPED_TRACE(format("{}, {}", cleaner.name, staging ? "staging by name" : "the refresh's write-back"));
            Repo repo = test::many_files(sandbox.dir(format("r{}", n++)), 40);
            const fs::path index = repo.path() / ".git" / "index";
            const std::string tracked = repo.git({"ls-files"});
            int cleaned = 0;
            bool survived = true;
            private_index_testing::before_owner_lock([&](const fs::path& folder) {
                cleaner.run(index);
                ++cleaned;
                survived = survived && fs::exists(folder / "owner");
            });
            if (staging) {
                for (const char* f : {"new/a.txt", "new/b.txt", "new/c.txt"}) repo.write(f, "new\n");
                local_writes_testing::set_bulk_stage_threshold(0);
                auto staged = add_paths(repo.path(), {"new/a.txt", "new/b.txt", "new/c.txt"}, true);
                local_writes_testing::set_bulk_stage_threshold(std::nullopt);
                ASSERT_TRUE(staged) << staged.error();
                EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "new/a.txt\nnew/b.txt\nnew/c.txt\n");
            } else {
                test::as_fresh_checkout(repo);
                snapshot_testing::set_index_rest(std::chrono::nanoseconds(0));
                auto read = snapshot(repo.path(), IndexWriteBack::WhenAtRest);
                snapshot_testing::set_index_rest(std::nullopt);
                ASSERT_TRUE(read) << read.error();
                EXPECT_FALSE(index_has_racy_entries(index)) << "the write-back did not happen";
            }
            private_index_testing::before_owner_lock(nullptr);
            EXPECT_EQ(cleaned, 1);
            EXPECT_TRUE(survived) << "the cleaner took a folder being set up";
            EXPECT_EQ(repo.git({"ls-files", "--", ":!new"}), tracked);
            EXPECT_TRUE(private_folders(repo).empty());
        }
    }
}

// A copy that is gone by the time it would be swapped in (or replaced by something that is not a
// file) is no staging that went through: the swap fails, and the index stays as it was.
TEST(PrivateIndex, ALostCopyFailsTheSwapAndLeavesTheIndex) {
    using Lose = std::function<void(const fs::path& copy, const fs::path& outside)>;
    struct Case {
        const char* name;
        bool written;  // a git run wrote the copy first
        Lose lose;     // none: the copy stays
    } cases[] = {
        {"a written copy, kept", true, nullptr},
        {"a written copy, removed", true, [](const fs::path& copy, const fs::path&) { fs::remove(copy); }},
        {"a copy no git wrote, removed", false, [](const fs::path& copy, const fs::path&) { fs::remove(copy); }},
        {"a written copy replaced by a link to it",
         true,
         [](const fs::path& copy, const fs::path& outside) {
             fs::rename(copy, outside / "moved-index");
             fs::create_symlink(outside / "moved-index", copy);
         }},
        {"a written copy replaced by a FIFO",
         true,
         [](const fs::path& copy, const fs::path&) {
             fs::remove(copy);
             ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0);
         }},
        {"a copy no git wrote, replaced by a link to it",
         false,
         [](const fs::path& copy, const fs::path& outside) {
             fs::rename(copy, outside / "moved-index");
             fs::create_symlink(outside / "moved-index", copy);
         }},
    };
    test::Sandbox sandbox;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Repo repo = Repo::init(sandbox.dir(format("r{}", n)));
        const fs::path outside = sandbox.dir(format("outside{}", n++));
        repo.commit_file("tracked.txt", "one\n", "base");
        repo.write("new.txt", "new\n");
        const fs::path index = repo.path() / ".git" / "index";
        const std::string before = test::read_file(index);
        {
            auto copy = PrivateIndex::copy_of(index);
            ASSERT_TRUE(copy) << copy.error();
            const EnvPairs env = copy->env();
            const auto named = std::find_if(env.begin(), env.end(), [](const auto& e) { return e.first == "GIT_INDEX_FILE"; });
            ASSERT_NE(named, env.end());
            const fs::path copy_file = named->second;
            if (c.written) {
                auto ran = command_output_with_env_timeout(repo.path(), {"add", "--", "new.txt"}, env, kGitTimeout);
                ASSERT_TRUE(ran && ran->success());
                EXPECT_EQ(copy->state(), PrivateIndex::Copy::Written);
            }
            if (c.lose) c.lose(copy_file, outside);
            auto swapped = copy->swap_in();
            if (!c.lose) {
                ASSERT_TRUE(swapped) << swapped.error();
                EXPECT_EQ(*swapped, PrivateIndex::Swap::Done);
                EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "new.txt\n");
                continue;
            }
            EXPECT_EQ(copy->state(), PrivateIndex::Copy::Lost);
            ASSERT_FALSE(swapped);
            EXPECT_NE(swapped.error().find("暂存区保持原样"), std::string::npos) << swapped.error();
        }
        EXPECT_FALSE(fs::is_symlink(index));
        EXPECT_EQ(test::read_file(index), before);
        EXPECT_FALSE(fs::exists(repo.path() / ".git" / "index.lock"));
        EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
        EXPECT_TRUE(private_folders(repo).empty());
    }
}

// The shared index files in the repository's own folder, with their bytes.
std::string shared_indexes(const Repo& repo) {
    std::string out;
    for (const auto& e : fs::directory_iterator(repo.path() / ".git")) {
        if (e.path().filename().string().starts_with("sharedindex.")) out += e.path().filename().string() + "\n" + test::read_file(e.path());
    }
    return out;
}

// The refresh's write-back follows git's index where git's own (a status that takes the lock)
// would write it, or leaves it to git: a linked index is written at the end of its links, five at
// most as git's lock file goes, and the links stay; a split one, whose shared part a run on the
// copy could replace and expire (the user's settings say at once), is not copied at all. Each row
// against its twin written back by git's status.
TEST(PrivateIndex, TheWriteBackLandsWhereGitsWouldOrNowhere) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::function<void(const Repo&)> plant;  // on each twin
        bool written;
        bool git_writes = true;  // git's status writes back too
    } cases[] = {
        {"a plain index", nullptr, true},
        {"an index linked to a file elsewhere", [](const Repo& r) { test::link_index(r, {"@/elsewhere/index"}); }, true},
        {"an index reached through two relative links", [](const Repo& r) { test::link_index(r, {"kept/link", "index"}); },
         true},
        {"an index six links deep",
         [](const Repo& r) { test::link_index(r, {"l1", "l2", "l3", "l4", "l5", "l6"}); },
         true},
        // A lock beside the link is none of git's for this index (one left by a tool that does not
        // follow links); the lock at the links' end is.
        {"an index linked elsewhere, with a lock beside the link",
         [](const Repo& r) {
             test::link_index(r, {"@/elsewhere/index"});
             r.write(".git/index.lock", "");
         },
         true},
        {"an index linked elsewhere, whose target another git holds locked",
         [](const Repo& r) {
             test::link_index(r, {"@/elsewhere/index"});
             r.write(".git/elsewhere/index.lock", "");
         },
         false, false},
        {"a split index whose next write replaces its shared part and expires the old one",
         [](const Repo& r) {
             // The racy entries in the split part itself, where the write-back looks for them.
             r.git({"config", "core.splitIndex", "true"});
             r.git({"config", "splitIndex.maxPercentChange", "100"});
             r.git({"update-index", "--split-index"});
             for (int i = 0; i < 40; ++i) r.write(format("fresh/f{}.txt", i), "fresh\n");
             r.git({"add", "fresh"});
             r.git({"config", "splitIndex.maxPercentChange", "0"});
             r.git({"config", "splitIndex.sharedIndexExpire", "now"});
         },
         false},
    };
    test::Sandbox sandbox;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Repo base = test::many_files(sandbox.dir(format("base{}", n)), 40);
        const Repo gits(sandbox.root() / format("gits{}", n)), ours(sandbox.root() / format("ours{}", n));
        ++n;
        for (const Repo* twin : {&gits, &ours}) {
            fs::copy(base.path(), twin->path(), fs::copy_options::recursive);
            if (c.plant) c.plant(*twin);
            test::as_fresh_checkout(*twin);
        }
        const fs::path index = ours.path() / ".git" / "index";
        ASSERT_TRUE(index_has_racy_entries(index));
        const std::string shape = test::index_shape(ours), bytes = test::read_file(index), shared = shared_indexes(ours);
        {
            runner_testing::OffGuiThread off_gui;
            auto status = command_output_with_env_timeout(gits.path(), {"status"}, {{"GIT_OPTIONAL_LOCKS", "1"}}, kGitTimeout);
            ASSERT_TRUE(status && status->success());
        }
        ASSERT_NE(index_has_racy_entries(gits.path() / ".git" / "index"), c.git_writes) << "git's status, written back";
        snapshot_testing::set_index_rest(0ns);
        auto read = snapshot(ours.path(), IndexWriteBack::WhenAtRest);
        snapshot_testing::set_index_rest(std::nullopt);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(index_has_racy_entries(index), !c.written);
        if (c.written) {
            EXPECT_EQ(test::index_shape(ours), test::index_shape(gits));
        } else {
            EXPECT_EQ(test::index_shape(ours), shape);
            EXPECT_EQ(test::read_file(index), bytes);
            EXPECT_EQ(shared_indexes(ours), shared);
        }
        EXPECT_EQ(ours.git({"ls-files", "-s"}), gits.git({"ls-files", "-s"}));
        EXPECT_EQ(ours.git({"status", "--porcelain=v2"}), gits.git({"status", "--porcelain=v2"}));
        EXPECT_TRUE(private_folders(ours).empty());
        for (const char* lock : {".git/index.lock", ".git/elsewhere/index.lock"}) {
            EXPECT_EQ(fs::exists(ours.path() / lock), fs::exists(gits.path() / lock)) << lock;
        }
    }
}

// A copy of an index reached through links is of the file git reads there, with that file's bytes
// and times (git trusts entries by the index's time), whatever the links' own times say.
TEST(PrivateIndex, ACopyOfALinkedIndexHasItsTargetsBytesAndTimes) {
    struct Case {
        const char* name;
        std::vector<std::string> chain;
    } cases[] = {
        {"a link to a file elsewhere", {"@/elsewhere/index"}},
        {"two relative links", {"kept/link", "index"}},
        {"six links, one past what git's lock file follows", {"l1", "l2", "l3", "l4", "l5", "l6"}},
    };
    test::Sandbox sandbox;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Repo repo = test::many_files(sandbox.dir(format("r{}", n++)), 40);
        test::link_index(repo, c.chain);
        test::as_fresh_checkout(repo);  // dates the file at the links' end back, not the links
        const fs::path index = repo.path() / ".git" / "index";
        struct stat link {}, target {};
        ASSERT_EQ(::lstat(index.c_str(), &link), 0);
        ASSERT_EQ(::stat(index.c_str(), &target), 0);
        ASSERT_NE(link.st_mtim.tv_sec, target.st_mtim.tv_sec);
        auto copy = PrivateIndex::copy_of(index);
        ASSERT_TRUE(copy) << copy.error();
        const EnvPairs env = copy->env();
        const auto named = std::find_if(env.begin(), env.end(), [](const auto& e) { return e.first == "GIT_INDEX_FILE"; });
        ASSERT_NE(named, env.end());
        struct stat copied {};
        ASSERT_EQ(::lstat(named->second.c_str(), &copied), 0);
        EXPECT_TRUE(S_ISREG(copied.st_mode));
        EXPECT_EQ(test::read_file(named->second), test::read_file(index));
        EXPECT_EQ(copied.st_mtim.tv_sec, target.st_mtim.tv_sec);
        EXPECT_EQ(copied.st_mtim.tv_nsec, target.st_mtim.tv_nsec);
    }
}

// Holds a lock on `file` in a child process until the returned descriptor is closed.
struct LockHolder {
    pid_t child = -1;
    Fd release;
    explicit LockHolder(const fs::path& file) {
        int ready[2], hold[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
        child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            const int fd = ::open(file.c_str(), O_RDWR);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            char byte;
            (void)!::read(hold[0], &byte, 1);  // until the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        release = Fd(hold[1]);
        char ok = 'n';
        if (::read(ready[0], &ok, 1) != 1 || ok != 'y') ADD_FAILURE() << "the child took no lock";
        ::close(ready[0]);
    }
    ~LockHolder() {
        release = Fd();
        if (child > 0) ::waitpid(child, nullptr, 0);
    }
};

// Opening a repository clears the private folders programs that ended left beside its index (a
// staging or write-back that would clear them may never come), and only those: a folder whose
// owner still holds its lock stays however old it is, and so does one too young to tell. The name
// proves nothing: a folder of it that the program did not make (a user's, a copy of one of the
// program's) stays with every file, and of one it made only its own files go.
TEST(PrivateIndex, OpeningARepositoryClearsOnlyFoldersLeftBehind) {
    test::Sandbox sandbox;
    Repo repo = Repo::init(sandbox.dir("repo"));
    repo.commit_file("tracked.txt", "one\n", "base");
    const fs::path git = repo.path() / ".git", index = git / "index";
    std::vector<Fd> held_here;
    std::vector<std::unique_ptr<LockHolder>> held_elsewhere;
    const auto ended = [&](const fs::path&) { return test::private_index_left_behind(index); };
    const auto before_lock = [&](const fs::path&) { return test::private_index_left_behind(index, true); };
    const auto users = [&](const fs::path& folder) {
        test::write_file(folder / "index", test::read_file(index));
        test::write_file(folder / "owner", "");
        test::write_file(folder / "notes.txt", "the user's\n");
        return folder;
    };
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& free_name)> make;
        bool old;
        bool removed;
        std::vector<std::string> gone;  // else these of its entries
    } cases[] = {
        {"left by a program that ended", ended, true, true, {}},
        {"left before its owner's lock was taken", before_lock, true, true, {}},
        {"in use by this program, however old",
         [&](const fs::path&) {
             const fs::path folder = test::private_index_left_behind(index);
             held_here.emplace_back(::open((folder / "owner").c_str(), O_RDWR | O_CLOEXEC));
             EXPECT_EQ(::flock(held_here.back().get(), LOCK_EX | LOCK_NB), 0);
             return folder;
         },
         true, false, {}},
        {"in use by another program, however old",
         [&](const fs::path&) {
             const fs::path folder = test::private_index_left_behind(index);
             held_elsewhere.push_back(std::make_unique<LockHolder>(folder / "owner"));
             return folder;
         },
         true, false, {}},
        {"being set up, its lock not taken yet", before_lock, false, false, {}},
        {"left by a program that ended, a file someone put in it",
         [&](const fs::path&) {
             const fs::path folder = test::private_index_left_behind(index);
             test::write_file(folder / "notes.txt", "the user's\n");
             return folder;
         },
         true, false, {"index"}},
        {"a copy of one left by a program that ended",
         [&](const fs::path& free_name) {
             const fs::path folder = test::private_index_left_behind(index);
             fs::copy(folder, free_name, fs::copy_options::recursive);
             fs::remove_all(folder);
             return free_name;
         },
         true, false, {}},
        {"a user's folder of the name, with files of the program's names", users, true, false, {}},
        {"a folder without an owner file (a program killed before it made one)",
         [&](const fs::path& free_name) {
             test::write_file(free_name / "index", test::read_file(index));
             return free_name;
         },
         true, false, {}},
    };
    std::vector<fs::path> made;
    std::vector<std::map<std::string, std::string>> before;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        made.push_back(c.make(git / format("{}case{}", kPrivateIndexPrefix, n++)));
        ASSERT_FALSE(made.back().empty());
        before.push_back(test::folder_entries(made.back()));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].old) age(made[i]);
    }
    auto opened = read_repo(repo.path().string());
    ASSERT_TRUE(opened) << opened.error();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        if (c.removed) {
            EXPECT_FALSE(fs::exists(made[i]));
            continue;
        }
        if (!fs::is_directory(made[i])) {
            ADD_FAILURE() << "the folder is gone";
            continue;
        }
        std::map<std::string, std::string> left = before[i];
        for (const std::string& entry : c.gone) left.erase(entry);
        EXPECT_EQ(test::folder_entries(made[i]), left) << test::folder_text(made[i]);
    }
    // Nothing else is touched.
    EXPECT_EQ(repo.git({"ls-files"}), "tracked.txt\n");
}

// git 2.40 and later with index.skipHash (which feature.manyFiles turns on) write the index with
// zeros where its checksum goes. git 2.39, the one here, cannot leave it out, but reads such an
// index in every command except fsck (the only one that checks the checksum) and writes its own
// with one: the index it wrote gets the zeros in place, on the inode its rename gave it, so the
// file ends as 2.40's own write would have left it.
void drop_checksum(const Repo& repo) {
    const fs::path index = repo.path() / ".git" / "index";
    Fd fd(::open(index.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    const char zeros[20] = {};
    ASSERT_EQ(::pwrite(fd.get(), zeros, sizeof zeros, st.st_size - off_t(sizeof zeros)), ssize_t(sizeof zeros));
}

// The user's own git add of `path` with `content`, as the git the row stands for writes it.
void user_add(const Repo& repo, const std::string& path, const std::string& content, bool checksum) {
    repo.write(path, content);
    repo.git({"add", "--", path});
    if (!checksum) drop_checksum(repo);
}

struct IndexFile {
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool operator==(const IndexFile& o) const {
        return ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

IndexFile index_file(const Repo& repo) {
    struct stat st {};
    if (::stat((repo.path() / ".git" / "index").c_str(), &st) != 0) return {};
    return {st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// What the index and the status of `ours` hold that those of `gits` (git alone) do not, and the
// other way round: empty when they agree.
std::string apart_from_git_alone(const Repo& ours, const Repo& gits) {
    const auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t nl = std::min(text.find('\n', at), text.size());
            out.push_back(text.substr(at, nl - at));
            at = nl + 1;
        }
        return out;
    };
    std::string out;
    for (const std::vector<std::string>& question :
         {std::vector<std::string>{"ls-files", "-s"}, std::vector<std::string>{"status", "--porcelain"}}) {
        const std::vector<std::string> mine = lines(ours.git(question)), theirs = lines(gits.git(question));
        for (const auto& line : mine) {
            if (std::find(theirs.begin(), theirs.end(), line) == theirs.end()) out += "- " + line + "\n";
        }
        for (const auto& line : theirs) {
            if (std::find(mine.begin(), mine.end(), line) == mine.end()) out += "+ " + line + " (git alone)\n";
        }
    }
    return out;
}

// Once the clock's second has just turned: what follows has the whole second before the file
// system's times move on.
void at_a_new_second() {
    const std::time_t now = std::time(nullptr);
    while (std::time(nullptr) == now) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Another git's adds while a staging or the refresh's write-back works on its copy, on a file
// system with whole-second times: two adds within one second there end on the inode the index
// had (the second one gets the number the first one freed), with its size and times. Where the
// index carries its checksum the checksum tells them apart; where git wrote none (git 2.40's
// index.skipHash) only the bytes do. The swap that would put the copy in then finds the index
// changed, and the user's adds stay, as beside git alone in a twin. An attempt in which another
// second began too early, or the inode did not come back, leaves no race to look at: the row
// tries again in a new repository.
TEST(PrivateIndex, AnotherGitsAddsWithinOneSecondAreNeverSwappedAway) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool checksum;  // the index as git 2.39 writes it, or as 2.40 does with index.skipHash
        bool staging;   // a staging by name, or the refresh's write-back
    } cases[] = {
        {"staging by name, an index without a checksum", false, true},
        {"staging by name, an index with its checksum", true, true},
        {"the refresh's write-back, an index without a checksum", false, false},
        {"the refresh's write-back, an index with its checksum", true, false},
    };
    constexpr int kAttempts = 10;
    const std::vector<std::string> staged{"new/a.txt", "new/b.txt", "new/c.txt"};
    test::Sandbox sandbox;
    std::string skipped;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = sandbox.dir(format("row{}", n++));
        // In a child with a mount namespace of its own: it hands back what went wrong.
        const auto row = [&]() -> std::string {
            test::WholeSecondMount mount(dir / "fs.img", dir / "fs");
            if (!mount.problem().empty()) return "skip: " + mount.problem();
            std::string missed;
            for (int attempt = 0; attempt < kAttempts; ++attempt) {
                const fs::path where = dir / "fs" / format("attempt{}", attempt);
                const Repo base = test::many_files(where / "base", 40);
                base.commit_file("user.txt", "a\n", "the user's file");
                for (const auto& path : staged) base.write(path, "new\n");
                const Repo ours(where / "ours"), gits(where / "gits");
                for (const Repo* twin : {&ours, &gits}) fs::copy(base.path(), twin->path(), fs::copy_options::recursive);

                at_a_new_second();
                // The user's last adds, this second: every entry written within it, and so racy,
                // which the write-back is for. The copy is made of the index they leave.
                for (const Repo* twin : {&ours, &gits}) {
                    for (int i = 0; i < 40; ++i) twin->write(format("d{}/f{}.txt", i % 4, i), format("TEXT {}\n", i));
                    twin->git({"add", "--", "d0", "d1", "d2", "d3"});
                    user_add(*twin, "user.txt", "b\n", c.checksum);
                }
                IndexFile copied, after;
                bool held = false;
                private_index_testing::before_claim([&](const fs::path&) {
                    if (std::exchange(held, true)) return;  // a second try, on the index as it is then
                    copied = index_file(ours);
                    user_add(ours, "user.txt", "c\n", c.checksum);
                    user_add(ours, "user.txt", "d\n", c.checksum);
                    after = index_file(ours);
                });
                std::string wrong;
                if (c.staging) {
                    local_writes_testing::set_bulk_stage_threshold(0);
                    auto done = add_paths(ours.path(), staged, true);
                    local_writes_testing::set_bulk_stage_threshold(std::nullopt);
                    if (!done) wrong += "the staging failed: " + done.error() + "\n";
                } else {
                    snapshot_testing::set_index_rest(0ns);
                    auto read = snapshot(ours.path(), IndexWriteBack::WhenAtRest);
                    snapshot_testing::set_index_rest(std::nullopt);
                    if (!read) wrong += "the refresh failed: " + read.error() + "\n";
                }
                private_index_testing::before_claim(nullptr);
                if (!held) wrong += "no copy was swapped in\n";

                // git alone: the user's adds, and the staging as git add makes it.
                user_add(gits, "user.txt", "c\n", c.checksum);
                user_add(gits, "user.txt", "d\n", c.checksum);
                if (c.staging) gits.git({"add", "--", staged[0], staged[1], staged[2]});
                wrong += apart_from_git_alone(ours, gits);
                if (!private_folders(ours).empty()) wrong += "a private folder stays\n";
                if (fs::exists(ours.path() / ".git" / "index.lock")) wrong += "index.lock stays\n";
                if (!wrong.empty()) return format("attempt {}:\n{}", attempt, wrong);
                // The race this is about: all that the stamp compares was as the copy saw it.
                if (copied == after) return "";
                missed += format("attempt {}: inode {} -> {}, size {} -> {}, seconds {} -> {}\n", attempt, copied.ino,
                                 after.ino, copied.size, after.size, copied.ctime.tv_sec, after.ctime.tv_sec);
            }
            return "the adds never ended on the index's inode, size and times:\n" + missed;
        };
        const std::string out = test::in_private_mounts(row, 240s);
        if (out.starts_with("skip: ")) {
            skipped += std::string(c.name) + ": " + out.substr(6) + "\n";
            continue;
        }
        EXPECT_EQ(out, "");
    }
    if (!skipped.empty()) GTEST_SKIP() << "rows not run:\n" << skipped;
}

// A staging by name in several runs, on a file system with whole-second times: each run writes
// the copy anew, and the second one within a second can get back the inode the copy was made
// with, with its size (a changed entry keeps an index's size) and its times. The copy still counts
// as written, and the staging lands, as git add's does in a twin; taken for the copy as made, it
// would be called done with nothing staged.
TEST(PrivateIndex, ACopyWrittenTwiceWithinOneSecondIsStillSwappedIn) {
    using namespace std::chrono_literals;
    test::Sandbox sandbox;
    const fs::path dir = sandbox.dir("row");
    const auto row = [&]() -> std::string {
        test::WholeSecondMount mount(dir / "fs.img", dir / "fs");
        if (!mount.problem().empty()) return "skip: " + mount.problem();
        const Repo base = test::many_files(dir / "fs" / "base", 8);
        const std::vector<std::string> staged{"d0/f4.txt", "d1/f5.txt"}, earlier{"d0/f0.txt", "d1/f1.txt"};
        for (const auto& path : staged) base.write(path, "CHANGED\n");
        for (const auto& path : earlier) base.write(path, "EARLIER\n");
        const Repo ours(dir / "fs" / "ours"), gits(dir / "fs" / "gits");
        for (const Repo* twin : {&ours, &gits}) fs::copy(base.path(), twin->path(), fs::copy_options::recursive);

        at_a_new_second();
        // An add just before, within the second: the index the copy is made of has this second's
        // times, and its folders' trees are no longer cached, so a changed entry leaves its size.
        for (const Repo* twin : {&ours, &gits}) twin->git({"add", "--", earlier[0], earlier[1]});
        local_writes_testing::set_bulk_stage_threshold(0);
        local_writes_testing::set_path_budget(1);  // a run a path
        auto done = add_paths(ours.path(), staged, true);
        local_writes_testing::set_path_budget(std::nullopt);
        local_writes_testing::set_bulk_stage_threshold(std::nullopt);
        gits.git({"add", "--", staged[0], staged[1]});
        std::string wrong = done ? "" : "the staging failed: " + done.error() + "\n";
        wrong += apart_from_git_alone(ours, gits);
        if (!private_folders(ours).empty()) wrong += "a private folder stays\n";
        return wrong;
    };
    const std::string out = test::in_private_mounts(row, 240s);
    if (out.starts_with("skip: ")) GTEST_SKIP() << out.substr(6);
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace velto

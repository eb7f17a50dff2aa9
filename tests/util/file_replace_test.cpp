// Replacing a user's file: the new file's mode and owner, where its private folder goes so that a
// rename reaches the file, which folders left behind are removed, and a name that changed or
// appeared before the rename never being replaced.
#include "util/file_replace.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "support/private_mounts.h"
#include "support/sandbox.h"

namespace velto::file_replace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

// The errno of a failure, 0 for a success.
int error_of(const std::expected<void, int>& result) { return result ? 0 : result.error(); }

class FileReplace : public test::SandboxTest {
protected:
    static struct stat stat_of(const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st;
    }
    static void age(const fs::path& p) { fs::last_write_time(p, fs::file_time_type::clock::now() - kStrayAge - 1min); }
};

TEST_F(FileReplace, NewContentTakesTheModeAndOwnerOfTheOldFile) {
    const fs::path old_file = sandbox.dir("w") / "old";
    write_file(old_file, "old");
    // Tests run as root: any owner can be given, and a set-user-id bit survives the change of owner.
    ASSERT_EQ(::chown(old_file.c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(old_file.c_str(), 04751), 0);
    const struct stat like = stat_of(old_file);

    const fs::path written = sandbox.dir("w") / "written";
    ASSERT_TRUE(write_new(written, "new bytes", &like));
    EXPECT_EQ(read_file(written), "new bytes");
    // And a file someone else wrote (git, with its own mode), settled the same way.
    const fs::path other = sandbox.dir("w") / "other";
    write_file(other, "git's");
    ::chmod(other.c_str(), 0644);
    ASSERT_TRUE(settle(other, like));
    for (const fs::path& f : {written, other}) {
        SCOPED_TRACE(f.string());
        const struct stat st = stat_of(f);
        EXPECT_EQ(st.st_mode & 07777, 04751u);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }

    // Without a file to follow: the usual mode under the creation mask.
    const mode_t mask = ::umask(027);
    const fs::path fresh = sandbox.dir("w") / "fresh";
    auto made = write_new(fresh, "x", nullptr);
    ::umask(mask);
    ASSERT_TRUE(made);
    EXPECT_EQ(stat_of(fresh).st_mode & 07777, 0640u);
    // Never over something that is there, and never through a link.
    fs::create_symlink(old_file, sandbox.dir("w") / "link");
    EXPECT_EQ(error_of(write_new(sandbox.dir("w") / "link", "y", nullptr)), EEXIST);
    EXPECT_EQ(read_file(old_file), "old");
    EXPECT_EQ(error_of(settle(sandbox.dir("w") / "link", like)), ELOOP);
}

TEST_F(FileReplace, AFailedWriteLeavesNoFile) {
    const fs::path file = sandbox.dir("w") / "f";
    file_replace_testing::set_write_limit(3);
    auto made = write_new(file, "longer than three", nullptr);
    file_replace_testing::set_write_limit(std::nullopt);
    EXPECT_EQ(error_of(made), ENOSPC);
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
}

TEST_F(FileReplace, TheNewContentIsMadeWhereARenameReachesTheFile) {
    struct Case {
        const char* name;
        // Makes the preferred folder (in a mount namespace of the test's own) beside `folder`.
        std::function<std::string(const fs::path& preferred, const fs::path& folder)> prepare;
        bool in_preferred;
    } cases[] = {
        {"the same file system", [](const fs::path&, const fs::path&) { return std::string(); }, true},
        {"another file system",
         [](const fs::path& preferred, const fs::path&) {
             return ::mount("none", preferred.c_str(), "tmpfs", 0, "size=1m") == 0 ? "" : "skip: no tmpfs";
         },
         false},
        {"the same file system through another mount (a bind mount refuses renames out of it)",
         [](const fs::path& preferred, const fs::path& folder) {
             const fs::path elsewhere = folder.parent_path() / "elsewhere";
             fs::create_directories(elsewhere);
             return ::mount(elsewhere.c_str(), preferred.c_str(), nullptr, MS_BIND, nullptr) == 0 ? "" : "skip: no bind mount";
         },
         false},
    };
    std::string skipped;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = sandbox.dir("row" + std::to_string(n++));
        const fs::path preferred = base / "git", folder = base / "work";
        fs::create_directories(preferred);
        fs::create_directories(folder);
        const std::string out = test::in_private_mounts([&]() -> std::string {
            if (auto made = c.prepare(preferred, folder); !made.empty()) return made;
            auto scratch = Scratch::make(preferred, folder);
            if (!scratch) return "no scratch: " + system_error_text(scratch.error());
            const fs::path where = scratch->path();
            std::string wrong;
            const std::string name = where.filename().string();
            if (where.parent_path() != (c.in_preferred ? preferred : folder)) wrong += "made in " + where.string() + "\n";
            if (!name.starts_with(c.in_preferred ? kPrefix : kBesidePrefix)) wrong += "named " + name + "\n";
            // What is made there goes over the file by a rename.
            write_file(folder / "f", "old");
            write_file(where / "f", "new");
            auto placed = put_in_place(where / "f", folder / "f", false, [] { return true; });
            if (!placed || *placed != Placed::Done) wrong += "not renamed over the file\n";
            if (read_file(folder / "f") != "new") wrong += "the file is not the new one\n";
            { Scratch gone = std::move(*scratch); }
            if (fs::exists(where)) wrong += "the folder stayed\n";
            return wrong;
        });
        if (out.starts_with("skip: ")) {
            skipped += std::string(c.name) + ": " + out.substr(6) + "\n";
            continue;
        }
        EXPECT_EQ(out, "");
    }
    if (!skipped.empty()) GTEST_SKIP() << "rows not run:\n" << skipped;
}

TEST_F(FileReplace, FoldersOfEndedProgramsGoOnceOldAndNothingElse) {
    const fs::path parent = sandbox.dir("git"), outside = sandbox.dir("outside"), folder = sandbox.dir("work");
    write_file(outside / "keep", "not ours");
    // Made by a program that ended without removing it: its lock went with it.
    auto made_by_ended = [&] {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            auto scratch = Scratch::make(parent, folder);
            const std::string path = scratch ? scratch->path().string() : "";
            (void)!::write(fds[1], path.data(), path.size());
            ::_exit(0);  // no destructor runs, as under SIGKILL
        }
        ::close(fds[1]);
        char buffer[4096];
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        ::close(fds[0]);
        ::waitpid(pid, nullptr, 0);
        return fs::path(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0));
    };
    const fs::path ended_old = made_by_ended(), ended_young = made_by_ended();
    ASSERT_FALSE(ended_old.empty());
    write_file(ended_old / "deep" / "er" / "file", "left");
    fs::create_symlink(outside, ended_old / "deep" / "link");
    age(ended_old);
    auto live = Scratch::make(parent, folder);
    ASSERT_TRUE(live);
    age(live->path());
    fs::create_directory(parent / "velto-write-nolock");  // a program killed before it took its lock
    age(parent / "velto-write-nolock");
    fs::create_symlink(outside, parent / "velto-write-link");
    write_file(parent / "velto-write-file", "a file of that name");
    fs::create_directory(parent / "other-folder");
    age(parent / "other-folder");

    auto next = Scratch::make(parent, folder);
    ASSERT_TRUE(next);
    EXPECT_FALSE(fs::exists(ended_old));
    EXPECT_FALSE(fs::exists(parent / "velto-write-nolock"));
    EXPECT_TRUE(fs::exists(ended_young));  // young: it may be one being set up
    EXPECT_TRUE(fs::exists(live->path()));
    EXPECT_TRUE(fs::is_symlink(parent / "velto-write-link"));
    EXPECT_EQ(read_file(parent / "velto-write-file"), "a file of that name");
    EXPECT_TRUE(fs::exists(parent / "other-folder"));
    EXPECT_EQ(read_file(outside / "keep"), "not ours");
}

TEST_F(FileReplace, ANameThatChangedOrAppearedIsNeverReplaced) {
    const fs::path dir = sandbox.dir("w"), finished = dir / "finished", target = dir / "target";
    struct Case {
        const char* name;
        std::optional<std::string> target;  // what stands at the name; none: nothing
        bool absent;                        // the new content was made for no file
        bool unchanged;
        Placed placed;
    } cases[] = {
        {"the file as it was read", "old", false, true, Placed::Done},
        {"the file changed", "edited", false, false, Placed::Changed},
        {"no file, as when it was looked at", std::nullopt, true, true, Placed::Done},
        {"a file that appeared", "appeared", true, true, Placed::Changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(target);
        if (c.target) write_file(target, *c.target);
        write_file(finished, "new");
        auto placed = put_in_place(finished, target, c.absent, [&] { return c.unchanged; });
        ASSERT_TRUE(placed) << system_error_text(placed.error());
        EXPECT_EQ(*placed, c.placed);
        if (c.placed == Placed::Done) {
            EXPECT_EQ(read_file(target), "new");
            EXPECT_FALSE(fs::exists(finished));
        } else {
            EXPECT_EQ(read_file(target), *c.target);
            EXPECT_EQ(read_file(finished), "new");
        }
    }
}

TEST(FileReplaceReason, SaysTheDiskIsFullInWords) {
    EXPECT_EQ(reason(ENOSPC), "磁盘空间不足");
    EXPECT_EQ(reason(EDQUOT), "磁盘配额已用完");
    EXPECT_EQ(reason(EIO), system_error_text(EIO));
    EXPECT_TRUE(disk_full(ENOSPC) && disk_full(EDQUOT) && !disk_full(EIO));
}

}  // namespace
}  // namespace velto::file_replace

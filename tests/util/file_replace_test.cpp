// Replacing a user's file: the new file's mode and owner, where its private folder goes so that a
// rename reaches the file, which folders left behind are removed (only the program's, and of them
// only what it made), and a name that changed or appeared before the rename never being replaced.
#include "util/file_replace.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/private_mounts.h"
#include "support/sandbox.h"
#include "support/work_state.h"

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
    const Access like{stat_of(old_file), std::nullopt};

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
            const fs::path where = scratch->path(), made = where.parent_path();
            std::string wrong;
            const std::string name = made.filename().string();
            if (made.parent_path() != (c.in_preferred ? preferred : folder)) wrong += "made in " + made.string() + "\n";
            if (!name.starts_with(c.in_preferred ? kPrefix : kBesidePrefix)) wrong += "named " + name + "\n";
            // What is made there goes over the file by a rename.
            write_file(folder / "f", "old");
            write_file(where / "f", "new");
            auto placed = put_in_place(where / "f", folder / "f", false, [] { return true; });
            if (!placed || *placed != Placed::Done) wrong += "not renamed over the file\n";
            if (read_file(folder / "f") != "new") wrong += "the file is not the new one\n";
            { Scratch gone = std::move(*scratch); }
            if (fs::exists(made)) wrong += "the folder stayed\n";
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

// A private folder made by a program that ended without removing it (no destructor runs, as
// under SIGKILL): its lock went with it. `fill` makes in it what a write would. Its content folder.
fs::path made_by_ended(const fs::path& parent, const fs::path& folder, const std::function<void(Scratch&)>& fill) {
    return test::in_child([&]() -> std::string {
        auto scratch = Scratch::make(parent, folder);
        if (!scratch) return "";
        fill(*scratch);
        // Never removed: the child ends without running its destructor.
        return (new Scratch(std::move(*scratch)))->path().string();
    });
}

// What a write makes: folders, its files, and a name git writes on its behalf.
void as_a_write(Scratch& s) {
    (void)s.make_folder("deep");
    (void)s.make_folder("deep/er");
    (void)s.write("deep/er/file", "left", nullptr);
    (void)s.claim("deep/gits");
    write_file(s.path() / "deep" / "gits", "git's");
}

// Which folders of the private names a later write removes, and what of them: only one the
// program made (a name proves nothing, nor does a copy of one of its folders) whose program ended
// (its lock free) and that is old enough to tell, and of it only what the program made there.
TEST_F(FileReplace, FoldersOfEndedProgramsGoOnceOldAndNothingElse) {
    const fs::path parent = sandbox.dir("git"), outside = sandbox.dir("outside"), folder = sandbox.dir("work");
    write_file(outside / "keep", "not ours");
    write_file(outside / "er" / "file", "not ours either");
    std::vector<std::unique_ptr<Scratch>> live;
    struct Made {
        fs::path folder;   // at `parent`
        fs::path content;  // where its names are the writer's (the folder itself for a user's)
    };
    const auto ended = [&](const std::function<void(const fs::path& content)>& then) {
        return [&, then](const fs::path&) {
            const fs::path content = made_by_ended(parent, folder, as_a_write);
            if (!content.empty()) then(content);
            return Made{content.parent_path(), content};
        };
    };
    const auto users = [](const std::string& name) {
        return [name](const fs::path& at) {
            write_file(at / name / "draft.txt", "the user's");
            write_file(at / name / "sub" / "notes.md", "also the user's");
            fs::create_directory(at / name / "empty");
            return Made{at / name, at / name};
        };
    };
    struct Case {
        const char* name;
        std::function<Made(const fs::path& parent)> make;
        bool old;
        bool removed;                   // the whole folder
        std::vector<std::string> gone;  // else these, below the content folder ("." itself)
    } cases[] = {
        {"left by a program that ended", ended([](const fs::path&) {}), true, true, {}},
        {"left by a program that ended, too young to tell", ended([](const fs::path&) {}), false, false, {}},
        {"in use, however old",
         [&](const fs::path&) {
             auto scratch = Scratch::make(parent, folder);
             EXPECT_TRUE(scratch);
             live.push_back(std::make_unique<Scratch>(std::move(*scratch)));
             as_a_write(*live.back());
             return Made{live.back()->path().parent_path(), live.back()->path()};
         },
         true,
         false,
         {}},
        {"left by a program that ended, a file someone put in it",
         ended([](const fs::path& content) { write_file(content / "deep" / "theirs", "dropped in"); }),
         true,
         false,
         {"deep/er/file", "deep/er", "deep/gits"}},
        {"left by a program that ended, a file someone put beside its content",
         ended([](const fs::path& content) { write_file(content.parent_path() / "theirs", "dropped in"); }),
         true,
         false,
         {"deep/er/file", "deep/er", "deep/gits", "deep", "."}},
        {"left by a program that ended, a file of its replaced by a link (the link goes, not what it names)",
         ended([&](const fs::path& content) {
             fs::remove(content / "deep" / "er" / "file");
             fs::create_symlink(outside / "keep", content / "deep" / "er" / "file");
             fs::create_symlink(outside, content / "deep" / "er" / "folder-link");
         }),
         true,
         false,
         {"deep/er/file", "deep/gits"}},
        {"left by a program that ended, a folder of its replaced by a link to one outside (never entered)",
         ended([&](const fs::path& content) {
             fs::remove_all(content / "deep" / "er");
             fs::create_symlink(outside / "er", content / "deep" / "er");
         }),
         true,
         true,
         {}},
        {"a copy of one left by a program that ended",
         [&](const fs::path& at) {
             const fs::path content = made_by_ended(parent, folder, as_a_write);
             const fs::path copy = at / ".velto-write-copy";
             fs::copy(content.parent_path(), copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
             // The original goes; the copy holds its proof, of another folder.
             fs::remove_all(content.parent_path());
             return Made{copy, copy / fs::relative(content, content.parent_path())};
         },
         true,
         false,
         {}},
        {"a user's folder of the name", users("velto-write-up"), true, false, {}},
        {"a user's hidden folder of the name", users(".velto-write-drafts"), true, false, {}},
        {"a folder without a proof (a program killed before it made one)",
         [](const fs::path& at) {
             fs::create_directory(at / "velto-write-noproof");
             return Made{at / "velto-write-noproof", at / "velto-write-noproof"};
         },
         true,
         false,
         {}},
    };
    std::vector<Made> made;
    std::vector<std::map<std::string, std::string>> before;  // the entries of each folder
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        made.push_back(c.make(parent));
        ASSERT_FALSE(made.back().folder.empty());
        before.push_back(test::folder_entries(made.back().folder));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].old) age(made[i].folder);
    }
    fs::create_symlink(outside, parent / "velto-write-link");
    write_file(parent / "velto-write-file", "a file of that name");
    fs::create_directory(parent / "other-folder");
    age(parent / "other-folder");

    auto next = Scratch::make(parent, folder);
    ASSERT_TRUE(next);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        if (c.removed) {
            EXPECT_FALSE(fs::exists(made[i].folder)) << test::folder_text(made[i].folder);
            continue;
        }
        std::map<std::string, std::string> left = before[i];
        const fs::path content = fs::relative(made[i].content, made[i].folder);
        for (const std::string& rel : c.gone) {
            left.erase((rel == "." ? content : content / rel).lexically_normal().string());
        }
        if (!fs::is_directory(made[i].folder)) {
            ADD_FAILURE() << "the folder is gone";
            continue;
        }
        EXPECT_EQ(test::folder_entries(made[i].folder), left) << test::folder_text(made[i].folder);
    }
    EXPECT_TRUE(fs::is_symlink(parent / "velto-write-link"));
    EXPECT_EQ(read_file(parent / "velto-write-file"), "a file of that name");
    EXPECT_TRUE(fs::exists(parent / "other-folder"));
    EXPECT_EQ(test::folder_text(outside), "er/\ner/file: not ours either\nkeep: not ours\n");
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

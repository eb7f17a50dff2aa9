// The program's writes into the work tree, beside git doing the same: a roll-back gives the bytes
// and the mode git's own apply in the work tree gives, and a full disk or the program killed at the
// worst moment of a write leaves each file with its old bytes and mode, or (once renamed) the new.
// What a killed write leaves is never staged, and a later write removes it and nothing of the
// user's. A replaced file grants nobody more than before, under an ACL as well.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "git/gui_thread_guard.h"
#include "git/local_writes.h"
#include "git/runner.h"
#include "git/snapshot.h"
#include "support/private_mounts.h"
#include "support/process.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "support/work_state.h"
#include "util/file_replace.h"
#include "util/format.h"
#include "util/posix.h"
#include "worktree/gitignore.h"
#include "worktree/hunk_rollback.h"
#include "worktree/worktree_fixture.h"
#include "worktree/worktree_panel.h"

namespace velto::native_hunk_rollback {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::numbered;
using test::Repo;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// The lines 1..n, each "row {i}" with the ending given.
std::string rows(int n, std::string_view eol = "\n", int from = 1) {
    std::string out;
    for (int i = from; i <= n; ++i) out += format("row {}{}", i, eol);
    return out;
}

// The roll-back of one file as the program is asked for it: the source, the hunk (none: all).
struct Ask {
    fs::path root;  // the work tree
    std::string path;
    bool commit = false;  // the change HEAD made to the file; else its unstaged change
    std::optional<std::size_t> hunk;
};

Source source_of(const Ask& ask) {
    if (!ask.commit) return Source{Source::Worktree{ask.path}};
    return Source{Source::Commit{test::run_git(ask.root, {"rev-parse", "HEAD"}).substr(0, 40), ask.path}};
}

Result<Pending> pending_of(const Ask& ask) {
    const Source source = source_of(ask);
    auto diff = source.current_diff(ask.root);
    if (!diff) return fail(diff.error());
    auto snap = [&] {
        runner_testing::OffGuiThread off_gui;
        return read_repo(ask.root.string());
    }();
    if (!snap) return fail(snap.error());
    return ask.hunk ? Pending::one(source, *diff, *ask.hunk, **snap) : Pending::all(source, *diff, **snap);
}

// What git alone does for the same ask: the same patch, applied in reverse in the work tree.
std::string gits_own_roll_back(const Ask& ask, const fs::path& temp) {
    auto diff = source_of(ask).current_diff(ask.root);
    if (!diff) return diff.error();
    std::string patch = *diff;
    if (ask.hunk) {
        auto one = one_hunk(*diff, *ask.hunk);
        if (!one) return one.error();
        patch = one->patch;
    }
    test::write_file(temp, patch);
    try {
        test::run_git(ask.root, {"apply", "--reverse", "--whitespace=nowarn", temp.string()});
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

std::string message_of(const Result<SnapshotPtr>& result) { return result ? std::string() : result.error(); }

fs::path git_dir_of(const fs::path& root) {
    std::string dir = test::run_git(root, {"rev-parse", "--absolute-git-dir"});
    while (!dir.empty() && dir.back() == '\n') dir.pop_back();
    return dir;
}

// The private folders of the program's writes left in `folder`.
std::string leftovers(const fs::path& folder) {
    std::string out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(file_replace::kPrefix) || name.starts_with(file_replace::kBesidePrefix)) {
            out += entry.path().string() + "\n";
        }
    }
    return out;
}

class WorktreeWrites : public test::SandboxTest {
protected:
    void SetUp() override { old_mask_ = ::umask(022); }
    void TearDown() override {
        ::umask(old_mask_);
        native_hunk_rollback_testing::set_apply_runner(nullptr);
        file_replace_testing::set_hold(nullptr);
        file_replace_testing::set_write_limit(std::nullopt);
    }
    mode_t old_mask_ = 022;
};

// ---- Beside git's own apply ----------------------------------------------------------------

TEST_F(WorktreeWrites, RollBackGivesTheBytesAndModeOfGitsApplyInTheWorkTree) {
    struct Case {
        const char* name;
        // Builds the repository in `repo` (run once for each twin) and says what to roll back.
        std::function<Ask(const Repo&)> prepare;
        bool mode_as_git = true;  // else the file keeps the mode the user gave it (and its owner, always)
    } cases[] = {
        {"a hunk that grows the file",
         [](const Repo& r) {
             r.commit_file("f.txt", rows(40), "base");
             r.write("f.txt", rows(4) + rows(40, "\n", 12));
             return Ask{r.path(), "f.txt", false, 0};
         }},
        {"a hunk that shrinks the file",
         [](const Repo& r) {
             r.commit_file("f.txt", rows(40), "base");
             r.write("f.txt", rows(10) + std::string(3000, 'x') + "\n" + rows(40, "\n", 11));
             return Ask{r.path(), "f.txt", false, 0};
         }},
        {"the second of two hunks",
         [](const Repo& r) {
             r.commit_file("f.txt", numbered(), "base");
             r.write("f.txt", numbered("\n", {{2, "LINE 2"}, {18, "LINE 18"}}));
             return Ask{r.path(), "f.txt", false, 1};
         }},
        {"every hunk of the file",
         [](const Repo& r) {
             r.commit_file("f.txt", numbered(), "base");
             r.write("f.txt", numbered("\n", {{2, "LINE 2"}, {18, "LINE 18"}}));
             return Ask{r.path(), "f.txt", false, std::nullopt};
         }},
        {"a hunk of a commit",
         [](const Repo& r) {
             r.commit_file("f.txt", numbered(), "base");
             r.commit_file("f.txt", numbered("\n", {{2, "LINE 2"}, {18, "LINE 18"}}), "edit");
             return Ask{r.path(), "f.txt", true, 0};
         }},
        {"core.autocrlf with CRLF in the work tree",
         [](const Repo& r) {
             r.git({"config", "core.autocrlf", "true"});
             r.commit_file("f.txt", numbered(), "base");
             r.write("f.txt", numbered("\r\n", {{2, "LINE 2"}, {18, "LINE 18"}}));
             return Ask{r.path(), "f.txt", false, 0};
         }},
        {"core.autocrlf over a file committed with CRLF",
         [](const Repo& r) {
             r.commit_file("f.txt", numbered("\r\n"), "base");
             r.git({"config", "core.autocrlf", "true"});
             r.write("f.txt", numbered("\r\n", {{2, "LINE 2"}, {18, "LINE 18"}}));
             return Ask{r.path(), "f.txt", false, 1};
         }},
        {"CRLF kept as it is, nothing converted",
         [](const Repo& r) {
             r.commit_file("f.txt", numbered("\r\n"), "base");
             r.write("f.txt", numbered("\r\n", {{2, "LINE 2"}, {18, "LINE 18"}}));
             return Ask{r.path(), "f.txt", false, 0};
         }},
        {"text eol=crlf, the user's edit written with LF",
         [](const Repo& r) {
             r.write(".gitattributes", "*.txt text eol=crlf\n");
             r.commit_file("f.txt", numbered(), "base");
             r.write("f.txt", numbered("\n", {{2, "LINE 2"}, {18, "LINE 18"}}));
             return Ask{r.path(), "f.txt", false, 0};
         }},
        {"ident",
         [](const Repo& r) {
             r.write(".gitattributes", "*.txt ident\n");
             r.commit_file("f.txt", "$Id$\n" + numbered(), "base");
             r.remove("f.txt");
             r.git({"checkout", "--", "f.txt"});  // the expanded form
             r.write("f.txt", r.read("f.txt") + "added\n");
             return Ask{r.path(), "f.txt", false, 0};
         }},
        {"a clean and smudge filter",
         [](const Repo& r) {
             r.git({"config", "filter.mark.clean", "sed -e s/^W:/R:/"});
             r.git({"config", "filter.mark.smudge", "sed -e s/^R:/W:/"});
             r.write(".gitattributes", "*.txt filter=mark\n");
             r.commit_file("f.txt", "W:one\nW:two\nW:three\n", "base");
             r.write("f.txt", "W:one\nW:TWO\nW:three\nW:four\n");
             return Ask{r.path(), "f.txt", false, 0};
         }},
        {"a work tree kept in UTF-16",
         [](const Repo& r) {
             const auto utf16 = [](std::string_view text) {
                 std::string out;
                 for (char c : text) (out += c) += '\0';
                 return out;
             };
             r.write(".gitattributes", "*.txt text working-tree-encoding=UTF-16LE\n");
             r.commit_file("f.txt", utf16(numbered()), "base");
             r.write("f.txt", utf16(numbered("\n", {{2, "LINE 2"}, {18, "LINE 18"}})));
             return Ask{r.path(), "f.txt", false, 1};
         }},
        {"attributes edited in the work tree only",
         [](const Repo& r) {
             r.write(".gitattributes", "*.md text\n");
             r.commit_file("f.txt", numbered(), "base");
             r.write(".gitattributes", "*.md text\n*.txt text eol=crlf\n");
             r.write("f.txt", numbered("\n", {{2, "LINE 2"}}));
             return Ask{r.path(), "f.txt", false, 0};
         }},
        {"a .gitattributes that is a link (git takes none in the work tree)",
         [](const Repo& r) {
             r.write("attrs", "*.txt text eol=crlf\n");
             r.commit_file("f.txt", numbered(), "base");
             fs::create_symlink("attrs", r.path() / ".gitattributes");
             r.write("f.txt", numbered("\n", {{2, "LINE 2"}}));
             return Ask{r.path(), "f.txt", false, 0};
         }},
        {"a hunk of .gitattributes itself",
         [](const Repo& r) {
             r.commit_file(".gitattributes", "*.txt text eol=crlf\n" + numbered(), "base");
             r.write(".gitattributes", "*.txt text eol=crlf\n" + numbered("\n", {{18, "LINE 18"}}));
             return Ask{r.path(), ".gitattributes", false, 0};
         }},
        {"an executable file",
         [](const Repo& r) {
             r.write("run.sh", numbered());
             ::chmod((r.path() / "run.sh").c_str(), 0755);
             r.commit("base");
             r.write("run.sh", numbered("\n", {{2, "LINE 2"}}));
             return Ask{r.path(), "run.sh", false, 0};
         }},
        {"a mode and an owner the user gave the file",
         [](const Repo& r) {
             r.commit_file("f.txt", numbered(), "base");
             r.write("f.txt", numbered("\n", {{2, "LINE 2"}}));
             ::chmod((r.path() / "f.txt").c_str(), 0640);
             // Tests run as root: git's own write gives the file root's.
             (void)!::chown((r.path() / "f.txt").c_str(), 1234, 5678);
             return Ask{r.path(), "f.txt", false, 0};
         },
         false},
        {"a file without a final newline, its last line edited",
         [](const Repo& r) {
             r.commit_file("f.txt", "one\ntwo\nthree", "base");
             r.write("f.txt", "one\ntwo\nTHREE");
             return Ask{r.path(), "f.txt", false, 0};
         }},
        {"a final newline added",
         [](const Repo& r) {
             r.commit_file("f.txt", "one\ntwo\nthree", "base");
             r.write("f.txt", "one\ntwo\nthree\n");
             return Ask{r.path(), "f.txt", false, 0};
         }},
        {"a file in a sub-folder with attributes of its own",
         [](const Repo& r) {
             r.write("sub/.gitattributes", "*.txt text eol=crlf\n");
             r.write("sub/deeper/.gitattributes", "*.txt ident\n");
             r.commit_file("sub/deeper/f.txt", "$Id$\n" + numbered(), "base");
             r.write("sub/deeper/f.txt", "$Id$\n" + numbered("\n", {{18, "LINE 18"}}));
             return Ask{r.path(), "sub/deeper/f.txt", false, 0};
         }},
        {"a name with spaces and Chinese",
         [](const Repo& r) {
             r.commit_file("文件 夹/名 字.txt", numbered(), "base");
             r.write("文件 夹/名 字.txt", numbered("\n", {{2, "第二行"}}));
             return Ask{r.path(), "文件 夹/名 字.txt", false, 0};
         }},
        {"a linked work tree",
         [](const Repo& r) {
             r.commit_file("f.txt", numbered(), "base");
             r.git({"worktree", "add", "-q", "-b", "side", (r.path() / "linked").string()});
             const Repo linked(r.path() / "linked");
             linked.write("f.txt", numbered("\n", {{2, "LINE 2"}}));
             return Ask{linked.path(), "f.txt", false, 0};
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Repo ours = Repo::init(sandbox.dir(format("ours{}", n)));
        const Repo gits = Repo::init(sandbox.dir(format("gits{}", n)));
        ++n;
        const Ask ask = c.prepare(ours), twin = c.prepare(gits);
        const fs::path file = ask.root / ask.path, twin_file = twin.root / twin.path;
        const mode_t before = mode_of(file);
        struct stat owner {};
        ::lstat(file.c_str(), &owner);
        const std::string index = test::run_git(ask.root, {"ls-files", "-s"});

        auto p = pending_of(ask);
        ASSERT_TRUE(p) << p.error();
        auto done = execute(ask.root.string(), *p);
        ASSERT_TRUE(done) << done.error();
        ASSERT_EQ(gits_own_roll_back(twin, sandbox.tmp() / "twin.patch"), "");

        EXPECT_EQ(test::read_file(file), test::read_file(twin_file));
        EXPECT_EQ(mode_of(file), c.mode_as_git ? mode_of(twin_file) : before);
        struct stat now {};
        ::lstat(file.c_str(), &now);
        EXPECT_EQ(now.st_uid, owner.st_uid);
        EXPECT_EQ(now.st_gid, owner.st_gid);
        EXPECT_EQ(test::run_git(ask.root, {"ls-files", "-s"}), index);  // the index is never touched
        EXPECT_EQ(test::run_git(ask.root, {"status", "--porcelain=2", "-z"}),
                  test::run_git(twin.root, {"status", "--porcelain=2", "-z"}));
        EXPECT_EQ(test::run_git(ask.root, {"diff"}), test::run_git(twin.root, {"diff"}));
        EXPECT_EQ(leftovers(git_dir_of(ask.root)) + leftovers(file.parent_path()), "");
    }
}

TEST_F(WorktreeWrites, AFileChangedJustBeforeTheRenameIsNotReplaced) {
    constexpr const char* kDiffChanged = "文件差异已变化，请重新查看并选择区块。";
    struct Case {
        const char* name;
        std::function<Ask(const Repo&)> prepare;  // a roll-back; none: the .gitignore append
        std::optional<std::string> gitignore;     // for the append: what .gitignore holds (none: nothing)
        int edits;                                // how many of the writes' last moments meet an edit
        std::string edit;                         // what the other program writes then
        std::string after;                        // the file in the end
        std::string message;                      // "" when the write is done
    } cases[] = {
        {"a roll-back of the working tree's change",
         [](const Repo& r) {
             r.commit_file("f.txt", numbered(), "base");
             r.write("f.txt", numbered("\n", {{2, "LINE 2"}}));
             return Ask{r.path(), "f.txt", false, 0};
         },
         std::nullopt, 1, "saved by the editor\n", "saved by the editor\n", kDiffChanged},
        {"a roll-back of a commit's hunk",
         [](const Repo& r) {
             r.commit_file("f.txt", numbered(), "base");
             r.commit_file("f.txt", numbered("\n", {{2, "LINE 2"}}), "edit");
             return Ask{r.path(), "f.txt", true, 0};
         },
         std::nullopt, 1, "saved by the editor\n", "saved by the editor\n", kDiffChanged},
        {"the .gitignore append, another rule added meanwhile", nullptr, "*.o\n", 1, "*.o\n/other\n",
         "*.o\n/other\n/new.txt\n", ""},
        {"the .gitignore append, a .gitignore made meanwhile", nullptr, std::nullopt, 1, "*.a", "*.a\n/new.txt\n", ""},
        {"the .gitignore append, written by another program at every try", nullptr, "*.o\n", 3, "*.o\n/other\n",
         "*.o\n/other\n", "无法写入 .gitignore：写入期间文件被其他程序修改。.gitignore 保持对方写入的内容，请稍后重试。"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Repo repo = Repo::init(sandbox.dir(format("row{}", n++)));
        std::function<std::string()> run;
        fs::path file;
        if (c.prepare) {
            const Ask ask = c.prepare(repo);
            auto p = pending_of(ask);
            ASSERT_TRUE(p) << p.error();
            file = ask.root / ask.path;
            run = [root = ask.root.string(), pending = *p] { return message_of(execute(root, pending)); };
        } else {
            repo.commit_file("t.txt", "t\n", "base");
            repo.write("new.txt", "n\n");
            if (c.gitignore) repo.write(".gitignore", *c.gitignore);
            file = repo.path() / ".gitignore";
            run = [&] { return message_of(native_gitignore::ignore_files(repo.path().string(), {"new.txt"})); };
        }
        int edits = 0;
        file_replace_testing::set_hold([&](file_replace_testing::Moment m, const fs::path&) {
            if (m != file_replace_testing::Moment::Finished || edits == c.edits) return;
            ++edits;
            fs::remove(file);  // a new file, as an editor saves one
            test::write_file(file, c.edit + (edits > 1 ? std::string(edits, '#') + "\n" : ""));
        });
        const std::string message = run();
        file_replace_testing::set_hold(nullptr);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(edits, c.edits);
        EXPECT_EQ(test::read_file(file), c.after + (c.edits > 1 ? std::string(c.edits, '#') + "\n" : ""));
        EXPECT_EQ(leftovers(repo.path() / ".git") + leftovers(file.parent_path()), "");
    }
}

// ---- A full disk, and the program killed ---------------------------------------------------

// A repository in `dir`, with its git folder at `git_dir` where one is given (another disk, say).
Repo repo_at(const fs::path& dir, const fs::path& git_dir = {}) {
    fs::create_directories(dir);
    if (git_dir.empty()) {
        test::run_git(dir, {"init", "-q", "-b", "main"});
    } else {
        test::run_git(dir, {"init", "-q", "-b", "main", "--separate-git-dir=" + git_dir.string()});
    }
    return Repo(dir);
}

// One write of the program's into a work tree, confirmed and ready to run.
struct Prepared {
    fs::path root;
    std::string path;                // the file it writes
    std::function<std::string()> run;  // "" when it did the write, else its message
    std::string after;               // the file's bytes once it is done
};

// Two thousand rows, nineteen kilobytes: five pages of a tmpfs.
const std::string kBig = rows(2000);

// A roll-back of big.txt (mode 0640) to kBig from `edited`.
Prepared roll_back(const Repo& r, const std::string& edited, std::optional<std::size_t> hunk) {
    r.commit_file("big.txt", kBig, "base");
    r.write("big.txt", edited);
    ::chmod((r.path() / "big.txt").c_str(), 0640);
    auto p = pending_of(Ask{r.path(), "big.txt", false, hunk});
    if (!p) throw std::runtime_error(p.error());
    const std::string root = r.path().string();
    return {r.path(), "big.txt", [root, pending = *p] { return message_of(execute(root, pending)); }, kBig};
}

Prepared growing(const Repo& r) { return roll_back(r, rows(99) + rows(2000, "\n", 1901), 0); }
Prepared growing_all(const Repo& r) {
    return roll_back(r, rows(99) + rows(1000, "\n", 901) + rows(2000, "\n", 1901), std::nullopt);
}
Prepared shrinking(const Repo& r) {
    std::string added;
    for (int i = 0; i < 5000; ++i) added += format("added line {}\n", i);
    return roll_back(r, rows(1000) + added + rows(2000, "\n", 1001), 0);
}

// The rule for new.txt appended to the root .gitignore (mode 0640), absent when `before` is none.
Prepared ignoring(const Repo& r, std::optional<std::string> before) {
    r.commit_file("t.txt", "t\n", "base");
    r.write("new.txt", "n\n");
    if (before) {
        r.write(".gitignore", *before);
        ::chmod((r.path() / ".gitignore").c_str(), 0640);
    }
    const std::string root = r.path().string();
    return {r.path(), ".gitignore", [root] { return message_of(native_gitignore::ignore_files(root, {"new.txt"})); },
            before.value_or("") + "/new.txt\n"};
}

std::string many_rules() {
    std::string out;
    for (int i = 0; i < 3000; ++i) out += format("/build-{}/\n", i);
    return out;
}

// What the file is: its bytes (or "(absent)"), and the stamp that shows whether anything wrote it.
struct Seen {
    std::string bytes;
    FileStamp stamp;
    bool operator==(const Seen&) const = default;
};
Seen seen(const fs::path& file) {
    const FileStamp stamp = file_stamp(file);
    return {stamp.error == 0 ? test::read_file(file) : "(absent)", stamp};
}

// Fills the file system of `disk` until only `pages` of its pages are free.
std::string fill_leaving(const fs::path& disk, std::size_t pages) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    Fd fd(::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return "no filler: " + system_error_text(errno);
    const std::string chunk(1 << 16, 'f');
    for (std::size_t step : {chunk.size(), page, std::size_t(1)}) {
        while (::write(fd.get(), chunk.data(), step) == static_cast<ssize_t>(step)) {
        }
    }
    struct stat st {};
    ::fstat(fd.get(), &st);
    const std::size_t used = (static_cast<std::size_t>(st.st_size) + page - 1) / page;
    if (used < pages || ::ftruncate(fd.get(), static_cast<off_t>((used - pages) * page)) != 0) {
        return "the disk cannot be left with that room";
    }
    struct statvfs vfs {};
    if (::statvfs(disk.c_str(), &vfs) != 0 || vfs.f_bavail * vfs.f_bsize != pages * page) {
        return format("the disk was left with {} bytes, not {}", vfs.f_bavail * vfs.f_bsize, pages * page);
    }
    return "";
}

// Runs `row` for each case, in a folder of its own and in mounts of its own; `row` says what went
// wrong, "" when nothing did, or "skip: why" when this machine cannot hold the row.
template <class Cases, class Row>
void each_row_in_private_mounts(test::Sandbox& sandbox, const Cases& cases, Row row) {
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = sandbox.dir(format("row{}", n++));
        const std::string out = test::in_private_mounts([&] { return row(c, dir); });
        if (out.starts_with("skip: ")) GTEST_SKIP() << out;
        EXPECT_EQ(out, "");
    }
}

// A tmpfs of its own at `at` (in_private_mounts).
std::string mount_disk(const fs::path& at) {
    fs::create_directories(at);
    if (::mount("none", at.c_str(), "tmpfs", 0, "size=8m") != 0) return "skip: no tmpfs: " + system_error_text(errno);
    return "";
}

TEST_F(WorktreeWrites, AFullDiskLeavesTheFileWithItsOldBytesAndMode) {
    constexpr const char* kRollBack = "回滚区块失败：磁盘空间不足，无法写入 big.txt 的新内容。文件保持原样，没有被修改。";
    constexpr const char* kIgnore = "无法写入 .gitignore：磁盘空间不足。.gitignore 保持原样，没有被修改。";
    struct Case {
        const char* name;
        std::function<Prepared(const Repo&)> prepare;
        std::size_t room;  // pages left free
        const char* message;
        bool git_dir_elsewhere = false;  // on the roomy disk: the new content goes beside the file
    } cases[] = {
        {"a hunk that grows the file, no room at all", growing, 0, kRollBack},
        // Two pages go to the private folder's own files.
        {"a hunk that grows the file, room for the old bytes but not the new (git's write stops half-way)", growing, 4,
         kRollBack},
        {"a hunk that shrinks the file, no room at all", shrinking, 0, kRollBack},
        {"a hunk that shrinks the file, room for half its old bytes", shrinking, 9, kRollBack},
        {"every hunk of a file that grows, no room at all", growing_all, 0, kRollBack},
        {"a hunk that grows the file, its git folder on another disk", growing, 0, kRollBack, true},
        {"the .gitignore append, no room at all", [](const Repo& r) { return ignoring(r, many_rules()); }, 0, kIgnore},
        {"the .gitignore append, room for half the new file",
         [](const Repo& r) { return ignoring(r, many_rules()); }, 4, kIgnore},
        {"the .gitignore append to no file yet, no room at all",
         [](const Repo& r) { return ignoring(r, std::nullopt); }, 0, kIgnore},
        {"the .gitignore append, its git folder on another disk",
         [](const Repo& r) { return ignoring(r, many_rules()); }, 0, kIgnore, true},
    };
    each_row_in_private_mounts(sandbox, cases, [&](const auto& c, const fs::path& dir) -> std::string {
        std::string wrong;
        const auto check = [&](bool ok, const std::string& what) {
            if (!ok) wrong += what + "\n";
        };
        if (auto mounted = mount_disk(dir / "disk"); !mounted.empty()) return mounted;
        const Repo repo = repo_at(dir / "disk" / "repo", c.git_dir_elsewhere ? dir / "git" : fs::path());
        const Prepared p = c.prepare(repo);
        const fs::path file = p.root / p.path;
        const Seen before = seen(file);
        if (auto filled = fill_leaving(dir / "disk", c.room); !filled.empty()) return filled;

        const std::string message = p.run();
        check(message == c.message, "the message: " + message);
        check(seen(file) == before, "the file was written: " + seen(file).bytes.substr(0, 200));
        check(leftovers(git_dir_of(p.root)) + leftovers(file.parent_path()) == "",
              "left behind: " + leftovers(git_dir_of(p.root)) + leftovers(file.parent_path()));

        // With room again the same write goes through: the row was one that writes.
        fs::remove(dir / "disk" / "filler");
        const std::string again = p.run();
        check(again == "", "with room: " + again);
        check(seen(file).bytes == p.after, "with room, the bytes: " + seen(file).bytes.substr(0, 200));
        check(mode_of(file) == (before.stamp.error == 0 ? before.stamp.mode & 07777 : 0644), "with room, the mode");
        return wrong;
    });
}

// Runs `work` in a child of its own and ends it with SIGKILL once it is held: by the hold hook
// at `moment` on a file named `name`, or, with a `marker`, once that file exists (a program of
// git's that wrote it is waiting to be ended). Says what went wrong.
std::string killed_while(const std::function<std::string()>& work, std::optional<file_replace_testing::Moment> moment,
                         const std::string& name, const fs::path& marker) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return "no fork";
    if (pid == 0) {
        ::close(fds[0]);
        file_replace_testing::set_hold([&](file_replace_testing::Moment m, const fs::path& path) {
            if (!moment || m != *moment || path.filename() != name) return;
            (void)!::write(fds[1], "h", 1);
            for (;;) ::pause();
        });
        (void)work();
        ::_exit(0);  // the write ended without being held: the parent sees the pipe close
    }
    ::close(fds[1]);
    std::string wrong;
    // The deadline only ends a hang; it never comes while the child works.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, 20);
        if (ready > 0) {
            char c = 0;
            if (::read(fds[0], &c, 1) != 1) wrong = "the write ended without reaching its moment";
            break;
        }
        if (!marker.empty() && fs::exists(marker)) break;
        if (std::chrono::steady_clock::now() > deadline) {
            wrong = "the write never reached its moment";
            break;
        }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);
    return wrong;
}

// Whether process `pid` has ended (or only its entry is left).
bool ended(pid_t pid) {
    std::string stat;
    try {
        stat = test::read_file(format("/proc/{}/stat", static_cast<long long>(pid)));
    } catch (...) {
        return true;
    }
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// A smudge filter that writes its own and git's process ids into `marker` and waits to be ended:
// git has removed the file it rewrites and waits for the new content.
void stall_smudge(const Repo& r, const fs::path& marker) {
    const fs::path script = r.path().parent_path() / "stall.sh";
    const std::string m = marker.string();
    test::write_file(script, format("#!/bin/sh\necho $$ $PPID > '{}.part' && mv '{}.part' '{}'\nexec sleep 600\n", m, m, m));
    ::chmod(script.c_str(), 0755);
    r.git({"config", "filter.stall.smudge", script.string()});
}

// Whether a path git lists lies in one of the program's private folders.
bool in_private_folder(std::string_view path) {
    for (const fs::path& part : fs::path(path)) {
        const std::string name = part.string();
        if (name.starts_with(file_replace::kPrefix) || name.starts_with(file_replace::kBesidePrefix)) return true;
    }
    return false;
}

// The paths of git's NUL-separated answer (each after `skip` bytes of status) that lie in a private
// folder, each after `what`.
std::string private_paths(const std::string& listed, const std::string& what, std::size_t skip = 0) {
    std::string out;
    for (std::size_t at = 0; at < listed.size();) {
        const std::size_t end = std::min(listed.find('\0', at), listed.size());
        const std::string path = listed.substr(std::min(at + skip, end), end - std::min(at + skip, end));
        if (in_private_folder(path)) out += what + path + "\n";
        at = end + 1;
    }
    return out;
}

// What of the program's private folders a staging of everything takes: the file page's "暂存全部"
// (every file its list of unstaged changes shows, staged as its job stages them), and git's own
// `add -A`; and what git's status lists of them. The index goes back to HEAD's afterwards.
std::string staged_of_the_program(const fs::path& root) {
    runner_testing::OffGuiThread off_gui;
    std::string out = private_paths(test::run_git(root, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}),
                                    "listed by git's status: ", 3);
    auto snap = read_repo(root.string());
    if (!snap) return snap.error();
    const auto shown = native_worktree::files_in_group((*snap)->files, false, "");
    const std::vector<std::string> all = native_worktree::action_paths(shown, native_worktree::Selection(), true);
    for (const std::string& path : all) {
        if (in_private_folder(path)) out += "shown on the file page: " + path + "\n";
    }
    if (auto added = add_paths(root, all, true); !added) out += "暂存全部: " + added.error() + "\n";
    const std::vector<std::string> staged = {"diff", "--cached", "--name-only", "-z"};
    out += private_paths(test::run_git(root, staged), "staged by 暂存全部: ");
    test::run_git(root, {"add", "-A"});
    out += private_paths(test::run_git(root, staged), "staged by git add -A: ");
    test::run_git(root, {"reset", "-q"});
    return out;
}

TEST_F(WorktreeWrites, AWriteKilledAtItsWorstMomentLeavesOneVersionNeverAMix) {
    using Moment = file_replace_testing::Moment;
    struct Case {
        const char* name;
        std::function<Prepared(const Repo&)> prepare;
        std::optional<Moment> moment;  // none: git's own write held by its smudge filter
        const char* held;              // the file's name at that moment
        bool git_dir_elsewhere = false;
    } cases[] = {
        {"a roll-back, its private copy of the file half written", growing, Moment::Writing, "big.txt"},
        {"a roll-back, git writing the new content (a smudge filter waits)",
         [](const Repo& r) {
             r.write(".gitattributes", "big.txt filter=stall\n");
             r.git({"config", "filter.stall.clean", "cat"});
             return growing(r);
         },
         std::nullopt, "big.txt"},
        {"a roll-back, the new content complete and the rename next", growing, Moment::Finished, "big.txt"},
        {"a roll-back that shrinks the file, the rename next", shrinking, Moment::Finished, "big.txt"},
        {"every hunk, the rename next", growing_all, Moment::Finished, "big.txt"},
        {"a roll-back with the git folder on another disk, the rename next", growing, Moment::Finished, "big.txt", true},
        {"a roll-back with the git folder on another disk, its private copy half written", growing, Moment::Writing,
         "big.txt", true},
        {"a roll-back with the git folder on another disk, git writing the new content",
         [](const Repo& r) {
             r.write(".gitattributes", "big.txt filter=stall\n");
             r.git({"config", "filter.stall.clean", "cat"});
             return growing(r);
         },
         std::nullopt, "big.txt", true},
        {"the .gitignore append, its new content half written", [](const Repo& r) { return ignoring(r, many_rules()); },
         Moment::Writing, ".gitignore"},
        {"the .gitignore append, the rename next", [](const Repo& r) { return ignoring(r, many_rules()); },
         Moment::Finished, ".gitignore"},
        {"the .gitignore append to no file yet, the rename next", [](const Repo& r) { return ignoring(r, std::nullopt); },
         Moment::Finished, ".gitignore"},
        {"the .gitignore append with the git folder on another disk, its new content half written",
         [](const Repo& r) { return ignoring(r, many_rules()); }, Moment::Writing, ".gitignore", true},
        {"the .gitignore append to no file yet with the git folder on another disk, the rename next",
         [](const Repo& r) { return ignoring(r, std::nullopt); }, Moment::Finished, ".gitignore", true},
    };
    each_row_in_private_mounts(sandbox, cases, [&](const auto& c, const fs::path& dir) -> std::string {
        std::string wrong;
        const auto check = [&](bool ok, const std::string& what) {
            if (!ok) wrong += what + "\n";
        };
        // Another disk under the work tree when the git folder must lie elsewhere.
        if (c.git_dir_elsewhere) {
            if (auto mounted = mount_disk(dir / "disk"); !mounted.empty()) return mounted;
        }
        const Repo repo = repo_at(dir / "disk" / "repo", c.git_dir_elsewhere ? dir / "git" : fs::path());
        const Prepared p = c.prepare(repo);
        const fs::path file = p.root / p.path, marker = dir / "smudge.pids";
        if (!c.moment) stall_smudge(repo, marker);
        const Seen before = seen(file);

        if (auto killed = killed_while(p.run, c.moment, c.held, c.moment ? fs::path() : marker); !killed.empty()) {
            return killed;
        }
        if (!c.moment) {
            // git and its filter outlive the program; the filter is ended, and git with it.
            long long filter = 0, git = 0;
            std::sscanf(test::read_file(marker).c_str(), "%lld %lld", &filter, &git);
            ::kill(static_cast<pid_t>(filter), SIGKILL);
            const auto deadline = std::chrono::steady_clock::now() + 120s;
            while (!ended(static_cast<pid_t>(git)) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(10ms);
            }
            repo.git({"config", "filter.stall.smudge", "cat"});
        }
        check(seen(file) == before, "the file was written: " + seen(file).bytes.substr(0, 200));
        // What the end left is the program's own, out of the work tree where it can be.
        const std::string left = leftovers(git_dir_of(p.root)) + leftovers(file.parent_path());
        check(!left.empty(), "nothing was left: the program was not ended inside the write");
        check(c.git_dir_elsewhere || leftovers(file.parent_path()).empty(), "left in the work tree: " + left);
        // Where it is in the work tree, no staging of everything takes it, nor does git list it.
        const std::string staged = staged_of_the_program(p.root);
        check(staged.empty(), staged);

        // A later write there removes it once its age says its program is gone.
        for (const fs::path& folder : {git_dir_of(p.root), file.parent_path()}) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                if (leftovers(folder).find(entry.path().string()) == std::string::npos) continue;
                const auto old = fs::file_time_type::clock::now() - file_replace::kStrayAge - 1min;
                fs::last_write_time(entry.path(), old);
            }
        }
        const std::string again = p.run();
        check(again == "", "the write again: " + again);
        check(seen(file).bytes == p.after, "the bytes of the write again: " + seen(file).bytes.substr(0, 200));
        check(mode_of(file) == (before.stamp.error == 0 ? before.stamp.mode & 07777 : 0644), "the mode");
        check(leftovers(git_dir_of(p.root)) + leftovers(file.parent_path()) == "",
              "left after the write again: " + leftovers(git_dir_of(p.root)) + leftovers(file.parent_path()));
        return wrong;
    });
}

// ---- Folders of the user's with the program's names ---------------------------------------

// Dates `folder` and everything in it back past the age at which a private folder left behind is
// removed.
void age_all(const fs::path& folder) {
    const timespec then{::time(nullptr) - 10 * 60, 0};
    const timespec times[2] = {then, then};
    std::vector<fs::path> all{folder};
    for (const auto& entry : fs::recursive_directory_iterator(folder)) all.push_back(entry.path());
    for (const fs::path& p : all) ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Folders a user keeps under the private folders' names, with files of their own, beside the file
// and in the git folder, a long time old: a roll-back and a .gitignore rule keep every one of them
// as it was, with the work tree on a disk of its own (the new content made beside the file) and on
// the git folder's own mount (made in the git folder).
TEST_F(WorktreeWrites, TheUsersFoldersOfTheProgramsNamesAreKept) {
    struct Case {
        const char* name;
        std::function<Prepared(const Repo&)> prepare;
        bool git_dir_elsewhere;
    } cases[] = {
        {"a roll-back, the work tree on a disk of its own", growing, true},
        {"a roll-back of every hunk, the work tree on a disk of its own", growing_all, true},
        {"the .gitignore append, the work tree on a disk of its own",
         [](const Repo& r) { return ignoring(r, many_rules()); }, true},
        {"the .gitignore append to no file yet, the work tree on a disk of its own",
         [](const Repo& r) { return ignoring(r, std::nullopt); }, true},
        {"a roll-back, the work tree on the git folder's mount", growing, false},
        {"the .gitignore append, the work tree on the git folder's mount",
         [](const Repo& r) { return ignoring(r, many_rules()); }, false},
    };
    each_row_in_private_mounts(sandbox, cases, [&](const auto& c, const fs::path& dir) -> std::string {
        std::string wrong;
        if (c.git_dir_elsewhere) {
            if (auto mounted = mount_disk(dir / "disk"); !mounted.empty()) return mounted;
        }
        const Repo repo = repo_at(dir / "disk" / "repo", c.git_dir_elsewhere ? dir / "git" : fs::path());
        const Prepared p = c.prepare(repo);
        const fs::path file = p.root / p.path;
        std::vector<fs::path> users;
        for (const fs::path& at : {file.parent_path(), git_dir_of(p.root)}) {
            for (const char* name : {".velto-write-drafts", "velto-write-up"}) {
                const fs::path folder = at / name;
                test::write_file(folder / "draft.txt", "the user's draft\n");
                test::write_file(folder / "sub" / "notes.md", "the user's notes\n");
                fs::create_directories(folder / "empty");
                age_all(folder);
                users.push_back(folder);
            }
        }
        std::vector<std::string> before;
        for (const fs::path& folder : users) before.push_back(test::folder_text(folder));

        const std::string message = p.run();
        if (!message.empty()) wrong += "the write: " + message + "\n";
        if (test::read_file(file) != p.after) wrong += "the write did not happen\n";
        for (std::size_t i = 0; i < users.size(); ++i) {
            const std::string now = fs::exists(users[i]) ? test::folder_text(users[i]) : "(gone)\n";
            if (now != before[i]) wrong += users[i].string() + " was\n" + before[i] + "and is\n" + now;
        }
        return wrong;
    });
}

// ---- Who may use the file ------------------------------------------------------------------

// Runs an ACL tool; "" when it did its work.
std::string acl_tool(const std::vector<std::string>& argv) {
    const test::ProcessRun run = test::run_process(argv);
    if (run.exit_code == 0) return "";
    return argv[0] + " failed (does the file system of the temporary folder keep ACLs?): " + run.err;
}

// The file's access ACL as getfacl prints it (user::, user:NAME:, group::, mask::, other::), or
// what went wrong.
std::string acl_text(const fs::path& file) {
    const test::ProcessRun run =
        test::run_process({"getfacl", "--omit-header", "--absolute-names", "--no-effective", file.string()});
    if (run.exit_code != 0) return "getfacl failed: " + run.err;
    std::string out;
    for (std::size_t at = 0; at < run.out.size();) {
        const std::size_t end = std::min(run.out.find('\n', at), run.out.size());
        if (end > at) out += run.out.substr(at, end - at) + "\n";
        at = end + 1;
    }
    return out;
}

std::string octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
    return text;
}

// What the entries of `after` grant that those of `before` did not (an entry that is new and
// grants anything, a permission an entry gained), one a line; empty when nothing.
std::string grants_more(const std::string& before, const std::string& after) {
    const auto entries = [](const std::string& text) {
        std::map<std::string, std::string> out;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            const std::string line = text.substr(at, end - at);
            const std::size_t cut = line.rfind(':');
            if (cut != std::string::npos) out[line.substr(0, cut)] = line.substr(cut + 1);
            at = end + 1;
        }
        return out;
    };
    const auto was = entries(before);
    std::string out;
    for (const auto& [entry, perms] : entries(after)) {
        const auto old = was.find(entry);
        for (std::size_t i = 0; i < perms.size(); ++i) {
            if (perms[i] == '-') continue;
            if (old == was.end() || i >= old->second.size() || old->second[i] == '-') {
                out += entry + ":" + perms + " (was " + (old == was.end() ? "absent" : old->second) + ")\n";
                break;
            }
        }
    }
    return out;
}

// A roll-back and the .gitignore append over a file with an ACL, each beside git alone: the new
// file's ACL entries grant nobody more than the old one's (the group bits of a mode with an ACL
// are its mask: handed to a file without one, they would give the owning group the mask), and the
// ACL stays; a default ACL of the folder, which a file made anew there inherits (git's own apply
// does), gives the file nothing it did not have; a file without an ACL keeps git's mode. Each with
// the new content made in the git folder and, with the work tree on a mount of its own (a bind
// mount of the same disk), beside the file. On the temporary folder's own file system, which
// keeps ACLs.
TEST_F(WorktreeWrites, AReplacedFileGrantsNobodyMoreThanBefore) {
    // Gives the file in `folder` its ACL (before the write is asked for); "" when done.
    using Give = std::function<std::string(const fs::path& folder, const fs::path& file)>;
    const auto made_anew = [](const fs::path& file) {
        const std::string bytes = test::read_file(file);
        fs::remove(file);
        test::write_file(file, bytes);
    };
    struct Case {
        const char* name;
        Give give;
        bool acl;                  // the file has one: it is kept
        bool mode_of_git = false;  // and the mode is that of git's own write
    } cases[] = {
        {"a named user's entry",
         [](const fs::path&, const fs::path& file) { return acl_tool({"setfacl", "-m", "u:daemon:rw", file.string()}); },
         true},
        {"a named group's entry",
         [](const fs::path&, const fs::path& file) { return acl_tool({"setfacl", "-m", "g:daemon:rw", file.string()}); },
         true},
        {"the owning group's entry narrower than the mask",
         [](const fs::path&, const fs::path& file) {
             return acl_tool({"setfacl", "-m", "g::r--,u:daemon:r--,m::rwx", file.string()});
         },
         true},
        {"a default ACL on the folder, the file made before it",
         [](const fs::path& folder, const fs::path&) {
             return acl_tool({"setfacl", "-d", "-m", "u:daemon:rwx,g:daemon:rwx", folder.string()});
         },
         false},
        {"a default ACL on the folder, the file made under it",
         [made_anew](const fs::path& folder, const fs::path& file) {
             const std::string set = acl_tool({"setfacl", "-d", "-m", "u:daemon:rw,g::r", folder.string()});
             made_anew(file);
             return set;
         },
         true},
        {"no ACL", [](const fs::path&, const fs::path&) { return std::string(); }, false, true},
    };
    struct Write {
        const char* name;
        bool ignore;  // the .gitignore append; else a roll-back
    } writes[] = {{"a roll-back", false}, {".gitignore append", true}};
    std::string skipped;
    int n = 0;
    for (const auto& c : cases) {
        for (const auto& w : writes) {
            for (bool beside : {false, true}) {
                SCOPED_TRACE(format("{}, {}, the new content made {}", c.name, w.name,
                                    beside ? "beside the file" : "in the git folder"));
                const fs::path dir = sandbox.dir(format("row{}", n++));
                const std::string out = test::in_private_mounts([&]() -> std::string {
                    std::string wrong;
                    const fs::path disk = dir / "disk";
                    fs::create_directories(disk);
                    if (beside && ::mount(disk.c_str(), disk.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                        return "skip: no bind mount: " + system_error_text(errno);
                    }
                    const Repo ours = repo_at(disk / "ours", beside ? dir / "ours.git" : fs::path());
                    const Repo gits = Repo::init(disk / "gits");
                    std::string before, file;
                    for (const Repo* r : {&ours, &gits}) {
                        if (w.ignore) {
                            r->commit_file("t.txt", "t\n", "base");
                            r->write("new.txt", "n\n");
                            r->write(".gitignore", "*.o\n");
                            file = ".gitignore";
                        } else {
                            r->commit_file("f.txt", numbered(), "base");
                            r->write("f.txt", numbered("\n", {{2, "LINE 2"}, {18, "LINE 18"}}));
                            file = "f.txt";
                        }
                        if (auto given = c.give(r->path(), r->path() / file); !given.empty()) return given;
                    }
                    before = acl_text(ours.path() / file);
                    const mode_t mode_before = mode_of(ours.path() / file);
                    fs::path made_in;
                    file_replace_testing::set_hold([&](file_replace_testing::Moment m, const fs::path& path) {
                        if (m == file_replace_testing::Moment::Finished) made_in = path;
                    });
                    std::string message;
                    if (w.ignore) {
                        message = message_of(native_gitignore::ignore_files(ours.path().string(), {"new.txt"}));
                        test::write_file(gits.path() / ".gitignore", "*.o\n/new.txt\n");  // what git's user writes
                    } else {
                        const Ask ask{ours.path(), file, false, 1};
                        auto p = pending_of(ask);
                        if (!p) return "no roll-back: " + p.error();
                        message = message_of(execute(ours.path().string(), *p));
                        const std::string git = gits_own_roll_back(Ask{gits.path(), file, false, 1}, dir / "twin.patch");
                        if (!git.empty()) return "git's own: " + git;
                    }
                    file_replace_testing::set_hold(nullptr);
                    if (!message.empty()) return "the write: " + message;
                    const bool in_git_dir = made_in.string().starts_with(git_dir_of(ours.path()).string() + "/");
                    if (in_git_dir == beside) wrong += "the new content was made at " + made_in.string() + "\n";
                    if (test::read_file(ours.path() / file) != test::read_file(gits.path() / file)) {
                        wrong += "the bytes are not git's\n";
                    }
                    const std::string after = acl_text(ours.path() / file);
                    if (auto more = grants_more(before, after); !more.empty()) {
                        wrong += "grants more than before:\n" + more + "before:\n" + before + "after:\n" + after;
                    } else if (c.acl && after != before) {
                        wrong += "the ACL was\n" + before + "and is\n" + after;
                    }
                    const mode_t mode = mode_of(ours.path() / file);
                    if (mode != mode_before) wrong += format("mode {}, before {}\n", octal(mode), octal(mode_before));
                    if (c.mode_of_git && mode != mode_of(gits.path() / file)) {
                        wrong += format("mode {}, git's {}\n", octal(mode), octal(mode_of(gits.path() / file)));
                    }
                    return wrong;
                });
                if (out.starts_with("skip: ")) {
                    skipped += out + "\n";
                    continue;
                }
                EXPECT_EQ(out, "");
            }
        }
    }
    // Only the rows that need a mount of their own can be left out, and never silently.
    if (!skipped.empty()) GTEST_SKIP() << "rows not run:\n" << skipped;
}

}  // namespace
}  // namespace velto::native_hunk_rollback

/*
 * These tests check hunk rollback in layers, from pure text to real git repositories. The first
 * group feeds diff text to safe_file_header and one_hunk, which decide whether one hunk can stand
 * alone and cut out its patch. The middle group covers TempPatch, the file that carries such a
 * patch to git and is deleted when its owner goes. The last group commits edits, alters the
 * working tree, and compares what inspect_hunks reports for each hunk with the expected state.
 * Repositories and temporary patches live under the sandbox, and several tests confirm that no
 * patch file is left there.
 */
#include "worktree/hunk_rollback.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "git/runner.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "util/format.h"
#include "worktree/history_diff_loaders.h"
#include "worktree/worktree_fixture.h"

namespace velto::native_hunk_rollback {
namespace {

namespace fs = std::filesystem;
using test::hunk_files;
using test::numbered;
using test::Repo;

// Stops just before the first hunk line, so a case makes a complete one-file diff by appending
// hunks to it.
constexpr const char* kHeader =
    "diff --git a/f.txt b/f.txt\n"
    "index 1111111..2222222 100644\n"
    "--- a/f.txt\n"
    "+++ b/f.txt\n";

// A header passes only if both names carry their a/ and b/ prefixes, inside the quotes when git
// has quoted the name. An octal escape must fit one byte, so \344 is accepted while \400, which is
// 256, is refused. A mode, rename or copy line refuses the header even when only the second line
// of its usual pair is present, and the submodule mode 160000 is still recognised before a CRLF
// ending.
TEST(SafeFileHeader, AcceptsOnlyPlainEditsOfOneTextFile) {
    struct Case {
        const char* name;
        std::vector<std::string_view> lines;
        bool expected;
    } cases[] = {
        {"plain edit", {"diff --git a/f b/f\n", "index 1..2 100644\n", "--- a/f\n", "+++ b/f\n"}, true},
        {"executable file", {"diff --git a/f b/f\n", "index 1..2 100755\n", "--- a/f\n", "+++ b/f\n"}, true},
        {"no line endings", {"--- a/f", "+++ b/f"}, true},
        {"empty list", {}, false},
        {"old side missing", {"--- /dev/null\n", "+++ b/f\n"}, false},
        {"new side missing", {"--- a/f\n", "+++ /dev/null\n"}, false},
        {"quoted path", {"--- \"a/\\344\\270\\255.txt\"\n", "+++ \"b/\\344\\270\\255.txt\"\n"}, true},
        {"quoted name with a space, then git's tab", {"--- \"a/a b\\tc\"\t\n", "+++ \"b/a b\\tc\"\t\n"}, true},
        {"quoted name with every escape", {"--- \"a/\\a\\b\\f\\n\\r\\t\\v\\\"\\\\\"\n", "+++ b/x\n"}, true},
        {"quoted name without its prefix", {"--- \"f\\tg\"\n", "+++ \"b/f\\tg\"\n"}, false},
        {"quoted name not closed", {"--- \"a/f\\tg\n", "+++ \"b/f\\tg\"\n"}, false},
        {"unknown escape", {"--- \"a/f\\qg\"\n", "+++ \"b/f\\qg\"\n"}, false},
        {"octal escape out of range", {"--- \"a/\\400\"\n", "+++ \"b/\\400\"\n"}, false},
        {"text after the closing quote", {"--- \"a/f\\tg\" x\n", "+++ \"b/f\\tg\"\n"}, false},
        {"no prefixes", {"--- f\n", "+++ f\n"}, false},
        {"mnemonic prefixes", {"--- i/f\n", "+++ w/f\n"}, false},
        {"new file", {"new file mode 100644\n", "--- a/f\n", "+++ b/f\n"}, false},
        {"deleted file", {"deleted file mode 100644\n", "--- a/f\n", "+++ b/f\n"}, false},
        {"mode change", {"old mode 100644\n", "new mode 100755\n", "--- a/f\n", "+++ b/f\n"}, false},
        {"new mode alone", {"new mode 100755\n", "--- a/f\n", "+++ b/f\n"}, false},
        {"rename", {"rename from a\n", "rename to b\n", "--- a/a\n", "+++ b/b\n"}, false},
        {"rename target alone", {"rename to b\n", "--- a/a\n", "+++ b/b\n"}, false},
        {"copy", {"copy from a\n", "copy to b\n", "--- a/a\n", "+++ b/b\n"}, false},
        {"copy target alone", {"copy to b\n", "--- a/a\n", "+++ b/b\n"}, false},
        {"binary patch", {"--- a/f\n", "+++ b/f\n", "GIT binary patch\n"}, false},
        {"binary note", {"--- a/f\n", "+++ b/f\n", "Binary files a/f and b/f differ\n"}, false},
        {"submodule pointer", {"diff --git a/s b/s\n", "index 1234567..89abcde 160000\n", "--- a/s\n", "+++ b/s\n"},
         false},
        {"submodule pointer with CRLF", {"index 1234567..89abcde 160000\r\n", "--- a/s\n", "+++ b/s\n"}, false},
        {"submodule shown as its log", {"Submodule s 1234567..89abcde:\n", "--- a/s/f\n", "+++ b/s/f\n"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(safe_file_header(c.lines), c.expected);
    }
}

// Several cases fail more than one check, and the message shows which check wins. Two files with
// index 9 report the file problem, not the missing hunk. A binary diff has no hunks, so index 0 is
// already past its end, yet the user is told about the binary file. Reordering the checks in
// one_hunk would change these messages.
TEST(OneHunk, RefusesWithTheFirstFailingCheck) {
    // Holds hunks 0 and 1, so index 2 in the table is the first one past the end.
    const std::string two_hunks = std::string(kHeader) + "@@ -1,3 +1,3 @@\n line 1\n-line 2\n+LINE 2\n line 3\n" +
                                  "@@ -17,3 +17,3 @@\n line 17\n-line 18\n+LINE 18\n line 19\n";
    struct Case {
        const char* name;
        std::string diff;
        std::size_t index;
        const char* message;
    } cases[] = {
        {"two files", two_hunks + "diff --git a/g b/g\n--- a/g\n+++ b/g\n@@ -1 +1 @@\n-a\n+b\n", 0,
         "只能回滚单个普通文本文件的区块。"},
        {"two files win over a missing hunk", two_hunks + "diff --git a/g b/g\n", 9, "只能回滚单个普通文本文件的区块。"},
        {"a message text instead of a diff", "该提交没有可显示的文本差异（可能是空提交或二进制变更）。", 0,
         "只能回滚单个普通文本文件的区块。"},
        {"hunk past the end", two_hunks, 2, "所选区块已不存在，请重新选择。"},
        {"a binary file, which has no hunk", "diff --git a/f b/f\nindex 1..2 100644\nBinary files a/f and b/f differ\n", 0,
         "此文件是二进制文件，没有可回滚的文本区块。"},
        {"a binary patch", "diff --git a/f b/f\nindex 1..2 100644\nGIT binary patch\nliteral 3\nKcmZQzWMTp\n", 0,
         "此文件是二进制文件，没有可回滚的文本区块。"},
        {"new file", "diff --git a/n b/n\nnew file mode 100644\n--- /dev/null\n+++ b/n\n@@ -0,0 +1 @@\n+x\n", 0,
         "此区块涉及新增、删除、重命名、权限或二进制变更，暂不支持单独回滚。"},
        {"rename", "diff --git a/a b/b\nsimilarity index 90%\nrename from a\nrename to b\n--- a/a\n+++ b/b\n"
                   "@@ -1 +1 @@\n-x\n+y\n",
         0, "此区块涉及新增、删除、重命名、权限或二进制变更，暂不支持单独回滚。"},
        {"only context lines", std::string(kHeader) + "@@ -1,2 +1,2 @@\n line 1\n line 2\n", 0,
         "此区块没有可回滚的文本修改。"},
        {"a quoted name that does not read", "diff --git \"a/f\\tg\" \"b/f\\tg\"\n--- \"a/f\\qg\"\n+++ \"b/f\\tg\"\n"
                                             "@@ -1 +1 @@\n-x\n+y\n",
         0, "差异中的文件名无法识别，暂不支持单独回滚此文件的区块。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hunk = one_hunk(c.diff, c.index);
        // A failed ASSERT leaves the whole test, which keeps error() from being read on a
        // successful result but also skips the remaining cases.
        ASSERT_FALSE(hunk);
        EXPECT_EQ(hunk.error(), c.message);
    }
}

// The patch must match the working tree exactly, so carriage returns, the trailing space and the
// missing final newline all have to survive the cut. Only the label, which is separate from the
// patch, is trimmed.
TEST(OneHunk, KeepsTheHeaderAndOnlyTheChosenHunkByteForByte) {
    const std::string header =
        "diff --git a/f.txt b/f.txt\r\nindex 1111111..2222222 100644\r\n--- a/f.txt\r\n+++ b/f.txt\r\n";
    const std::string first = "@@ -1,3 +1,3 @@\r\n line 1\r\n-line 2\r\n+LINE 2\r\n line 3\r\n";
    // The space and carriage return after ctx are absent from the expected label but present in
    // the expected patch. The last line has no newline, so a rebuild that joined lines and added
    // one would fail here.
    const std::string second = "@@ -17,3 +17,3 @@ ctx \r\n line 17\r\n-line 18\r\n+LINE 18\r\n\\ No newline at end of file";
    auto hunk = one_hunk(header + first + second, 1);
    ASSERT_TRUE(hunk) << hunk.error();
    EXPECT_EQ(hunk->label, "@@ -17,3 +17,3 @@ ctx");
    EXPECT_EQ(hunk->patch, header + second);
    // Choosing the first hunk shows that the cut ends where the next hunk begins, not at the end
    // of the text.
    auto one = one_hunk(header + first + second, 0);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->patch, header + first);
}

class TempPatchTest : public test::SandboxTest {};

TEST_F(TempPatchTest, WritesAPrivateFileAndRemovesItWhenDropped) {
    // Declared outside the block so that the path can still be tested after the patch object has
    // been destroyed.
    fs::path file;
    {
        auto patch = TempPatch::create("patch \r\n bytes");
        ASSERT_TRUE(patch) << patch.error();
        file = patch->path();
        EXPECT_EQ(file.parent_path(), sandbox.tmp());
        EXPECT_TRUE(file.filename().string().starts_with(format("velto-hunk-{}-", static_cast<long long>(::getpid()))));
        EXPECT_EQ(file.extension(), ".patch");
        EXPECT_EQ(test::read_file(file), "patch \r\n bytes");
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The mask drops the file type bits, leaving read and write for the owner and nothing for
        // group or others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Ownership of the file passes to moved, so moving must not delete it. Both objects end
        // with this block, after which the file has to be gone.
        TempPatch moved = std::move(*patch);
        EXPECT_TRUE(fs::exists(moved.path()));
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(hunk_files(sandbox.tmp()).empty());
}

// A file name is made of the process id, the given time value and a counter. Fixing the time value
// lets the test predict the next names and occupy them beforehand.
TEST_F(TempPatchTest, TriesTheNextNameOnCollisionAndGivesUpAfterEight) {
    const fs::path folder = sandbox.dir("patches");
    const std::uint64_t nanos = 42;
    // Occupies count consecutive names starting at counter value from.
    auto block = [&](std::uint64_t from, int count) {
        for (int k = 0; k < count; ++k) {
            test::write_file(folder / format("velto-hunk-{}-{}-{}.patch", static_cast<long long>(::getpid()), nanos,
                                             from + static_cast<std::uint64_t>(k)),
                             "left by another process");
        }
    };
    // Read at run time because the counter is shared with other patches made in this process, so
    // its value here depends on which tests ran before.
    std::uint64_t next = NEXT_PATCH.load();
    // Takes next to next + 7, which is every name that one call will try.
    block(next, 8);
    auto refused = TempPatch::create_at(folder, nanos, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "无法创建唯一的临时补丁文件。");
    // Failed attempts use up counter values too, so the following call starts at next + 8.
    EXPECT_EQ(NEXT_PATCH.load(), next + 8);

    // Takes next + 8 to next + 14, leaving the eighth and last attempt, next + 15, to succeed.
    block(next + 8, 7);
    auto patch = TempPatch::create_at(folder, nanos, "mine");
    ASSERT_TRUE(patch) << patch.error();
    EXPECT_EQ(patch->path().filename().string(),
              format("velto-hunk-{}-{}-{}.patch", static_cast<long long>(::getpid()), nanos, next + 15));
    EXPECT_EQ(test::read_file(patch->path()), "mine");
    // A name already in use must be skipped, never overwritten, so the neighbouring file still has
    // its old content.
    EXPECT_EQ(test::read_file(folder / format("velto-hunk-{}-{}-{}.patch", static_cast<long long>(::getpid()), nanos,
                                              next + 14)),
              "left by another process");
}

TEST_F(TempPatchTest, MissingTemporaryFolderIsAMessage) {
    sandbox.set_env("TMPDIR", (sandbox.root() / "missing").string());
    auto patch = TempPatch::create("x");
    ASSERT_FALSE(patch);
    // Only the fixed beginning is compared, as the text after it may give the cause of the
    // failure.
    EXPECT_TRUE(patch.error().starts_with("无法创建临时补丁：")) << patch.error();
    auto inside = TempPatch::create_at(sandbox.root() / "missing", 1, "x");
    ASSERT_FALSE(inside);
    EXPECT_TRUE(inside.error().starts_with("无法创建临时补丁：")) << inside.error();
}

// ---- States against real working trees -----------------------------------------------------

class InspectHunks : public test::SandboxTest {
protected:
    // A commit that changed line 2 and line 18 of f.txt: two hunks.
    void SetUp() override {
        repo.commit_file("f.txt", numbered(eol), "base");
        commit = repo.commit_file("f.txt", numbered(eol, {{2, "LINE 2"}, {18, "LINE 18"}}), "edit");
    }
    // The diff is read from the same commit on each call, so differences between results come from
    // the working tree or the environment. It also checks that inspect_hunks left no patch file
    // behind.
    std::vector<HunkState> states() {
        auto diff = native_history::commit_diff(repo.path(), commit, std::string("f.txt"));
        EXPECT_TRUE(diff) << diff.error();
        auto out = inspect_hunks(repo.path(), diff ? *diff : "");
        EXPECT_TRUE(hunk_files(sandbox.tmp()).empty());
        return out;
    }
    std::string eol = "\n";
    // The initialiser can use sandbox because base class members are constructed before those of
    // this class.
    Repo repo = Repo::init(sandbox.dir("repo"));
    std::string commit;
};

TEST_F(InspectHunks, EachStateComesFromTheWorkingTree) {
    using enum HunkState;
    struct Case {
        const char* name;
        std::string content;
        std::vector<HunkState> expected;
    } cases[] = {
        {"working tree as committed", numbered("\n", {{2, "LINE 2"}, {18, "LINE 18"}}), {Available, Available}},
        {"first hunk undone by hand", numbered("\n", {{18, "LINE 18"}}), {RolledBack, Available}},
        {"both hunks undone", numbered("\n"), {RolledBack, RolledBack}},
        {"second hunk edited again", numbered("\n", {{2, "LINE 2"}, {18, "line eighteen"}}), {Available, Mismatch}},
        {"file emptied", "", {Mismatch, Mismatch}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        repo.write("f.txt", c.content);
        EXPECT_EQ(states(), c.expected);
    }
    // Checking never changes the file.
    EXPECT_EQ(repo.read("f.txt"), "");
}

// Many hunks with a few of them changed again in the working tree: the states found by halving
// runs of hunks are those of checking every hunk on its own.
TEST_F(InspectHunks, ManyHunksGiveTheStatesOfCheckingEachOnItsOwn) {
    using enum HunkState;
    // The cases below name block 12 as the last one, so changing this count means changing them
    // too. An odd count also makes halving produce runs of unequal length.
    const int blocks = 13;
    // Ten lines a block and the fifth of each edited by the commit: every block is its own hunk.
    auto text = [&](bool edited, std::map<int, std::string> again = {}) {
        std::string out;
        for (int b = 0; b < blocks; ++b) {
            for (int l = 0; l < 10; ++l) {
                // An entry in again wins over the committed edit and must bring its own newline,
                // or it would run into the next line. Nine unchanged lines lie between
                // neighbouring edits, more than the six that two hunks with git's usual three
                // context lines would need.
                if (l == 4 && again.count(b)) out += again[b];
                else if (l == 4 && edited) out += format("changed {}\n", b);
                else out += format("block {} line {}\n", b, l);
            }
        }
        return out;
    };
    Repo many = Repo::init(sandbox.dir("many"));
    many.commit_file("m.txt", text(false), "base");
    std::string id = many.commit_file("m.txt", text(true), "edit");
    auto diff = native_history::commit_diff(many.path(), id, std::string("m.txt"));
    ASSERT_TRUE(diff) << diff.error();

    // The reference: each hunk's own patch, reverse check first, then the forward check.
    auto one_by_one = [&] {
        std::vector<HunkState> out;
        for (int i = 0; i < blocks; ++i) {
            auto hunk = one_hunk(*diff, static_cast<std::size_t>(i));
            if (!hunk) {
                // A failure still adds an entry, so position i in the result always belongs to
                // hunk i.
                out.push_back(Mismatch);
                continue;
            }
            // Must outlive both checks below, because git reads the file by its path and the
            // destructor deletes it.
            auto patch = TempPatch::create(hunk->patch);
            if (!patch) {
                out.push_back(Mismatch);
                continue;
            }
            auto check = [&](bool reverse) {
                // With --check git only reports whether the patch would apply, so the reference
                // leaves the working tree as it found it.
                Args args = {"apply", "--check", "--whitespace=nowarn", patch->path().string()};
                // Position 2 is just after --check, which keeps the option ahead of the file path.
                if (reverse) args.insert(args.begin() + 2, "--reverse");
                return git_owned(many.path(), args).has_value();
            };
            // If the reverse patch applies, the change is present and can be undone. The forward
            // check runs only when that fails, and success there means the old text is already
            // back.
            out.push_back(check(true) ? Available : check(false) ? RolledBack : Mismatch);
        }
        return out;
    };
    struct Case {
        const char* name;
        std::map<int, std::string> again;
    } cases[] = {
        {"as committed", {}},
        {"first hunk edited again", {{0, "first again\n"}}},
        {"middle hunk edited again", {{6, "middle again\n"}}},
        {"last hunk edited again", {{12, "last again\n"}}},
        {"several, one undone by hand", {{1, "one\n"}, {2, "block 2 line 4\n"}, {7, "seven\n"}, {11, "eleven\n"}}},
        {"every hunk undone by hand", [&] {
             std::map<int, std::string> all;
             for (int b = 0; b < blocks; ++b) all[b] = format("block {} line 4\n", b);
             return all;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        many.write("m.txt", text(true, c.again));
        // Computed after the write, so that both methods look at the same working tree.
        auto expected = one_by_one();
        EXPECT_EQ(inspect_hunks(many.path(), *diff), expected);
        EXPECT_TRUE(hunk_files(sandbox.tmp()).empty());
    }
}

TEST_F(InspectHunks, UnsuitableFilesAndBrokenPatchFoldersGiveMismatch) {
    using enum HunkState;
    std::string added = repo.commit_file("new.txt", "one\ntwo\n", "add");
    auto diff = native_history::commit_diff(repo.path(), added, std::string("new.txt"));
    ASSERT_TRUE(diff) << diff.error();
    // A hunk from an added file cannot be rolled back, but it still gets its own entry in the
    // list.
    EXPECT_EQ(inspect_hunks(repo.path(), *diff), std::vector<HunkState>{Mismatch});

    // Set only after the first check, so that the Mismatch above comes from the added file and not
    // from a missing patch folder.
    sandbox.set_env("TMPDIR", (sandbox.root() / "missing").string());
    EXPECT_EQ(states(), (std::vector<HunkState>{Mismatch, Mismatch}));
    // Text without hunks gives an empty list rather than an error, even for a folder that is not a
    // repository.
    EXPECT_EQ(inspect_hunks(sandbox.dir("not-a-repo"), "no hunks here"), std::vector<HunkState>{});
}

TEST_F(InspectHunks, CrlfFileKeepsItsLineEndsInEveryPatch) {
    using enum HunkState;
    // Turns off git's line ending conversion, and has to be in place before the CRLF content is
    // committed so that the carriage returns reach the diff.
    repo.write(".gitattributes", "* -text\n");
    eol = "\r\n";
    // Commits a new base and edit over the LF ones and points commit at the new edit, which
    // states() then reads.
    SetUp();
    EXPECT_EQ(states(), (std::vector<HunkState>{Available, Available}));
    repo.write("f.txt", numbered("\r\n", {{2, "LINE 2"}}));
    EXPECT_EQ(states(), (std::vector<HunkState>{Available, RolledBack}));
}

}  // namespace
}  // namespace velto::native_hunk_rollback

/*
 * Checks how git's change lists and diffs turn into what a history view shows, first with two
 * parsers fed literal git output, then with the loaders run on real repositories built in a
 * sandbox. A loader takes the repository root, what to show and a token that must come back with
 * the result, so a caller can match an answer to its request. Diffs also carry a key naming what
 * they show, and hunk states when one file of a commit is asked for. The later tests change git's
 * global configuration and expect the same shape of text, because roll-back patches are cut from
 * that text.
 */
#include "worktree/history_diff_loaders.h"

#include <gtest/gtest.h>

#include "git/snapshot.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "worktree/diff_view.h"

namespace velto::native_history {
namespace {

namespace fs = std::filesystem;
using native_hunk_rollback::HunkState;
using test::Repo;
using namespace std::string_literals;

// Sets only the three fields that a name-status record can supply; the counts and the binary flag
// keep their defaults, as they come from numstat.
CommitFile file(std::string path, std::string status, std::optional<std::string> old_path = std::nullopt) {
    CommitFile f;
    f.path = std::move(path);
    f.status = std::move(status);
    f.old_path = std::move(old_path);
    return f;
}

// The old path comes last here so that it can be left out, while the aggregate below takes it
// second. Swapping the two there would put a rename's old name in the place of its new one.
NumstatRecord counts(std::string path, std::optional<std::uint32_t> add, std::optional<std::uint32_t> del,
                     std::optional<std::string> old_path = std::nullopt) {
    return NumstatRecord{std::move(path), std::move(old_path), add, del};
}

// With -z, git ends the status and each path with a NUL, so a plain change takes two pieces and a
// rename or copy takes three. "R100\0a.txt\0b.txt\0" therefore becomes path b.txt with old path
// a.txt, and the parser has to advance by three pieces to read the following "M\0c\0" correctly.
// The tabbed rows cover a status and its paths sharing one piece.
TEST(NameStatus, ReadsGitsNulRecordsAndTabbedStatusFields) {
    struct Case {
        const char* name;
        // The rows need the s suffix: as plain C strings they would end at their first NUL, and
        // the parser would see only "M" of the first row.
        std::string output;
        std::vector<CommitFile> expected;
    } cases[] = {
        {"plain records", "M\0a.txt\0A\0目录/新 文件.txt\0D\0gone\0"s,
         {file("a.txt", "M"), file("目录/新 文件.txt", "A"), file("gone", "D")}},
        {"rename takes old and new path", "R100\0a.txt\0b.txt\0M\0c\0"s,
         {file("b.txt", "R100", "a.txt"), file("c", "M")}},
        {"copy with its score", "C075\0src.c\0dst.c\0"s, {file("dst.c", "C075", "src.c")}},
        {"rename cut short reuses the path", "R100\0a.txt\0"s, {file("a.txt", "R100", "a.txt")}},
        {"status without a path ends the parse", "M\0a\0T\0"s, {file("a", "M")}},
        {"status is trimmed", " M \0a\0"s, {file("a", "M")}},
        {"empty pieces are dropped", "\0\0M\0a\0\0"s, {file("a", "M")}},
        {"tabbed rename in one field", "R090\told\tnew\0M\0x\0"s, {file("new", "R090", "old"), file("x", "M")}},
        {"tabbed rename with the new path after it", "R090\told\0new\0"s, {file("new", "R090", "old")}},
        {"tabbed plain record keeps a tab in its path", "M\tpath\twith tab\0"s, {file("path\twith tab", "M")}},
        {"path holding a tab in git's form", "M\0a\tb\0"s, {file("a\tb", "M")}},
        {"nothing", ""s, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_name_status(c.output), c.expected);
    }
}

// An empty third field is how git's -z form announces a rename: the old and the new path follow as
// pieces of their own. "3\t1\t\0a.txt\0b.txt\0" is thus one record, and reading it as three would
// shift whatever comes after it. A count that is "-" or does not fit 32 bits becomes no count
// instead of zero: 4294967296 is one past the largest value and is dropped, while 4294967295 is
// kept.
TEST(Numstat, ReadsCountsRenamesAndBinaryFiles) {
    struct Case {
        const char* name;
        // Some rows split the literal after a NUL, as in "\0" "1\t2". Joined, the digit would
        // become part of the octal escape, and "\01" is a single byte of value 1.
        std::string output;
        std::vector<NumstatRecord> expected;
    } cases[] = {
        {"counts and path", "3\t1\ta.txt\0"s, {counts("a.txt", 3, 1)}},
        {"binary file has no counts", "-\t-\tpic.png\0"s, {counts("pic.png", std::nullopt, std::nullopt)}},
        {"rename in git's -z form", "3\t1\t\0a.txt\0b.txt\0" "0\t2\tc\0"s,
         {counts("b.txt", 3, 1, "a.txt"), counts("c", 0, 2)}},
        {"rename cut short", "3\t1\t\0a.txt\0"s, {counts("a.txt", 3, 1, "a.txt")}},
        {"rename without any path", "3\t1\t\0"s, {counts("", 3, 1)}},
        {"too few parts are skipped", "junk\0" "1\t2\0" "4\t5\tx\0"s, {counts("x", 4, 5)}},
        {"count too large for 32 bits", "4294967296\t4294967295\tx\0"s, {counts("x", std::nullopt, 4294967295u)}},
        {"path holding a tab", "1\t2\ta\tb\0"s, {counts("a\tb", 1, 2)}},
        {"empty pieces are dropped", "\0\0" "1\t1\tz\0"s, {counts("z", 1, 1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_numstat(c.output), c.expected);
    }
}

// The score after the letter does not matter, so "C075" is labelled as a copy. T, an unknown
// letter and an empty status all fall back to the label for a modification, which means that the
// function must cope with a status that has no first letter.
TEST(CommitFileLabel, FollowsTheFirstLetterOfTheStatus) {
    struct Case {
        const char* status;
        const char* label;
    } cases[] = {{"A", "新增"}, {"C075", "复制"}, {"D", "删除"}, {"R100", "重命名"}, {"U", "冲突"},
                 {"M", "修改"}, {"T", "修改"},    {"X", "修改"},    {"", "修改"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(file("p", c.status).status_label(), c.label);
    }
}

// ---- Real repositories -----------------------------------------------------------------------

class Loaders : public test::SandboxTest {
protected:
    // Runs after each test of the fixture, so every loader test also proves that the patch files
    // made while inspecting hunks are gone from the temporary directory.
    void TearDown() override {
        for (const auto& entry : fs::directory_iterator(sandbox.tmp())) {
            EXPECT_FALSE(entry.path().filename().string().starts_with("velto-hunk-")) << entry.path();
        }
    }
    // The load_ functions take the root as a string, whereas commit_files and commit_diff take the
    // path itself.
    std::string root() const { return repo.path().string(); }
    // Built together with the fixture, before the test body runs, and gtest makes a new fixture
    // for each test. No test sees another one's commits.
    Repo repo = Repo::init(sandbox.dir("repo"));
};

// A first commit has no parent to compare with, so its files must be listed as additions against
// nothing. The tokens 7, 8 and 9 differ so that a result carrying another request's token would be
// noticed.
TEST_F(Loaders, RootCommitListsEveryFileAsAddedWithCounts) {
    repo.write("a.txt", "one\ntwo\n");
    repo.write("b.txt", "x\n");
    std::string id = repo.commit("root");
    auto detail = load_commit_detail(root(), id, 7);
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ(detail->commit, id);
    EXPECT_EQ(detail->token, 7u);
    ASSERT_EQ(detail->files.size(), 2u);
    EXPECT_EQ(detail->files[0].path, "a.txt");
    EXPECT_EQ(detail->files[0].status_label(), "新增");
    // "one\ntwo\n" has two lines, hence two additions. The zero deletions are a real count, unlike
    // the missing counts of a binary file.
    EXPECT_EQ(detail->files[0].additions, 2u);
    EXPECT_EQ(detail->files[0].deletions, 0u);
    EXPECT_FALSE(detail->files[0].binary);
    EXPECT_EQ(detail->files[1].path, "b.txt");

    auto diff = load_commit_diff(root(), id, std::nullopt, 8);
    ASSERT_TRUE(diff) << diff.error();
    // "*" stands in the key where a single file's path would be, which keeps the whole commit's
    // diff apart from that of one file.
    EXPECT_EQ(diff->key, "commit:" + id + ":*");
    EXPECT_NE(diff->text.find("new file mode 100644"), std::string::npos);
    EXPECT_NE(diff->text.find("+++ b/b.txt"), std::string::npos);
    // The text does contain hunks, but states are worked out only when one path is asked for.
    EXPECT_TRUE(diff->hunks.empty());
    EXPECT_EQ(diff->token, 8u);

    // An added file is never offered for roll-back.
    auto one = load_commit_diff(root(), id, std::string("a.txt"), 9);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->key, "commit:" + id + ":a.txt");
    EXPECT_EQ(one->hunks, std::vector<HunkState>{HunkState::Mismatch});
}

// By the time of the merge, main.txt is already in the first parent, the tip of main. Against that
// parent only side.txt is new; a comparison with the second parent would show main.txt instead.
TEST_F(Loaders, MergeIsShownAgainstItsFirstParent) {
    repo.commit_file("base.txt", "base\n", "base");
    repo.branch("side");
    repo.commit_file("main.txt", "main\n", "on main");
    repo.checkout("side");
    repo.commit_file("side.txt", "side\n", "on side");
    repo.checkout("main");
    std::string merge = repo.merge("side", "merge side");

    auto files = commit_files(repo.path(), merge);
    ASSERT_TRUE(files) << files.error();
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ((*files)[0].path, "side.txt");
    auto diff = commit_diff(repo.path(), merge, std::nullopt);
    ASSERT_TRUE(diff) << diff.error();
    EXPECT_NE(diff->find("side.txt"), std::string::npos);
    EXPECT_EQ(diff->find("main.txt"), std::string::npos);
}

// An empty diff is replaced by a note for the reader, both for the whole commit and for one path
// in it. The note holds no hunk, so the states stay empty even with a path given.
TEST_F(Loaders, EmptyCommitShowsItsNoteAndNoFiles) {
    repo.commit_file("a.txt", "a\n", "first");
    std::string empty = repo.commit_empty("nothing");
    for (auto path : {std::optional<std::string>(), std::optional<std::string>("a.txt")}) {
        auto diff = load_commit_diff(root(), empty, path, 1);
        ASSERT_TRUE(diff) << diff.error();
        EXPECT_EQ(diff->text, "该提交没有可显示的文本差异（可能是空提交或二进制变更）。");
        EXPECT_TRUE(diff->hunks.empty());
    }
    auto detail = load_commit_detail(root(), empty, 1);
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_TRUE(detail->files.empty());
}

// The status and the counts come from two separate git listings that have to be joined per file. A
// rename has an extra path in both, and a binary file has no numbers, so a slip in either would
// give a file its neighbour's counts.
TEST_F(Loaders, RenameAndBinaryChangeKeepTheirRecordsAligned) {
    repo.write("a.txt", "1\n2\n3\n4\n5\n6\n7\n8\n");
    // The length is passed explicitly because the content starts with a NUL, which would otherwise
    // make the string empty. That NUL is also what makes git treat the file as binary.
    repo.write("pic.bin", std::string("\0\1\2", 3));
    repo.commit("base");
    repo.git({"mv", "a.txt", "b.txt"});
    repo.write("b.txt", "1\n2\n3\n4\n5\n6\n7\nEIGHT\nnine\n");
    repo.write("pic.bin", std::string("\0\3\4\5", 4));
    std::string id = repo.commit("move and change");

    auto files = commit_files(repo.path(), id);
    ASSERT_TRUE(files) << files.error();
    ASSERT_EQ(files->size(), 2u);
    const CommitFile* moved = nullptr;
    const CommitFile* binary = nullptr;
    // The conditional yields one of the two pointers as an assignable variable. Whatever is not
    // b.txt lands in `binary`, so its path is checked separately below.
    for (const auto& f : *files) (f.path == "b.txt" ? moved : binary) = &f;
    ASSERT_TRUE(moved && binary);
    // Only the letter is compared, since the score behind it depends on how similar git finds the
    // two contents.
    EXPECT_TRUE(moved->status.starts_with("R")) << moved->status;
    EXPECT_EQ(moved->old_path, "a.txt");
    EXPECT_EQ(moved->status_label(), "重命名");
    EXPECT_EQ(moved->additions, 2u);
    EXPECT_EQ(moved->deletions, 1u);
    EXPECT_FALSE(moved->binary);
    EXPECT_EQ(binary->path, "pic.bin");
    EXPECT_EQ(binary->status, "M");
    EXPECT_TRUE(binary->binary);
    // No count at all, so that a binary change is not mistaken for one of zero lines.
    EXPECT_EQ(binary->additions, std::nullopt);

    auto diff = load_commit_diff(root(), id, std::string("pic.bin"), 1);
    ASSERT_TRUE(diff) << diff.error();
    EXPECT_NE(diff->text.find("Binary files a/pic.bin and b/pic.bin differ"), std::string::npos) << diff->text;
    EXPECT_TRUE(diff->hunks.empty());
}

// The index holds TWO and the working tree adds a third line on top. The staged side compares HEAD
// with the index and the unstaged side compares the index with the working tree, so each must show
// its own edit. For the row "*.txt", f.txt does have an unstaged change: if git expanded the
// pattern, the result would be that diff and not the note.
TEST_F(Loaders, GroupDiffsOfOneFileAndTheirEmptyTexts) {
    repo.commit_file("f.txt", "one\ntwo\n", "base");
    repo.commit_file("same.txt", "same\n", "other");
    repo.write("f.txt", "one\nTWO\n");
    repo.git({"add", "f.txt"});
    repo.write("f.txt", "one\nTWO\nthree\n");
    struct Case {
        const char* name;
        std::string path;
        bool staged;
        std::string key;
        std::string contains;
    } cases[] = {
        {"staged side", "f.txt", true, "staged:f.txt", "+TWO\n"},
        {"unstaged side", "f.txt", false, "unstaged:f.txt", "+three\n"},
        {"unchanged file, unstaged", "same.txt", false, "unstaged:same.txt", "该文件没有未暂存的差异。"},
        {"unchanged file, staged", "same.txt", true, "staged:same.txt", "该文件没有已暂存的差异。"},
        {"path glob is taken literally", "*.txt", false, "unstaged:*.txt", "该文件没有未暂存的差异。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto diff = load_group_diff(root(), c.path, c.staged, 42);
        ASSERT_TRUE(diff) << diff.error();
        EXPECT_EQ(diff->key, c.key);
        EXPECT_NE(diff->text.find(c.contains), std::string::npos) << diff->text;
        // A group diff comes back without states even where its text has hunks; the states belong
        // to diffs of a commit's file.
        EXPECT_TRUE(diff->hunks.empty());
        EXPECT_EQ(diff->token, 42u);
    }
    auto staged = load_group_diff(root(), "f.txt", true, 1);
    ASSERT_TRUE(staged);
    // The third line exists only in the working tree, so finding it here would mean that the
    // staged side had read the file on disk.
    EXPECT_EQ(staged->text.find("three"), std::string::npos);
}

// Git's diff says nothing about untracked files, so the loader writes the text itself in git's
// form. Two lines in the new file give the header "@@ -0,0 +1,2 @@". An ignored or missing file is
// not listed as untracked and gets the ordinary note about no unstaged differences.
TEST_F(Loaders, UntrackedFileGetsItsSyntheticNewFileDiff) {
    repo.commit_file("kept.txt", "kept\n", "base");
    repo.write("目录/新.txt", "甲\n乙\n");
    repo.write("ignored.log", "x\n");
    repo.write(".gitignore", "*.log\n");
    // Another repository inside, which git lists as the one untracked entry "inner/".
    test::Repo::init(repo.path() / "inner").commit_file("x.txt", "x\n", "inner");
    struct Case {
        const char* name;
        std::string path;
        std::string expected;
    } cases[] = {
        {"untracked file", "目录/新.txt",
         "diff --git a/目录/新.txt b/目录/新.txt\nnew file mode 100644\n--- /dev/null\n+++ b/目录/新.txt\n"
         "@@ -0,0 +1,2 @@\n+甲\n+乙\n"},
        {"nested repository", "inner/", "未跟踪文件夹 inner/ 是一个嵌套的 Git 仓库：它的文件由它自己的仓库管理，这里不显示内容。"},
        {"ignored file is not listed", "ignored.log", "该文件没有未暂存的差异。"},
        {"missing file", "nowhere.txt", "该文件没有未暂存的差异。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto diff = load_group_diff(root(), c.path, false, 3);
        ASSERT_TRUE(diff) << diff.error();
        EXPECT_EQ(diff->key, "unstaged:" + c.path);
        // The whole text is compared, since nothing but the loader decides its headers, its line
        // count and its final line break.
        EXPECT_EQ(diff->text, c.expected);
        EXPECT_TRUE(diff->hunks.empty());
    }
    // A backslash is part of the name here, and such a file still gets its diff.
    repo.write("反\\斜.txt", "内容\n");
    auto odd = load_group_diff(root(), "反\\斜.txt", false, 3);
    ASSERT_TRUE(odd) << odd.error();
    EXPECT_TRUE(odd->text.starts_with("diff --git ")) << odd->text;
    // Only the added line and the start of the header are fixed here; how the header spells a name
    // with a backslash is left open.
    EXPECT_NE(odd->text.find("\n+内容\n"), std::string::npos) << odd->text;

    // The staged side never looks at untracked files.
    auto staged = load_group_diff(root(), "目录/新.txt", true, 3);
    ASSERT_TRUE(staged) << staged.error();
    // An untracked file is in neither the index nor HEAD, so the staged comparison has nothing to
    // report.
    EXPECT_EQ(staged->text, "该文件没有已暂存的差异。");
}

// The first half uses a plain folder and a missing one, where the root check fails before any
// commit or file matters. The second half uses a valid repository and a bad revision, so the
// failure comes from the git command itself and carries its own prefix.
TEST_F(Loaders, GitFailuresComeBackUnchanged) {
    for (const auto& outside : {sandbox.dir("plain").string(), (sandbox.root() / "missing").string()}) {
        SCOPED_TRACE(outside);
        // The expected text is taken from the root check itself. The test thus proves that the
        // loaders pass the error on, without fixing its wording.
        auto expected = checked_root(outside);
        ASSERT_FALSE(expected);
        auto group = load_group_diff(outside, "a.txt", false, 1);
        ASSERT_FALSE(group);
        EXPECT_EQ(group.error(), expected.error());
        auto commit = load_commit_diff(outside, "HEAD", std::nullopt, 1);
        ASSERT_FALSE(commit);
        EXPECT_EQ(commit.error(), expected.error());
        auto detail = load_commit_detail(outside, "HEAD", 1);
        ASSERT_FALSE(detail);
        EXPECT_EQ(detail.error(), expected.error());
    }

    repo.commit_file("a.txt", "a\n", "first");
    // A well-formed id of 40 digits that names no object, in contrast to the word below, which is
    // no id at all.
    auto diff = load_commit_diff(root(), "0123456789abcdef0123456789abcdef01234567", std::nullopt, 1);
    ASSERT_FALSE(diff);
    EXPECT_TRUE(diff.error().starts_with("Git 命令失败：")) << diff.error();
    auto detail = load_commit_detail(root(), "no-such-commit", 1);
    ASSERT_FALSE(detail);
    EXPECT_TRUE(detail.error().starts_with("Git 命令失败：")) << detail.error();
}

// ---- Diffs whose hunks may be rolled back ----------------------------------------------------

TEST_F(Loaders, EmptyContextLinesKeepTheirBlankWhateverTheConfiguration) {
    // Blank lines next to the edits: git's diff.suppressBlankEmpty would print them as "".
    const std::string base = "one\n\ntwo\nthree\n\nfour\n\nfive\nsix\nseven\neight\n\nnine\n";
    const std::string edited = "one\n\ntwo\nTHREE\n\nfour\n\nfive\nsix\nseven\nEIGHT\n\nnine\n";
    repo.commit_file("f.txt", base, "base");
    const std::string id = repo.commit_file("f.txt", edited, "edit");
    // Puts another commit on top, so that the commit under test is no longer HEAD when its hunk is
    // compared with the working tree.
    repo.git({"commit", "--allow-empty", "-q", "-m", "later"});
    // Undoes the edit in the working tree only. The unstaged diff is then the commit's diff turned
    // around, and both can go through the same checks.
    repo.write("f.txt", base);
    for (const char* suppress : {"true", "false"}) {
        SCOPED_TRACE(suppress);
        test::run_git(sandbox.root(), {"config", "--global", "diff.suppressBlankEmpty", suppress});
        // Would split the single hunk in two if the loaders did not ask for their own amount of
        // context.
        test::run_git(sandbox.root(), {"config", "--global", "diff.context", "1"});
        auto commit = load_commit_diff(root(), id, std::string("f.txt"), 1);
        ASSERT_TRUE(commit) << commit->text;
        auto worktree = load_group_diff(root(), "f.txt", false, 1);
        ASSERT_TRUE(worktree) << worktree.error();
        for (const std::string* text : {&commit->text, &worktree->text}) {
            // Two line breaks in a row would be an empty context line that has lost its leading
            // blank, the form the setting asks for.
            EXPECT_EQ(text->find("\n\n"), std::string::npos) << *text;
            const auto doc = native_diff_view::build_document(*text);
            // Three lines of context on each side: one hunk from line 1 to line 13, every row of it
            // numbered, none ending the hunk early.
            ASSERT_GE(doc.lines.size(), 2u);
            EXPECT_EQ(doc.lines.back().kind, native_diff_view::LineKind::Context) << *text;
            EXPECT_EQ(doc.lines.back().old_line, 13u);
            EXPECT_EQ(doc.lines.back().new_line, 13u);
            EXPECT_EQ(std::count_if(doc.lines.begin(), doc.lines.end(),
                                    [](const auto& l) { return l.kind == native_diff_view::LineKind::Other; }),
                      4) << *text;  // diff --git, index, ---, +++
        }
        // The working tree has the commit reverted, and its one hunk shows so.
        EXPECT_EQ(commit->hunks, std::vector<HunkState>{HunkState::RolledBack}) << commit->text;
    }
}

// The configuration can quote non-ASCII names, drop the a/ and b/ prefixes, replace them or add
// colour codes. Each would change the header lines that a patch needs to find its file, so the
// loaders must get the same header under every row.
TEST_F(Loaders, RollbackDiffsNameChinesePathsLiterallyWhateverTheConfiguration) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> config;
    } cases[] = {
        {"git's defaults", {}},
        {"quoted paths asked for", {{"core.quotePath", "true"}}},
        {"no prefixes", {{"diff.noprefix", "true"}}},
        {"mnemonic prefixes", {{"diff.mnemonicPrefix", "true"}}},
        {"everything at once", {{"core.quotePath", "true"}, {"diff.noprefix", "true"},
                                {"diff.mnemonicPrefix", "true"}, {"color.ui", "always"}}},
    };
    const std::string path = "目录/中文 文件.txt";
    // Builds twenty numbered lines, replacing those listed by their number, counted from 1.
    auto lines = [](std::initializer_list<std::pair<int, const char*>> edits) {
        std::string out;
        for (int i = 1; i <= 20; ++i) {
            std::string line = "line " + std::to_string(i);
            for (const auto& [at, text] : edits) {
                if (at == i) line = text;
            }
            out += line + "\n";
        }
        return out;
    };
    repo.commit_file(path, lines({}), "base");
    std::string id = repo.commit_file(path, lines({{2, "第二行"}, {18, "第十八行"}}), "edit");
    repo.write(path, lines({{2, "第二行"}, {18, "又改了"}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [key, value] : c.config) test::run_git(sandbox.root(), {"config", "--global", key, value});

        auto commit = load_commit_diff(root(), id, path, 1);
        ASSERT_TRUE(commit) << commit.error();
        // git ends these two lines with a tab when the name holds a space.
        EXPECT_NE(commit->text.find("\n--- a/" + path + "\t\n+++ b/" + path + "\t\n"), std::string::npos)
            << commit->text;
        EXPECT_EQ(commit->hunks, (std::vector<HunkState>{HunkState::Available, HunkState::Mismatch}));

        auto worktree = load_group_diff(root(), path, false, 1);
        ASSERT_TRUE(worktree) << worktree.error();
        EXPECT_NE(worktree->text.find("diff --git a/" + path + " b/" + path + "\n"), std::string::npos)
            << worktree->text;
        auto hunk = native_hunk_rollback::one_hunk(worktree->text, 0);
        ASSERT_TRUE(hunk) << hunk.error();
        // The working-tree patch applies in reverse exactly as cut.
        EXPECT_EQ(native_hunk_rollback::inspect_hunks(repo.path(), worktree->text),
                  std::vector<HunkState>{HunkState::Available});

        // Settings in the global configuration outlast the row, so they are removed before the
        // next one adds its own.
        for (const auto& [key, value] : c.config) test::run_git(sandbox.root(), {"config", "--global", "--unset", key});
    }
}

// A submodule's diff looks like an ordinary one-line hunk, but its lines name commits and are not
// the content of a file. The hunk is reported as a mismatch and cutting it out is refused.
TEST_F(Loaders, SubmoduleChangeIsNeverOfferedForRollback) {
    Repo inner = Repo::init(sandbox.dir("inner"));
    inner.commit_file("in.txt", "v1\n", "one");
    repo.commit_file("top.txt", "top\n", "top");
    repo.git({"submodule", "add", "-q", inner.path().string(), "sub"});
    repo.commit("add submodule");
    // Opens the checkout inside the outer repository, so that a commit there moves the submodule
    // and the outer repository sees a new commit id.
    Repo sub(repo.path() / "sub");
    sub.commit_file("in.txt", "v2\n", "two");
    std::string id = repo.commit("move submodule");

    // The "log" and "diff" forms would list the inner commits or the inner file changes. The
    // loaders must return the "Subproject commit" lines under all three settings.
    for (const char* form : {"short", "log", "diff"}) {
        SCOPED_TRACE(form);
        test::run_git(sandbox.root(), {"config", "--global", "diff.submodule", form});
        auto diff = load_commit_diff(root(), id, std::string("sub"), 1);
        ASSERT_TRUE(diff) << diff.error();
        EXPECT_NE(diff->text.find("Subproject commit"), std::string::npos) << diff->text;
        EXPECT_EQ(diff->hunks, std::vector<HunkState>{HunkState::Mismatch});
        auto hunk = native_hunk_rollback::one_hunk(diff->text, 0);
        ASSERT_FALSE(hunk);
        EXPECT_EQ(hunk.error(), "此区块涉及新增、删除、重命名、权限或二进制变更，暂不支持单独回滚。");

        // Steps the submodule back by one commit, which gives the outer working tree an unstaged
        // change to show.
        sub.checkout("HEAD~1");
        auto worktree = load_group_diff(root(), "sub", false, 1);
        ASSERT_TRUE(worktree) << worktree.error();
        EXPECT_FALSE(native_hunk_rollback::one_hunk(worktree->text, 0)) << worktree->text;
        // Goes back to the recorded commit, so the next form starts without an unstaged change.
        sub.checkout("main");
    }
}

}  // namespace
}  // namespace velto::native_history

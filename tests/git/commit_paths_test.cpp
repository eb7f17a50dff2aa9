/*
 * Runs commit_paths against real repositories in a sandbox and checks, through git itself, what
 * was committed and what was left alone. A typical test builds a base commit, stages changes,
 * commits a selection, then compares HEAD's tree, the index and the working files with what was
 * there before. The selection takes staged content, not what the working files hold, and
 * unselected staged changes stay staged. Refused or failed commits must leave HEAD and the index
 * as they were. Most tests also check that no temporary workspace stays behind; the last one looks
 * at CommitTemp, which owns such a folder, directly.
 */
#include "git/commit_paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "git/local_writes.h"
#include "git/runner.h"
#include "support/repo_builder.h"
#include "util/format.h"
#include "support/sandbox.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::Repo;

// Gives each test a fresh repository. The helpers read state through git or the file system rather
// than through the code under test, so a fault there can't hide itself.
class CommitPaths : public test::SandboxTest {
protected:
    Repo repo = Repo::init(sandbox.dir("repo"));

    // The default identity differs from the repository's configured "Velto Test", so a commit that
    // ignored the arguments would be noticed.
    Result<SnapshotPtr> commit(const std::vector<std::string>& paths, const std::string& message = "提交",
                               const std::string& name = "Identity Name",
                               const std::string& email = "id@example.com") {
        return commit_paths(repo.path(), message, paths, name, email);
    }

    // Workspaces left in the sandbox's temporary folder (TMPDIR).
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(sandbox.tmp())) {
            std::string name = entry.path().filename().string();
            if (name.starts_with("velto-commit-")) names.push_back(name);
        }
        return names;
    }

    // What the real index would commit as a whole.
    std::string index_tree() const { return repo.git_line({"write-tree"}); }
    // Without --no-renames a staged rename would be listed under its new path alone, and a
    // deletion left behind in the index could go unseen.
    std::string staged_names() const { return repo.git({"diff", "--cached", "--name-only", "--no-renames"}); }
    void global_config(const std::string& key, const std::string& value) const {
        test::run_git(sandbox.root(), {"config", "--global", key, value});
    }
};

// The explicit lengths 8 and 7 matter: the tail holds a NUL, where a plain C string would end.
// That NUL, and the one pushed before the fill, make git treat the file as binary. Different fills
// give different contents of the same size, 316 bytes.
std::string binary_bytes(char fill) {
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    bytes.push_back('\0');
    bytes.append(300, fill);
    bytes.append("\xff\xfe\0tail", 7);
    return bytes;
}

// a.txt differs in all three places: a1 in HEAD, a2 in the index, a3 in the working folder. The
// commit must take a2, while c.txt is staged but not chosen.
TEST_F(CommitPaths, CommitsOnlyTheChosenStagedContentAndKeepsTheRestStaged) {
    repo.write("a.txt", "a1\n");
    repo.write("c.txt", "c1\n");
    repo.commit("base");
    repo.write("a.txt", "a2\n");
    repo.write("b.txt", "b\n");
    repo.write("c.txt", "c2\n");
    repo.git({"add", "a.txt", "b.txt", "c.txt"});
    repo.write("a.txt", "a3 unstaged\n");
    const std::string c_blob = repo.git_line({"rev-parse", ":c.txt"});

    // The message starts like an option, so it must reach git in a way that can't be parsed as
    // one.
    auto snap = commit({"a.txt", "b.txt"}, "-m looks like an option");
    ASSERT_TRUE(snap) << snap.error();

    EXPECT_EQ((*snap)->head, repo.head());
    // b.txt is fully committed and drops out of the snapshot. a.txt remains because a3 is still
    // unstaged, and c.txt because it is still staged.
    ASSERT_EQ((*snap)->files.size(), 2u);
    EXPECT_EQ((*snap)->files[0].path, "a.txt");
    EXPECT_FALSE((*snap)->files[0].staged);
    EXPECT_EQ((*snap)->files[1].path, "c.txt");
    EXPECT_TRUE((*snap)->files[1].staged);
    EXPECT_EQ(repo.git({"show", "HEAD:a.txt"}), "a2\n");
    EXPECT_EQ(repo.git({"show", "HEAD:b.txt"}), "b\n");
    EXPECT_EQ(repo.git({"show", "HEAD:c.txt"}), "c1\n");
    EXPECT_EQ(staged_names(), "c.txt\n");
    // The same blob id shows that the entry left out kept its exact staged content, not just its
    // name.
    EXPECT_EQ(repo.git_line({"rev-parse", ":c.txt"}), c_blob);
    EXPECT_EQ(repo.read("a.txt"), "a3 unstaged\n");
    EXPECT_EQ(repo.read("c.txt"), "c2\n");
    // Of the two newlines at the end, one closes the message and the other is added by git log
    // after each entry.
    EXPECT_EQ(repo.git({"log", "-1", "--format=%an <%ae>|%cn <%ce>|%B"}),
              "Identity Name <id@example.com>|Identity Name <id@example.com>|-m looks like an option\n\n");
    // The identity passed in serves this one commit and must not be written to the configuration.
    EXPECT_EQ(repo.git_line({"config", "user.name"}), "Velto Test");
    EXPECT_TRUE(leftovers().empty());
}

// Small batches for one test.
struct PathBudget {
    explicit PathBudget(std::size_t bytes) { local_writes_testing::set_path_budget(bytes); }
    // The budget is global to the process. Resetting it in the destructor also covers a test that
    // leaves early through a failed ASSERT, so later tests don't inherit tiny batches.
    ~PathBudget() { local_writes_testing::set_path_budget(std::nullopt); }
};

// The same staged changes are committed twice from the same base, first with the default budget
// and then one path at a time, and the two trees must be equal.
TEST_F(CommitPaths, PathsInBatchesMakeTheSameCommitAsInOneRun) {
    repo.write("a", "a file that becomes a folder\n");
    repo.write("m.txt", "m1\n");
    repo.write("gone.txt", "g\n");
    repo.write("bin.dat", binary_bytes('a'));
    repo.commit("base");
    repo.remove("a");
    repo.write("a/b", "now inside a folder\n");
    repo.write("m.txt", "m2\n");
    repo.remove("gone.txt");
    repo.write("bin.dat", binary_bytes('b'));
    repo.write("新 文件.txt", "新\n");
    repo.write("left.txt", "stays staged\n");
    repo.git({"add", "-A"});
    const std::string base = repo.head();
    // "a" names the folder's file too: the run of "a" and the run of "a/b" both list it.
    const std::vector<std::string> paths = {"a", "a/b", "m.txt", "gone.txt", "bin.dat", "新 文件.txt"};

    auto whole = commit(paths);
    ASSERT_TRUE(whole) << whole.error();
    const std::string expected_tree = repo.git_line({"rev-parse", "HEAD^{tree}"});
    // A soft reset moves only HEAD. The index still holds everything, so the changes just
    // committed count as staged again for the second round.
    repo.git({"reset", "-q", "--soft", base});

    PathBudget budget(1);  // one path a run
    auto batched = commit(paths);
    ASSERT_TRUE(batched) << batched.error();
    EXPECT_EQ(repo.git_line({"rev-parse", "HEAD^{tree}"}), expected_tree);
    EXPECT_EQ(staged_names(), "left.txt\n");
    EXPECT_TRUE(leftovers().empty());
}

// More paths than one command line can carry: before batching git never started, and nothing
// was staged or committed.
TEST_F(CommitPaths, StagesAndCommitsMorePathsThanTheSystemTakesInOneCommandLine) {
    // The folder name and the stem are 30 characters of three bytes each, and numbering from 10000
    // keeps five digits throughout. A path is thus 90 + 1 + 90 + 1 + 5 + 4 = 191 bytes.
    repo.commit_file("base.txt", "b\n", "base");
    std::string dir;
    std::string stem;
    for (int i = 0; i < 30; ++i) {
        dir += "目";
        stem += "文";
    }
    std::vector<std::string> paths;
    std::size_t bytes = 0;
    fs::create_directories(repo.path() / dir);
    for (int i = 0; i < 12000; ++i) {
        paths.push_back(format("{}/{}-{}.txt", dir, stem, 10000 + i));
        std::ofstream(repo.path() / paths.back()) << i << "\n";
        // An argument costs its bytes, a terminating NUL and a pointer: 200 bytes here with 8-byte
        // pointers, or 2,400,000 for all 12000 paths, which is above a 2 MiB limit.
        bytes += paths.back().size() + 1 + sizeof(char*);
    }
    // On a system with a higher limit the test would prove nothing, so it fails here instead of
    // passing.
    ASSERT_GT(bytes, static_cast<std::size_t>(::sysconf(_SC_ARG_MAX)));

    auto staged = add_paths(repo.path(), paths, true);
    ASSERT_TRUE(staged) << staged.error();
    // With -z git ends every name with a NUL, so counting NULs counts paths.
    auto count = [](const std::string& listing) { return std::count(listing.begin(), listing.end(), '\0'); };
    EXPECT_EQ(count(repo.git({"diff", "--cached", "--name-only", "-z"})), 12000);

    auto committed = commit(paths);
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_TRUE((*committed)->files.empty());
    // The base and one more: however many runs the paths need, they must end up in a single
    // commit.
    EXPECT_EQ(repo.git_line({"rev-list", "--count", "HEAD"}), "2");
    EXPECT_EQ(count(repo.git({"diff", "--name-only", "-z", "HEAD~1", "HEAD"})), 12000);
}

// In each case the chosen paths cover all that is staged, so the commit's tree must equal the tree
// git would write from the whole index.
TEST_F(CommitPaths, CommitsEveryKindOfStagedChangeExactly) {
    struct Case {
        const char* name;
        std::function<void(const Repo&)> base;  // committed first; nothing when empty
        std::function<void(const Repo&)> stage;
        std::vector<std::string> paths;
    } cases[] = {
        {"binary file changed",
         [](const Repo& r) { r.write("img.bin", binary_bytes('a')); },
         [](const Repo& r) {
             r.write("img.bin", binary_bytes('b'));
             r.git({"add", "img.bin"});
         },
         {"img.bin"}},
        {"new file under a text conversion driver",
         [](const Repo& r) { r.write(".gitattributes", "*.txt diff=rev\n"); },
         [](const Repo& r) {
             r.write("notes.txt", "first line\nsecond line\n");
             r.git({"add", "notes.txt"});
         },
         {"notes.txt"}},
        {"names with spaces and Chinese characters",
         [](const Repo& r) { r.write("旧 目录/说明 文件.md", "一\n"); },
         [](const Repo& r) {
             r.write("旧 目录/说明 文件.md", "一\n二\n");
             r.write("新 文件 名.txt", "内容\n");
             r.git({"add", "-A"});
         },
         {"旧 目录/说明 文件.md", "新 文件 名.txt"}},
        {"executable bit set",
         [](const Repo& r) { r.write("run.sh", "#!/bin/sh\n"); },
         [](const Repo& r) {
             // Only the mode changes, from 100644 to 100755, so there is no content difference to
             // carry the change.
             fs::permissions(r.path() / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
             r.git({"add", "run.sh"});
         },
         {"run.sh"}},
        {"deletion",
         [](const Repo& r) { r.write("gone.txt", "bye\n"); },
         [](const Repo& r) { r.git({"rm", "-q", "gone.txt"}); },
         {"gone.txt"}},
        {"staged rename, new path chosen",
         [](const Repo& r) { r.write("old name.txt", "a fairly long line that keeps the rename similar\n"); },
         [](const Repo& r) { r.git({"mv", "old name.txt", "new name.txt"}); },
         {"new name.txt"}},
        {"first commit of an unborn branch", nullptr,
         [](const Repo& r) {
             r.write("first.txt", "1\n");
             r.write("bin.dat", binary_bytes('z'));
             r.git({"add", "first.txt", "bin.dat"});
         },
         {"first.txt", "bin.dat"}},
    };
    // rev reverses each line. The driver acts on files whose attributes say diff=rev, and a commit
    // built from converted diff text would store the lines backwards.
    global_config("diff.rev.textconv", "rev");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        repo = Repo::init(sandbox.dir("case" + std::to_string(n++)));
        keep_runs_in(repo.path());  // bound to it as an open repository is (git/runner.h)
        // Without a base the branch stays unborn, so the commit has no parent to start from.
        // Otherwise keep.txt is an untouched file that the new tree must still contain.
        if (c.base) {
            repo.write("keep.txt", "keep\n");
            c.base(repo);
            repo.commit("base");
        }
        c.stage(repo);
        // Taken before the commit. In the rename case only the new path is chosen, yet this tree
        // lacks the old one too, so the commit must bring the deletion along.
        const std::string expected_tree = index_tree();

        auto snap = commit(c.paths);
        EXPECT_TRUE(snap) << snap.error();
        // Goes on to the next case, because reading the result of a failed commit makes no sense
        // and an ASSERT would end the whole table.
        if (!snap) continue;
        EXPECT_EQ(repo.git_line({"rev-parse", "HEAD^{tree}"}), expected_tree);
        EXPECT_EQ(staged_names(), "");
        EXPECT_TRUE(leftovers().empty());
    }
}

// These settings change the text git prints for a diff: its prefixes, colours, submodule entries,
// and rename or copy headers. The committed tree must come out the same under each of them and
// under all together.
TEST_F(CommitPaths, UserDiffConfigurationDoesNotChangeWhatIsCommitted) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> config;
    } cases[] = {
        {"text conversion driver", {{"diff.rev.textconv", "rev"}}},
        {"no prefix", {{"diff.noprefix", "true"}}},
        {"mnemonic prefix", {{"diff.mnemonicPrefix", "true"}}},
        {"colour always", {{"color.diff", "always"}, {"color.ui", "always"}}},
        {"submodule log", {{"diff.submodule", "log"}}},
        {"renames and copies", {{"diff.renames", "copies"}}},
        {"all at once",
         {{"diff.rev.textconv", "rev"}, {"diff.noprefix", "true"}, {"diff.mnemonicPrefix", "true"},
          {"color.diff", "always"}, {"diff.submodule", "log"}, {"diff.renames", "copies"}}},
    };
    Repo sub = Repo::init(sandbox.dir("sub"));
    const std::string sub_commit = sub.commit_file("s.txt", "s\n", "sub");
    const fs::path global = sandbox.home() / ".gitconfig";
    // Global settings outlive a case's repository, so the file is put back to this text before
    // each case; otherwise settings would pile up.
    const std::string plain_config = test::read_file(global);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(global, plain_config);
        repo = Repo::init(sandbox.dir("cfg" + std::to_string(n++)));
        repo.write(".gitattributes", "*.txt diff=rev\n");
        repo.write("dir/a.txt", "one\ntwo\n");
        repo.commit("base");
        for (const auto& [key, value] : c.config) global_config(key, value);
        repo.write("dir/a.txt", "one\ntwo\nthree\n");
        // Its content equals the new a.txt and is close to the old one, which gives copy detection
        // a pair to report.
        repo.write("dir/copy.txt", "one\ntwo\nthree\n");
        repo.git({"add", "dir/a.txt", "dir/copy.txt"});
        // Mode 160000 is a submodule entry. --cacheinfo puts the commit id straight into the
        // index, so no checkout is needed at lib.
        repo.git({"update-index", "--add", "--cacheinfo", "160000," + sub_commit + ",lib"});
        const std::string expected_tree = index_tree();

        auto snap = commit({"dir/a.txt", "dir/copy.txt", "lib"});
        EXPECT_TRUE(snap) << snap.error();
        if (!snap) continue;
        EXPECT_EQ(repo.git_line({"rev-parse", "HEAD^{tree}"}), expected_tree);
        EXPECT_EQ(repo.git_line({"ls-tree", "HEAD", "lib"}), "160000 commit " + sub_commit + "\tlib");
    }
}

// All cases share one repository with a.txt staged and b.txt changed but not staged. Each arranges
// its obstacle, tries to commit and removes the obstacle, so the next case starts from the same
// state.
TEST_F(CommitPaths, RefusalsAndFailuresChangeNothingAndLeaveNoWorkspace) {
    repo.write("a.txt", "a1\n");
    repo.write("b.txt", "b1\n");
    repo.commit("base");
    repo.write("a.txt", "a2\n");
    repo.git({"add", "a.txt"});
    repo.write("b.txt", "b2 not staged\n");
    const fs::path git_dir = repo.path() / ".git";
    const std::string head = repo.head();

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> undo;
        std::vector<std::string> paths;
        std::string name_arg;
        std::string expected;  // whole message, or its start when `prefix_only`
        bool prefix_only;
    } cases[] = {
        {"empty selection", nullptr, nullptr, {}, "N", "所选文件没有已暂存的内容。", false},
        {"path with nothing staged", nullptr, nullptr, {"b.txt"}, "N", "所选文件没有已暂存的内容。", false},
        {"path unknown to git", nullptr, nullptr, {"nope.txt"}, "N", "所选文件没有已暂存的内容。", false},
        {"empty commit name", nullptr, nullptr, {"a.txt"}, "", "Git 命令失败：", true},
        {"temporary folder missing", [&] { sandbox.set_env("TMPDIR", (sandbox.root() / "missing").string()); },
         [&] { sandbox.set_env("TMPDIR", sandbox.tmp().string()); }, {"a.txt"}, "N", "无法创建临时提交目录：", true},
        {"hook refuses",
         [&] {
             test::write_file(git_dir / "hooks/pre-commit", "#!/bin/sh\necho hook says no >&2\nexit 1\n");
             // Git passes over a hook that isn't executable, and the commit would then succeed.
             fs::permissions(git_dir / "hooks/pre-commit", fs::perms::owner_all);
         },
         [&] { fs::remove(git_dir / "hooks/pre-commit"); }, {"a.txt"}, "N", "Git 命令失败：hook says no", false},
        {"merge in progress", [&] { test::write_file(git_dir / "MERGE_HEAD", head + "\n"); },
         [&] { fs::remove(git_dir / "MERGE_HEAD"); }, {"a.txt"}, "N", "仓库有未完成的合并，请先完成或中止后再提交。",
         false},
        {"cherry-pick in progress", [&] { test::write_file(git_dir / "CHERRY_PICK_HEAD", head + "\n"); },
         [&] { fs::remove(git_dir / "CHERRY_PICK_HEAD"); }, {"a.txt"}, "N",
         "仓库有未完成的拣选，请先完成或中止后再提交。", false},
        {"revert in progress", [&] { test::write_file(git_dir / "REVERT_HEAD", head + "\n"); },
         [&] { fs::remove(git_dir / "REVERT_HEAD"); }, {"a.txt"}, "N", "仓库有未完成的还原，请先完成或中止后再提交。",
         false},
        // What a sequence of picks keeps once its stopped pick was thrown away: git's status still
        // calls it a cherry-pick in progress, without CHERRY_PICK_HEAD.
        {"cherry-pick sequence without its ref",
         [&] { test::write_file(git_dir / "sequencer/todo", "pick " + head + " base\n"); },
         [&] { fs::remove_all(git_dir / "sequencer"); }, {"a.txt"}, "N", "仓库有未完成的拣选，请先完成或中止后再提交。",
         false},
    };
    const std::string tree_before = index_tree();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.arrange) c.arrange();
        auto snap = commit(c.paths, "msg", c.name_arg);
        // Undone before the checks, since a failed ASSERT leaves the test at once, and so that the
        // state compared below is free of the obstacle itself.
        if (c.undo) c.undo();
        ASSERT_FALSE(snap);
        if (c.prefix_only) {
            EXPECT_TRUE(snap.error().starts_with(c.expected)) << snap.error();
        } else {
            EXPECT_EQ(snap.error(), c.expected);
        }
        EXPECT_EQ(repo.head(), head);
        // Equal trees mean that a.txt is still staged with a2 and nothing else was staged along
        // the way.
        EXPECT_EQ(index_tree(), tree_before);
        EXPECT_EQ(repo.read("b.txt"), "b2 not staged\n");
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(CommitPaths, RefusesWhileConflictsAreUnresolved) {
    repo.commit_file("f.txt", "base\n", "base");
    repo.branch("other");
    repo.commit_file("f.txt", "main side\n", "main");
    repo.checkout("other");
    repo.commit_file("f.txt", "other side\n", "other");
    repo.checkout("main");
    // The conflicting merge makes git exit with an error, which the helper throws. Expecting the
    // throw also confirms that the conflict really came about.
    EXPECT_THROW(repo.git({"merge", "other"}), std::runtime_error);
    repo.write("g.txt", "staged\n");
    repo.git({"add", "g.txt"});
    const std::string head = repo.head();

    // g.txt has no part in the conflict and is refused all the same. Both obstacles are present
    // here, and the unfinished merge is the one reported.
    auto during_merge = commit({"g.txt"});
    ASSERT_FALSE(during_merge);
    EXPECT_EQ(during_merge.error(), "仓库有未完成的合并，请先完成或中止后再提交。");

    // Forgetting the merge leaves the conflict entries in the index.
    repo.git({"merge", "--quit"});
    // MERGE_HEAD is gone now, so the refusal has to come from the unmerged index entries.
    auto with_conflicts = commit({"g.txt"});
    ASSERT_FALSE(with_conflicts);
    EXPECT_EQ(with_conflicts.error(), "仓库有未解决的冲突文件，请先解决冲突后再提交。");
    EXPECT_EQ(repo.head(), head);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(CommitPaths, WorkspaceFolderHasItsOwnNameAndIsPrivate) {
    auto first = CommitTemp::create();
    auto second = CommitTemp::create();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(first->dir, second->dir);
    EXPECT_EQ(first->dir.parent_path(), sandbox.tmp());
    EXPECT_TRUE(first->dir.filename().string().starts_with("velto-commit-"));
    EXPECT_EQ(first->index, first->dir / "index");
    EXPECT_EQ(first->patch, first->dir / "patch.diff");
    // The mask drops bits beyond the usual nine, so this compares with 0700: no access for group
    // or others.
    EXPECT_EQ(fs::status(first->dir).permissions() & fs::perms::all, fs::perms::owner_all);
    // Copied out because the move below leaves first->dir with no value to rely on.
    const fs::path dir = first->dir;
    test::write_file(first->index, "x");
    // The index and its lock file are expected contents, so they must not keep the folder from
    // being removed.
    test::write_file(dir / "index.lock", "x");
    { CommitTemp gone = std::move(*first); }
    EXPECT_FALSE(fs::exists(dir));
    test::write_file(second->dir / "left by a hook", "x");
    const fs::path kept = second->dir;
    { CommitTemp gone = std::move(*second); }
    // A file the workspace doesn't know stops the removal: the folder stays, and the file in it is
    // not deleted.
    EXPECT_TRUE(fs::exists(kept / "left by a hook"));
}

}  // namespace
}  // namespace velto

// The hunk roll-back against real repositories: what the job changes (only that one file, never
// the index), everything that makes it refuse without writing, the file kept and put back when
// git's write fails, and the application's steps from the diff on display to the job.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>

#include "app/app_fixture.h"
#include "app/shell_fixture.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "worktree/history_diff_loaders.h"
#include "worktree/hunk_rollback.h"
#include "worktree/worktree_fixture.h"

namespace velto::native_hunk_rollback {
namespace {

namespace fs = std::filesystem;
using test::hunk_files;
using test::numbered;
using test::Repo;

// The answer when the file, or the diff read from it, is no longer what the user confirmed.
constexpr const char* kDiffChanged = "文件差异已变化，请重新查看并选择区块。";
// The answer when HEAD points to another commit or another branch than at the time of confirming.
constexpr const char* kHeadChanged = "当前分支或提交已变化，请重新打开差异后再回滚。";

mode_t mode_of(const fs::path& p) {
    // Keeps the permission bits together with setuid, setgid and sticky, and drops the file type:
    // a regular file's 0100600 becomes 0600.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// git's apply as it runs when the disk is full: its write of the new file fails.
Result<std::string> apply_on_full_disk(const fs::path& root, const Args& args) {
    // The limit belongs to the whole process and is inherited by the git child. It has to be put
    // back once git has run, or the test's own writes would fail as well.
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Starts from the old values so that the hard limit stays as it was. An unprivileged process
    // that lowers its hard limit cannot raise it again.
    struct rlimit none = old;
    none.rlim_cur = 0;
    // Going over the limit raises SIGXFSZ, which ends a process by default. An ignored signal
    // stays ignored in the child, so git gets a failed write that it can report, as it would on a
    // full disk.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &none);
    auto out = git_owned(root, args);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    return out;
}

// The helpers follow the real order of work: take a snapshot, read the source's diff, bind both
// into a Pending, then run it. Time passes between the last two steps, and that is where the tests
// edit files, move HEAD or make git fail. A Pending therefore has to be made before the change
// under test, since one made afterwards would simply accept the new state.
class RollbackJob : public test::AppTest {
protected:
    // Both files are committed first: f.txt is the one rolled back, and g.txt is there to show
    // that nothing else gets touched.
    void SetUp() override {
        repo.commit_file("f.txt", numbered(), "base");
        repo.commit_file("g.txt", "g\n", "other file");
    }
    // Clears both hooks here because a failed ASSERT leaves a test early, before its own reset,
    // and the next test would then run with a hook that refers to variables long gone. The last
    // line checks that no patch file was left in the temporary directory, whether the job
    // succeeded or refused.
    void TearDown() override {
        native_hunk_rollback_testing::set_apply_runner(nullptr);
        native_hunk_rollback_testing::set_after_check(nullptr);
        EXPECT_TRUE(hunk_files(sandbox.tmp()).empty());
    }
    // Reads the repository anew on each call, so a Pending gets the head and branch of the moment
    // at which it is made.
    SnapshotPtr snap() const {
        auto s = [&] {
            runner_testing::OffGuiThread off_gui;  // the test's own read, as a load job makes it
            return read_repo(repo.path().string());
        }();
        EXPECT_TRUE(s) << s.error();
        return *s;
    }
    // Reads the diff through the source itself, so that the hunk indexes used by a test refer to
    // the text that source produces.
    std::string diff_of(const Source& source) const {
        auto d = source.current_diff(repo.path());
        EXPECT_TRUE(d) << d.error();
        return d ? *d : "";
    }
    // Without an index the whole file is taken. A refusal counts as a failure of the test, so
    // tests that expect one at this stage call Pending::one or Pending::all directly.
    Pending pending(const Source& source, std::optional<std::size_t> index) const {
        auto p = index ? Pending::one(source, diff_of(source), *index, *snap()) : Pending::all(source, diff_of(source), *snap());
        if (!p) {
            ADD_FAILURE() << p.error();
            return Pending{};
        }
        return *p;
    }
    Result<SnapshotPtr> run(const Pending& p) const { return execute(repo.path().string(), p); }
    // A refusal: the message, and the file, the other file and the index as they were.
    void expect_refused(const Pending& p, std::string_view message_start) {
        // Read through a function because one of the refusals has f.txt deleted. "(absent)" before
        // and after then proves that the job did not bring the file back.
        auto file = [&] { return fs::exists(repo.path() / "f.txt") ? repo.read("f.txt") : "(absent)"; };
        // write-tree returns the id of the tree that the index describes, so equal ids mean that
        // the staged content is the same.
        const std::string before = file(), other = repo.read("g.txt"), tree = repo.git_line({"write-tree"});
        auto result = run(p);
        ASSERT_FALSE(result);
        // Compares only the start, because some refusals go on with details of their own after the
        // colon.
        EXPECT_TRUE(result.error().starts_with(message_start)) << result.error();
        EXPECT_EQ(file(), before);
        EXPECT_EQ(repo.read("g.txt"), other);
        EXPECT_EQ(repo.git_line({"write-tree"}), tree);
    }
    Source worktree{Source::Worktree{"f.txt"}};
    Repo repo = Repo::init(sandbox.dir("repo"));
};

TEST_F(RollbackJob, WorkingTreeHunksGoAndNothingElseChanges) {
    struct Case {
        const char* name;
        std::optional<std::size_t> index;
        std::string after;
    } cases[] = {
        {"the first of two hunks", 0, numbered("\n", {{10, "staged ten"}, {18, "LINE 18"}})},
        {"the second of two hunks", 1, numbered("\n", {{2, "LINE 2"}, {10, "staged ten"}})},
        {"every hunk", std::nullopt, numbered("\n", {{10, "staged ten"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Staged: line 10. Unstaged on top: lines 2 and 18, and the other file.
        repo.write("f.txt", numbered("\n", {{10, "staged ten"}}));
        repo.git({"add", "f.txt"});
        repo.write("f.txt", numbered("\n", {{2, "LINE 2"}, {10, "staged ten"}, {18, "LINE 18"}}));
        ::chmod((repo.path() / "f.txt").c_str(), 0600);
        repo.write("g.txt", "g edited\n");
        const std::string tree = repo.git_line({"write-tree"});

        auto result = run(pending(worktree, c.index));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(repo.read("f.txt"), c.after);
        EXPECT_EQ(mode_of(repo.path() / "f.txt"), 0600u);  // git writes the file anew as 644
        EXPECT_EQ(repo.read("g.txt"), "g edited\n");
        EXPECT_EQ(repo.git_line({"write-tree"}), tree);
        // Reads f.txt from the index to show that its staged version is still there, beyond the
        // equal tree ids.
        EXPECT_EQ(repo.git({"show", ":f.txt"}), numbered("\n", {{10, "staged ten"}}));
        // Drops the staged and the unstaged edits together, so the next row builds its layers on
        // the plain commit.
        repo.git({"reset", "-q", "--hard"});
    }
}

// Undoes a commit's two hunks one after the other. The second roll-back meets a file that already
// differs from HEAD through the first one, which must not count as a reason to refuse: a Pending
// compares the file with its state when it was made, not with the commit.
TEST_F(RollbackJob, ACommitsHunkIsAppliedInReverse) {
    const std::string id = repo.commit_file("f.txt", numbered("\n", {{2, "LINE 2"}, {18, "LINE 18"}}), "edit");
    const Source commit{Source::Commit{id, "f.txt"}};
    auto one = run(pending(commit, 1));
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(repo.read("f.txt"), numbered("\n", {{2, "LINE 2"}}));
    EXPECT_EQ((*one)->head, id);  // no commit is made or rewritten

    // The reverted hunk now shows as such; the other one still goes.
    auto states = native_history::load_commit_diff(repo.path().string(), id, std::string("f.txt"), 1);
    ASSERT_TRUE(states) << states.error();
    EXPECT_EQ(states->hunks, (std::vector<HunkState>{HunkState::Available, HunkState::RolledBack}));
    // Needs a new Pending, since the first roll-back changed the file and an earlier one would no
    // longer match it.
    auto again = run(pending(commit, 0));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(repo.read("f.txt"), numbered());
}

// Git writes such names in double quotes with escapes, whatever core.quotePath says. The patch has
// to keep that spelling, while the path given to the source is the plain name, so the two forms
// must be recognised as the same file.
TEST_F(RollbackJob, NamesGitQuotesInTheDiffHeaderAreRolledBackLikeAnyOther) {
    struct Case {
        const char* name;
        std::string file;
    } cases[] = {
        {"a tab", "tab\there.txt"},
        {"a line break", "line\nbreak.txt"},
        {"a space and a tab", "a b\tc.txt"},
        {"a double quote and a backslash", "q\"uote\\d.txt"},
        {"a control character beside Chinese", "\x01中文.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Commits the file before editing it, because a commit that adds a file cannot be rolled
        // back by hunk.
        repo.commit_file(c.file, numbered(), "add");
        const std::string id = repo.commit_file(c.file, numbered("\n", {{2, "LINE 2"}, {18, "LINE 18"}}), "edit");
        const Source commit{Source::Commit{id, c.file}};
        // Makes sure that git really quoted the name; otherwise the row would pass without testing
        // anything.
        ASSERT_NE(diff_of(commit).find("--- \"a/"), std::string::npos) << diff_of(commit);
        auto one = run(pending(commit, 1));
        ASSERT_TRUE(one) << one.error();
        EXPECT_EQ(repo.read(c.file), numbered("\n", {{2, "LINE 2"}}));

        repo.write(c.file, numbered("\n", {{2, "LINE 2"}, {10, "TEN"}, {18, "LINE 18"}}));
        const Source worktree_file{Source::Worktree{c.file}};
        auto all = run(pending(worktree_file, std::nullopt));
        ASSERT_TRUE(all) << all.error();
        EXPECT_EQ(repo.read(c.file), numbered("\n", {{2, "LINE 2"}, {18, "LINE 18"}}));
        EXPECT_EQ(repo.read("f.txt"), numbered());
        repo.git({"reset", "-q", "--hard"});
    }
}

TEST_F(RollbackJob, ChangesAfterConfirmingAreRefused) {
    const std::string id = repo.commit_file("f.txt", numbered("\n", {{2, "LINE 2"}, {18, "LINE 18"}}), "edit");
    const Source commit{Source::Commit{id, "f.txt"}};
    struct Case {
        const char* name;
        // A pointer, so that the loop can tell the working-tree rows by comparing addresses.
        const Source* source;
        std::function<void()> change;
        const char* message;
    } cases[] = {
        {"working file edited in its hunk", &worktree, [&] { repo.write("f.txt", numbered("\n", {{2, "again"}})); },
         kDiffChanged},
        {"new commit", &worktree, [&] { repo.commit_file("g.txt", "g2\n", "meanwhile"); }, kHeadChanged},
        {"branch switch", &worktree, [&] { repo.git({"switch", "-q", "-c", "side"}); }, kHeadChanged},
        {"commit's file edited away from the hunks", &commit,
         [&] { repo.write("f.txt", numbered("\n", {{2, "LINE 2"}, {10, "ten"}, {18, "LINE 18"}})); }, kDiffChanged},
        {"commit's hunk context edited (the dry run would fail, the stamp answers first)", &commit,
         [&] { repo.write("f.txt", numbered("\n", {{2, "LINE 2"}, {3, "context edited"}, {18, "LINE 18"}})); },
         kDiffChanged},
        {"commit's file touched with the same bytes", &commit,
         [&] {
             // Deletes and rewrites the file with identical content. It is refused all the same,
             // so the stamp must notice a replaced file and not just different bytes.
             const std::string bytes = repo.read("f.txt");
             repo.remove("f.txt");
             repo.write("f.txt", bytes);
         },
         kDiffChanged},
        {"commit's file removed", &commit, [&] { repo.remove("f.txt"); }, kDiffChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves the side branch first, since git does not delete the branch that is checked out.
        repo.git({"switch", "-q", "main"});
        if (!repo.git({"branch", "--list", "side"}).empty()) repo.git({"branch", "-q", "-D", "side"});
        // Removes the extra commit and the edits of the row before, so every row starts from the
        // same commit and a clean file.
        repo.git({"reset", "-q", "--hard", id});
        if (c.source == &worktree) repo.write("f.txt", numbered("\n", {{2, "mine"}, {18, "LINE 18"}}));
        // Has to come before the change, as the Pending records the state that the job later
        // compares with.
        const Pending p = pending(*c.source, 0);
        c.change();
        expect_refused(p, c.message);
    }
}

// Covers the short time between the dry run and the write. The file is changed there through a
// hook, and the job must look at it once more before it lets git write.
TEST_F(RollbackJob, AFileChangedAfterTheDryRunIsRefused) {
    const std::string id = repo.commit_file("f.txt", numbered("\n", {{2, "LINE 2"}, {18, "LINE 18"}}), "edit");
    for (const Source& source : {worktree, Source{Source::Commit{id, "f.txt"}}}) {
        SCOPED_TRACE(source.description(false));
        repo.git({"reset", "-q", "--hard"});
        // The commit's source works on the clean file and needs no edit here.
        if (std::holds_alternative<Source::Worktree>(source.value)) repo.write("f.txt", numbered("\n", {{2, "mine"}}));
        const Pending p = pending(source, 0);
        const std::string edited = numbered("\n", {{2, "LINE 2"}, {10, "written meanwhile"}, {18, "LINE 18"}});
        native_hunk_rollback_testing::set_after_check([&] { repo.write("f.txt", edited); });
        auto result = run(p);
        // Cleared before the checks, so that the hook cannot run again on the source that follows.
        native_hunk_rollback_testing::set_after_check(nullptr);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), kDiffChanged);
        // The text written in between must survive: losing it would be worse than a roll-back that
        // did not happen.
        EXPECT_EQ(repo.read("f.txt"), edited);
    }
}

TEST_F(RollbackJob, ContextEditedBeforeTheDialogOpensFailsTheDryRun) {
    const std::string id = repo.commit_file("f.txt", numbered("\n", {{2, "LINE 2"}, {18, "LINE 18"}}), "edit");
    repo.write("f.txt", numbered("\n", {{2, "LINE 2"}, {3, "context edited"}, {18, "LINE 18"}}));
    expect_refused(pending(Source{Source::Commit{id, "f.txt"}}, 0), "此区块无法安全应用到当前工作区：");
    // The other hunk is untouched by the edit and still goes.
    auto result = run(pending(Source{Source::Commit{id, "f.txt"}}, 1));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(repo.read("f.txt"), numbered("\n", {{2, "LINE 2"}, {3, "context edited"}}));
}

// Lets git fail while writing and expects the file to be the same as before in content, mode and
// stamp. Writing the new content elsewhere first is what makes this possible, since a file
// restored after a failed write would have a different stamp.
TEST_F(RollbackJob, AFailedWriteOfGitLeavesTheFileUntouched) {
    const std::string id = repo.commit_file("f.txt", numbered("\n", {{2, "LINE 2"}, {18, "LINE 18"}}), "edit");
    for (const Source& source : {worktree, Source{Source::Commit{id, "f.txt"}}}) {
        SCOPED_TRACE(source.description(false));
        repo.git({"reset", "-q", "--hard"});
        if (std::holds_alternative<Source::Worktree>(source.value)) {
            repo.write("f.txt", numbered("\n", {{2, "unstaged work"}, {18, "more work"}}));
        }
        ::chmod((repo.path() / "f.txt").c_str(), 0600);
        const std::string before = repo.read("f.txt");
        // Taken after the chmod, which would otherwise change the stamp by itself.
        const FileStamp stamp = file_stamp(repo.path() / "f.txt");
        const Pending p = pending(source, std::nullopt);
        // Replaced only once the Pending exists, so that just the job's own apply runs under the
        // limit.
        native_hunk_rollback_testing::set_apply_runner(apply_on_full_disk);
        auto result = run(p);
        native_hunk_rollback_testing::set_apply_runner(nullptr);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("回滚区块失败：")) << result.error();
        EXPECT_TRUE(result.error().ends_with("\n文件保持原样，没有被修改。")) << result.error();
        EXPECT_EQ(repo.read("f.txt"), before);
        // Not written and put back: never touched at all.
        EXPECT_EQ(file_stamp(repo.path() / "f.txt"), stamp);
        // A half-written file next to the original or inside .git would show up here.
        for (const fs::path& folder : {repo.path(), repo.path() / ".git"}) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                EXPECT_EQ(entry.path().filename().string().find("velto-"), std::string::npos) << entry.path();
            }
        }
    }
}

TEST_F(RollbackJob, UnsuitableTextIsRefusedBeforeAnything) {
    repo.write("f.txt", numbered("\n", {{2, "LINE 2"}}));
    Pending p = pending(worktree, 0);
    // The diff has one hunk, so index 5 lies outside it. The target is changed after the Pending
    // is made, so that it is the job that meets the bad index.
    p.target = Target::one(5);
    expect_refused(p, "所选区块已不存在，请重新选择。");
    // A folder without a repository. The job checks the root before it looks at the target, so the
    // bad index is not mentioned.
    const std::string plain = sandbox.dir("plain").string();
    auto none = execute(plain, p);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with("仓库目录已不再是独立的 Git 仓库：" + plain + "\n")) << none.error();
}

TEST_F(RollbackJob, ABinaryFileIsRefusedAsBinary) {
    // A binary file's diff has no hunk at all: the refusal says what the file is, not that a hunk
    // went missing.
    constexpr const char* kBinary = "此文件是二进制文件，没有可回滚的文本区块。";
    // The leading NUL makes git treat the file as binary. It is added by count because a literal
    // beginning with it would end there.
    const auto binary = [](std::string_view text) { return std::string(1, '\0') + std::string(text); };
    repo.commit_file("b.bin", binary("one\n"), "binary");
    const std::string id = repo.commit_file("b.bin", binary("two\n"), "binary edit");
    repo.write("b.bin", binary("three\n"));
    // One snapshot serves all rows, as refusing a Pending changes nothing in the repository.
    const SnapshotPtr s = snap();
    struct Case {
        const char* name;
        Source source;
        std::optional<std::size_t> hunk;  // none: the whole file
    } cases[] = {
        {"the working tree's change, whole file", Source{Source::Worktree{"b.bin"}}, std::nullopt},
        {"a commit's change, whole file", Source{Source::Commit{id, "b.bin"}}, std::nullopt},
        {"the working tree's change, its first hunk", Source{Source::Worktree{"b.bin"}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string diff = diff_of(c.source);
        ASSERT_NE(diff.find("Binary files "), std::string::npos) << diff;
        // The refusal comes while the Pending is being made, so nothing is ever handed to the job.
        auto p = c.hunk ? Pending::one(c.source, diff, *c.hunk, *s) : Pending::all(c.source, diff, *s);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error(), kBinary);
    }
}

// Works on a hand-made snapshot and diff text, without any repository. Making a Pending needs only
// these and the file's stamp; the diff is read again when the job runs.
TEST(RollbackSource, DescriptionsAndLabels) {
    const Source commit{Source::Commit{"abcdef1234567890", "a.txt"}};
    // Shows the first seven characters of the id: abcdef1234567890 becomes abcdef1. An id shorter
    // than that, such as abc below, is shown whole.
    EXPECT_EQ(commit.description(false), "历史提交 abcdef1 的变更将反向应用到工作区；不会改写提交或暂存区。");
    EXPECT_EQ(commit.description(true), commit.description(false));
    EXPECT_EQ((Source{Source::Commit{"abc", "a"}}).description(true),
              "历史提交 abc 的变更将反向应用到工作区；不会改写提交或暂存区。");
    const Source worktree{Source::Worktree{"a.txt"}};
    EXPECT_EQ(worktree.description(false), "此区块的未暂存修改将从工作区撤销；暂存区保持原样。");
    EXPECT_EQ(worktree.description(true), "此文件的所有未暂存修改将从工作区撤销；暂存区保持原样。");

    Snapshot snap;
    // The file cannot exist under this root. The stamp then records ENOENT as its state instead of
    // making the Pending fail.
    snap.root = "/nonexistent";
    snap.branch = "main";
    snap.head = "abc";
    const std::string diff = "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@ fn\n-a\n+b\n"
                             "@@ -9 +9 @@\n-c\n+d\n";
    auto all = Pending::all(worktree, diff, snap);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->label, "此文件的全部 2 个区块");
    EXPECT_EQ(all->target, Target::all());
    EXPECT_EQ(all->stamp.error, ENOENT);
    auto one = Pending::one(worktree, diff, 0, snap);
    ASSERT_TRUE(one) << one.error();
    // The label is the hunk's full header line, including the text that follows the second "@@".
    EXPECT_EQ(one->label, "@@ -1 +1 @@ fn");
    EXPECT_EQ(one->head, "abc");
    EXPECT_EQ(one->branch, "main");
    auto added = Pending::all(worktree, "diff --git a/n b/n\nnew file mode 100644\n--- /dev/null\n+++ b/n\n@@ -0,0 +1 @@\n+x\n", snap);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), "此区块涉及新增、删除、重命名、权限或二进制变更，暂不支持单独回滚。");
}

// ---- The application's steps -----------------------------------------------------------------

class RollbackApp : public RollbackJob {
protected:
    void open() {
        auto s = snap();
        // A background fetch adopted in `settle` would ask for the shown diff again.
        app->monitor.auto_fetch = false;
        app->apply_snapshot(s, false);
    }
    // Looks the commit up in the adopted snapshot, so commits made after open() are not found.
    std::size_t commit_index(const std::string& id) const {
        const auto& commits = app->snapshot->commits;
        for (std::size_t i = 0; i < commits.size(); ++i) {
            if (commits[i].hash == id) return i;
        }
        ADD_FAILURE() << "no commit " << id;
        return 0;
    }
    // Selects a commit in the history and loads its diff, for one file or, without a path, for the
    // whole commit. A `shown_id` gives the diff another spelling of the commit than the selected
    // one, to see whether the two are still taken as a match.
    void show_commit_file(const std::string& id, std::optional<std::string> path, std::string shown_id = "") {
        app->history_selection = commit_index(id);
        app->selected_file = path ? *path : "f.txt";
        app->start_commit_diff(shown_id.empty() ? id : shown_id, path);
        settle(*app);
    }
    void show_worktree_file(const std::string& path, bool staged) {
        // A commit that is still selected would belong to another view than the working-tree diff
        // loaded next.
        app->history_selection.reset();
        app->start_group_diff(path, staged);
        settle(*app);
    }
    std::unique_ptr<VeltoApp> app = make_app();
};

// A roll-back is offered only for an unstaged diff or for one existing text file of a commit. The
// rows show what is turned down: the staged side, untracked files, whole commits, a commit id that
// is not the full hash, and changes that are not plain edits of a file's lines.
TEST_F(RollbackApp, OnlyOneFileOfTheWorkingTreeOrOfACommitIsASource) {
    Repo inner = Repo::init(sandbox.dir("inner"));
    inner.commit_file("in.txt", "v1\n", "one");
    repo.git({"submodule", "add", "-q", inner.path().string(), "sub"});
    repo.commit("add submodule");
    Repo(repo.path() / "sub").commit_file("in.txt", "v2\n", "two");
    const std::string sub = repo.commit("move submodule");
    const std::string added = repo.commit_file("new.txt", "one\ntwo\n", "add");
    repo.commit_file("r1.txt", "rename me\nplease\n", "before rename");
    repo.git({"mv", "r1.txt", "r2.txt"});
    const std::string renamed = repo.commit("rename");
    repo.commit_file("m.sh", "echo\n", "script");
    ::chmod((repo.path() / "m.sh").c_str(), 0755);
    const std::string moded = repo.commit("mode");
    repo.commit_file("bin.dat", std::string("a\0b", 3), "binary");
    const std::string binary = repo.commit_file("bin.dat", std::string("c\0d", 3), "binary edit");
    const std::string edit = repo.commit_file("f.txt", numbered("\n", {{2, "LINE 2"}}), "edit");
    repo.write("f.txt", numbered("\n", {{2, "LINE 2"}, {18, "mine"}}));
    repo.write("g.txt", "staged\n");
    repo.git({"add", "g.txt"});
    repo.write("u.txt", "untracked\n");
    // Opened last, so that the snapshot contains all the commits that the rows select by id.
    open();

    struct Case {
        const char* name;
        std::function<void()> show;
        std::optional<Source> source;
    } cases[] = {
        {"unstaged diff", [&] { show_worktree_file("f.txt", false); }, Source{Source::Worktree{"f.txt"}}},
        {"staged diff", [&] { show_worktree_file("g.txt", true); }, std::nullopt},
        {"untracked file", [&] { show_worktree_file("u.txt", false); }, std::nullopt},
        {"one file of a commit", [&] { show_commit_file(edit, "f.txt"); }, Source{Source::Commit{edit, "f.txt"}}},
        {"whole commit", [&] { show_commit_file(edit, std::nullopt); }, std::nullopt},
        {"commit named by a short id", [&] { show_commit_file(edit, "f.txt", edit.substr(0, 12)); }, std::nullopt},
        {"file the commit added", [&] { show_commit_file(added, "new.txt"); }, std::nullopt},
        {"renamed file", [&] { show_commit_file(renamed, "r2.txt"); }, std::nullopt},
        {"mode change", [&] { show_commit_file(moded, "m.sh"); }, std::nullopt},
        {"binary file", [&] { show_commit_file(binary, "bin.dat"); }, std::nullopt},
        {"submodule", [&] { show_commit_file(sub, "sub"); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.show();
        // A diff still being loaded would leave its receiver here, and the next line would then
        // judge the wrong text.
        ASSERT_FALSE(app->diff_receiver);
        EXPECT_EQ(app->displayed_hunk_source(), c.source) << app->diff_key << "\n" << app->diff_text;
        // With nothing else running, both flags of the gate follow from whether there is a source.
        EXPECT_EQ(app->hunk_rollback_gate(), (Gate{c.source.has_value(), c.source.has_value()}));
    }
}

// The first flag tells whether the diff on display has something to roll back, the second whether
// that may start now. A running job, another dialog or an open roll-back each clear only the
// second one.
TEST_F(RollbackApp, TheGateClosesWhileAnythingElseRuns) {
    repo.write("f.txt", numbered("\n", {{2, "LINE 2"}}));
    open();
    show_worktree_file("f.txt", false);
    EXPECT_EQ(app->hunk_rollback_gate(), (Gate{true, true}));
    app->start_group_diff("f.txt", false);  // loading again
    EXPECT_EQ(app->hunk_rollback_gate(), (Gate{false, false}));  // the loading text has no hunk
    settle(*app);
    app->busy = true;
    EXPECT_EQ(app->hunk_rollback_gate(), (Gate{true, false}));
    app->busy = false;
    app->rollback_dialog = native_rollback_ui::RollbackDialog{native_rollback_ui::Confirmation{}};
    EXPECT_EQ(app->hunk_rollback_gate(), (Gate{true, false}));
    app->rollback_dialog.reset();
    app->begin_hunk_rollback(0);
    ASSERT_TRUE(app->hunk_rollback);
    EXPECT_EQ(app->hunk_rollback_gate(), (Gate{true, false}));
    // A second request while one is open does nothing.
    const Pending open_one = *app->hunk_rollback;
    app->begin_file_rollback();
    EXPECT_EQ(app->hunk_rollback->target, open_one.target);
}

// The states loaded with the diff are enough to turn down a hopeless request, so no dialog opens
// for it. A mismatch is reported as an error, whereas a hunk that is already undone only gets a
// status line, since there is nothing left to do.
TEST_F(RollbackApp, StatesDecideBeforeTheDialogOpens) {
    const std::string id = repo.commit_file("f.txt", numbered("\n", {{2, "LINE 2"}, {18, "LINE 18"}}), "edit");
    repo.write("f.txt", numbered("\n", {{2, "LINE 2"}, {17, "seventeen"}}));  // hunk 1 undone by hand and edited
    open();
    show_commit_file(id, "f.txt");
    ASSERT_EQ(app->diff_hunks, (std::vector<HunkState>{HunkState::Available, HunkState::Mismatch}));
    app->begin_hunk_rollback(1);
    EXPECT_EQ(app->error_message, "此区块与当前工作区不匹配，无法安全回滚；请刷新差异后检查文件。");
    EXPECT_FALSE(app->hunk_rollback);
    // Cleared so that the next check cannot be satisfied by the message before it.
    app->error_message.reset();
    app->begin_file_rollback();
    // The whole file is refused although its first hunk is available: all hunks are applied
    // together, and one that does not fit would make the patch fail.
    EXPECT_EQ(app->error_message, "此文件有已回滚或无法安全应用的区块；请只回滚仍可操作的区块。");
    app->error_message.reset();

    repo.write("f.txt", numbered("\n", {{2, "LINE 2"}}));
    show_commit_file(id, "f.txt");
    ASSERT_EQ(app->diff_hunks, (std::vector<HunkState>{HunkState::Available, HunkState::RolledBack}));
    app->begin_hunk_rollback(1);
    EXPECT_EQ(app->status_text, "此区块已在工作区回滚。");
    EXPECT_FALSE(app->hunk_rollback);
    EXPECT_FALSE(app->error_message);
    app->begin_hunk_rollback(0);
    ASSERT_TRUE(app->hunk_rollback);
    EXPECT_EQ(app->hunk_rollback->source, (Source{Source::Commit{id, "f.txt"}}));
}

// Follows one roll-back through the application: the dialog closes, the job runs, its snapshot is
// adopted and the diff is loaded again. Each settle lets one round of this work finish, and a
// round can start the next, so their number and order matter.
TEST_F(RollbackApp, ConfirmRunsTheJobAndTheDiffIsReadAgain) {
    repo.write("f.txt", numbered("\n", {{2, "LINE 2"}, {18, "LINE 18"}}));
    open();
    show_worktree_file("f.txt", false);
    app->begin_hunk_rollback(0);
    ASSERT_TRUE(app->hunk_rollback);
    EXPECT_EQ(app->hunk_rollback->label, "@@ -1,5 +1,5 @@");
    app->confirm_hunk_rollback();
    // Closed at once and not when the job ends, so a second confirmation finds nothing to run.
    EXPECT_FALSE(app->hunk_rollback);
    EXPECT_TRUE(app->busy);
    EXPECT_EQ(app->status_text, "正在回滚区块…");
    settle(*app);  // the job; its snapshot asks for the diff again
    EXPECT_EQ(app->status_text, "仓库状态已更新");
    settle(*app);  // the diff, and the status read that follows every job
    settle(*app);  // the diff that read asks for again
    EXPECT_EQ(repo.read("f.txt"), numbered("\n", {{18, "LINE 18"}}));
    {
        runner_testing::OffGuiThread off_gui;  // the test's own read of the diff
        // The text on display must equal a fresh read of the diff; the token plays no part in this
        // comparison.
        EXPECT_EQ(app->diff_text, native_history::load_group_diff(repo.path().string(), "f.txt", false, 0)->text);
    }
    EXPECT_EQ(app->diff_text.find("LINE 2"), std::string::npos);

    // Rolling back the last hunk takes the file out of its group and the diff off the screen.
    app->begin_file_rollback();
    ASSERT_TRUE(app->hunk_rollback);
    EXPECT_EQ(app->hunk_rollback->label, "此文件的全部 1 个区块");
    app->confirm_hunk_rollback();
    settle(*app);
    EXPECT_EQ(repo.read("f.txt"), numbered());
    EXPECT_TRUE(app->diff_text.empty());
    EXPECT_FALSE(app->selected_file);

    // Confirming while another job runs drops the roll-back without a word.
    repo.write("f.txt", numbered("\n", {{2, "LINE 2"}}));
    show_worktree_file("f.txt", false);
    app->begin_hunk_rollback(0);
    // Set after the dialog has opened, since the gate would not have let it open while busy.
    app->busy = true;
    app->confirm_hunk_rollback();
    EXPECT_FALSE(app->hunk_rollback);
    EXPECT_EQ(repo.read("f.txt"), numbered("\n", {{2, "LINE 2"}}));
}

// ---- The dialog ----------------------------------------------------------------------------

class RollbackDialog : public test::ShellTest {
protected:
    // Brings the application to the point where the unstaged diff of f.txt is on display. The
    // final settle is needed because a roll-back can only begin on a diff that has finished
    // loading.
    void SetUp() override {
        repo.commit_file("f.txt", numbered(), "base");
        repo.write("f.txt", numbered("\n", {{2, "LINE 2"}}));
        auto s = [&] {
            runner_testing::OffGuiThread off_gui;  // the test's own read, as a load job makes it
            return read_repo(repo.path().string());
        }();
        ASSERT_TRUE(s) << s.error();
        app->apply_snapshot(*s, false);
        app->start_group_diff("f.txt", false);
        settle(*app);
    }
    Repo repo = Repo::init(sandbox.dir("repo"));
    std::unique_ptr<VeltoApp> app = make_app();
};

// Tries the three ways out of the dialog. Cancel and Escape must drop the request without starting
// a job, and only the confirm button may lead to a write. The dialog is opened anew for each, as
// every way out clears the request.
TEST_F(RollbackDialog, ShowsWhatGoesAndClosesOrStartsTheJob) {
    app->begin_hunk_rollback(0);
    frame(*app);
    frame(*app);
    for (const char* text : {"回滚区块", "文件：f.txt", "@@ -1,5 +1,5 @@", "此区块的未暂存修改将从工作区撤销；暂存区保持原样。",
                             "只处理这一个区块；如果仓库或文件已变化，操作会被拒绝。", "确认回滚此区块", "取消"}) {
        EXPECT_TRUE(shown(text)) << text << " in " << all_texts();
    }
    click(*app, at("取消"));
    EXPECT_FALSE(app->hunk_rollback);
    // Cancelling must not leave the application waiting for a job that never started.
    EXPECT_FALSE(app->busy);

    app->begin_file_rollback();
    frame(*app);
    frame(*app);
    EXPECT_TRUE(shown("回滚此文件所有区块"));
    EXPECT_TRUE(shown("此文件的全部 1 个区块"));
    frame(*app, ImVec2(-1, -1), false, true);  // Escape
    EXPECT_FALSE(app->hunk_rollback);

    app->begin_file_rollback();
    frame(*app);
    frame(*app);
    click(*app, at("确认回滚所有区块"));
    EXPECT_FALSE(app->hunk_rollback);
    EXPECT_TRUE(app->busy);
    EXPECT_EQ(app->status_text, "正在回滚区块…");
    settle(*app);
    EXPECT_EQ(repo.read("f.txt"), numbered());
}

}  // namespace
}  // namespace velto::native_hunk_rollback

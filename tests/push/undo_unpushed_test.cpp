// One unpushed commit taken out of the branch, with its changes staged. The server is never asked.
#include <gtest/gtest.h>

#include "push/selective_push.h"
#include "push_fixture.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace native_selective_push;
using test::Repo;

// Drives undo_unpushed_commit, which takes one outgoing commit out of the branch and leaves its
// changes staged. Undoing the newest commit just moves the branch back; undoing an older one
// rebuilds those after it and moves the branch once at the end. Tests load a dialog, call the
// undo, then compare HEAD, index and files with what was there before. TearDown adds a check
// shared by them all: the server saw no request.
class UndoUnpushed : public test::PushTest {
public:
    void SetUp() override {
        PushTest::SetUp();
        clone_work();
    }
    // The count covers the whole test, set-up included, so tests that need something on the server
    // push and fetch by folder path instead of through the remote.
    void TearDown() override {
        EXPECT_EQ(server->requests().size(), 0u) << "the undo asked the server";
        PushTest::TearDown();
    }
};

TEST_F(UndoUnpushed, TheNewestCommitMovesTheBranchOnceAndNothingElse) {
    commit_abc();
    // Loaded before the log is cleared, so the counts below cover the undo alone.
    PushDialog dialog = load();
    const std::string staged_before = work->git({"diff", "--cached", "--binary"});
    const auto files_before = test::work_files(work->path());
    argv_log->clear();
    auto undone = undo_unpushed_commit(std::move(dialog), id_c, identity);
    ASSERT_TRUE(undone) << undone.error();
    // One ref update does the whole undo. A worktree would be needless work here, and a reset
    // could touch the user's index or files.
    EXPECT_EQ(argv_log->count_with({"update-ref"}), 1u);
    EXPECT_EQ(argv_log->count_with({"worktree"}), 0u);
    EXPECT_EQ(argv_log->count_with({"reset"}), 0u);
    EXPECT_EQ(work->head(), id_b);
    EXPECT_EQ(work->rev("HEAD^"), id_a);
    EXPECT_EQ(work->git({"diff", "--cached", "--name-status"}), "A\tc.txt\n");
    EXPECT_EQ(test::work_files(work->path()), files_before);
    // Nothing was staged at the start, so the staged c.txt found above can come only from the
    // undo.
    EXPECT_EQ(staged_before, "");
    // Three commits were ahead before; A and B remain.
    EXPECT_EQ((*undone)->ahead, 2u);
}

TEST_F(UndoUnpushed, TheOldestOfThreeRebuildsTheOthersAndKeepsEverythingTheUserHad) {
    work->commit_file("s.txt", "s\n", "S");
    work->commit_file("u.txt", "u\n", "U");
    // Pushing by path and fetching the tracking ref by path puts S and U upstream without a
    // request to the HTTPS server, which TearDown would report.
    work->git({"push", "-q", (served / kRepoPath).string(), "main"});
    work->git({"fetch", "-q", (served / kRepoPath).string(), "+refs/heads/main:refs/remotes/origin/main"});
    const std::string upstream = work->head();
    commit_abc();
    // This is A's own patch, taken before A leaves the branch. After the undo the staged
    // difference of a.txt has to match it byte for byte.
    const std::string removed_diff = work->git({"diff", "--binary", upstream, id_a});
    // Staged, unstaged and untracked work the undo must keep as it is.
    work->write("s.txt", "s staged\n");
    work->git({"add", "s.txt"});
    work->write("u.txt", "u unstaged\n");
    work->write("new.txt", "untracked\n");
    // Limited to s.txt because the undo will add a.txt to the staged changes; each file is
    // compared separately afterwards.
    const std::string staged_diff = work->git({"diff", "--cached", "--binary", "--", "s.txt"});
    const auto files_before = test::work_files(work->path());

    argv_log->clear();
    auto undone = undo_unpushed_commit(load(), id_a, identity);
    ASSERT_TRUE(undone) << undone.error();
    const std::string tip = work->head(), middle = work->rev("HEAD^");
    // B and C now have other parents, so they must have new ids. The chain read here is upstream,
    // new B, new C.
    EXPECT_NE(tip, id_c);
    EXPECT_NE(middle, id_b);
    EXPECT_EQ(work->rev("HEAD^^"), upstream);
    // The rebuilt commits take the given identity as committer and keep the original author.
    for (const auto& rev : {tip, middle}) {
        EXPECT_EQ(work->git_line({"log", "-1", "--format=%cn <%ce>", rev}), "Alice <alice@example.com>");
        EXPECT_EQ(work->git_line({"log", "-1", "--format=%an <%ae>", rev}), "Velto Test <velto-test@example.com>");
    }
    EXPECT_EQ(work->git_line({"log", "-1", "--format=%s", tip}), "C");
    EXPECT_EQ(work->git_line({"log", "-1", "--format=%s", middle}), "B");
    // The branch's full name is part of the match because adding a worktree runs an update-ref of
    // its own. The branch itself may move just once, after both commits are rebuilt.
    EXPECT_EQ(argv_log->count_with({"update-ref", "refs/heads/main"}), 1u);
    EXPECT_EQ(work->git({"diff", "--cached", "--binary", "--", "a.txt"}), removed_diff);
    EXPECT_EQ(work->git({"diff", "--cached", "--binary", "--", "s.txt"}), staged_diff);
    // The list is exact: u.txt must not become staged, new.txt must stay untracked, and b.txt and
    // c.txt are already in the rebuilt commits.
    EXPECT_EQ(work->git({"diff", "--cached", "--name-only"}), "a.txt\ns.txt\n");
    EXPECT_EQ(test::work_files(work->path()), files_before);
}

TEST_F(UndoUnpushed, WithoutAnIdentityGitsOwnCommitterApplies) {
    commit_abc();
    // B is undone and not C, so that a commit has to be rebuilt and a committer is needed at all.
    auto undone = undo_unpushed_commit(load(), id_b, std::nullopt);
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(work->git_line({"log", "-1", "--format=%cn <%ce>", "HEAD"}), "Velto Test <velto-test@example.com>");
    EXPECT_EQ(work->rev("HEAD^"), id_a);
    EXPECT_EQ(work->git({"diff", "--cached", "--name-only"}), "b.txt\n");
}

TEST_F(UndoUnpushed, WithoutAnyCommitterGitSaysWhatIsMissingAndNothingChanges) {
    commit_abc();
    // No identity, no e-mail in git's configuration, and no guessing one from the host name.
    test::run_git(work->path(), {"config", "--global", "--unset", "user.email"});
    // Without this setting git may make up an address from the user and host names, and the undo
    // would succeed on some machines.
    work->git({"config", "user.useConfigOnly", "true"});
    const test::RepoState before = test::state_of(*work);
    // Undoing A forces B and C to be committed again, which is the step that needs the missing
    // committer.
    auto undone = undo_unpushed_commit(load(), id_a, std::nullopt);
    ASSERT_FALSE(undone);
    EXPECT_TRUE(undone.error().starts_with("Git 命令失败：Committer identity unknown")) << undone.error();
    EXPECT_NE(undone.error().find("no email was given"), std::string::npos) << undone.error();
    // The rebuild stops for lack of a committer, so the error must not contain the word for a
    // conflict and send the user looking for one.
    EXPECT_EQ(undone.error().find("冲突"), std::string::npos) << undone.error();
    EXPECT_EQ(test::state_of(*work), before);
    EXPECT_EQ(work->head(), id_c);
}

// The dialog and the repository are brought out of step in a different way per row. Where the
// dialog is loaded before the change, it stands for one left open while something else happened.
TEST_F(UndoUnpushed, RefusalsLeaveTheRepositoryAsItWas) {
    struct Case {
        const char* name;
        // Builds the history and returns the dialog and the id to undo.
        std::function<std::pair<PushDialog, std::string>(UndoUnpushed&)> setup;
        std::string message;  // exact, or the start when `prefix_only`
        bool prefix_only = false;
    };
    const Case cases[] = {
        {"a later commit does not apply without it",
         [](UndoUnpushed& t) {
             const std::string first = t.work->commit_file("f.txt", "1\n", "F1");
             const std::string second = t.work->commit_file("f.txt", "2\n", "F2");
             // The check at the end of the loop builds the expected text from id_b, so the setup
             // stores the commit that will fail to apply. F2 changes a file that F1 created, and
             // without F1 there is nothing to change.
             t.id_b = second;
             return std::pair{t.load(), first};
         },
         "重建后续提交 ", true},
        {"a merge after it",
         [](UndoUnpushed& t) {
             const std::string first = t.work->commit_file("a.txt", "a\n", "A");
             // The side branch leaves from base, so the history after A contains a merge commit
             // and is no longer a single line that can be replayed.
             t.work->branch("side", t.base);
             t.work->checkout("side");
             t.work->commit_file("x.txt", "x\n", "X");
             t.work->checkout("main");
             t.work->merge("side", "M");
             return std::pair{t.load(), first};
         },
         "此提交之后的历史包含合并或分叉，无法安全地只撤销这一项。"},
        {"a root commit",
         [](UndoUnpushed& t) {
             // An orphan branch begins with a commit that has no parent, so there is no commit
             // left to build on once it is taken out.
             t.work->git({"checkout", "-q", "--orphan", "fresh"});
             const std::string root = t.work->commit_file("r.txt", "r\n", "root");
             t.work->commit_file("r2.txt", "r\n", "second");
             // The new branch needs an upstream, or the refusal would be about the missing
             // upstream and not about the root commit.
             t.work->git({"branch", "-q", "--set-upstream-to", "origin/main"});
             return std::pair{t.load(), root};
         },
         "此提交之后的历史包含合并或分叉，无法安全地只撤销这一项。"},
        {"an unfinished merge",
         [](UndoUnpushed& t) {
             t.commit_abc();
             auto d = t.load();
             // Writing this ref is enough for git to regard a merge as in progress. It happens
             // after the load, so the undo has to look at the repository again and cannot rely on
             // the dialog.
             t.work->git({"update-ref", "MERGE_HEAD", t.base});
             return std::pair{std::move(d), t.id_c};
         },
         "当前有未完成的合并，请先完成它。"},
        {"an unfinished cherry-pick",
         [](UndoUnpushed& t) {
             t.commit_abc();
             auto d = t.load();
             t.work->git({"update-ref", "CHERRY_PICK_HEAD", t.base});
             return std::pair{std::move(d), t.id_c};
         },
         "当前有未完成的拣选，请先完成它。"},
        {"an unfinished revert",
         [](UndoUnpushed& t) {
             t.commit_abc();
             auto d = t.load();
             t.work->git({"update-ref", "REVERT_HEAD", t.base});
             return std::pair{std::move(d), t.id_c};
         },
         "当前有未完成的还原，请先完成它。"},
        // git's own mark of a patch series in the rebase's folder.
        {"an unfinished git am",
         [](UndoUnpushed& t) {
             t.commit_abc();
             auto d = t.load();
             test::write_file(t.work->path() / ".git/rebase-apply/applying", "");
             return std::pair{std::move(d), t.id_c};
         },
         "当前有未完成的补丁应用（git am），请先完成它。"},
        // A sequence whose stopped pick was thrown away (`git reset --merge`) keeps only its list;
        // git's status still calls it a cherry-pick in progress.
        {"a cherry-pick sequence without its ref",
         [](UndoUnpushed& t) {
             t.commit_abc();
             auto d = t.load();
             // No CHERRY_PICK_HEAD exists in this row, so a check for that ref alone would let the
             // undo through.
             test::write_file(t.work->path() / ".git/sequencer/todo", "pick " + t.base + " base\n");
             return std::pair{std::move(d), t.id_c};
         },
         "当前有未完成的拣选，请先完成它。"},
        {"a commit since the dialog opened",
         [](UndoUnpushed& t) {
             t.commit_abc();
             auto d = t.load();
             t.work->commit_file("late.txt", "late\n", "late");
             return std::pair{std::move(d), t.id_b};
         },
         "本地分支或提交已变化，请重新打开推送框。"},
        {"another upstream",
         [](UndoUnpushed& t) {
             t.commit_abc();
             auto d = t.load();
             // The other upstream points to base as well, so the outgoing commits are the same as
             // before. Just the upstream's name differs, and that has to be enough to refuse.
             t.work->git({"update-ref", "refs/remotes/origin/other", t.base});
             t.work->git({"branch", "-q", "--set-upstream-to", "origin/other"});
             return std::pair{std::move(d), t.id_b};
         },
         "本地分支的跟踪关系已变化，请重新打开推送框。"},
        {"the tracking ref moved",
         [](UndoUnpushed& t) {
             t.commit_abc();
             auto d = t.load();
             // Now A counts as pushed, and the list of outgoing commits shrinks from three to two
             // behind the dialog's back.
             t.work->git({"update-ref", "refs/remotes/origin/main", t.id_a});
             return std::pair{std::move(d), t.id_b};
         },
         "远程跟踪状态已变化，请重新打开推送框。"},
        {"no upstream in the dialog",
         [](UndoUnpushed& t) {
             t.commit_abc();
             auto d = t.load();
             d.upstream.reset();
             return std::pair{std::move(d), t.id_b};
         },
         "当前分支没有上游，无法确定预推送提交。"},
        {"not an outgoing commit",
         [](UndoUnpushed& t) {
             t.commit_abc();
             // Base is already on the upstream, so it exists in the history but is not among the
             // outgoing commits.
             return std::pair{t.load(), t.base};
         },
         "该提交不在当前预推送列表中。"},
        {"the outgoing list differs",
         [](UndoUnpushed& t) {
             t.commit_abc();
             auto d = t.load();
             // Shortens the list the dialog remembers. B, the middle commit, is still in it, so
             // finding the id is not enough; the whole list has to match the current one.
             d.commits.pop_back();
             return std::pair{std::move(d), t.id_b};
         },
         "预推送提交已变化，请刷新后重试。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh clone for each row keeps marks such as MERGE_HEAD or a half-built history from
        // reaching the next one.
        clone_work(std::string("work-") + c.name);
        auto [dialog, id] = c.setup(*this);
        const test::RepoState before = test::state_of(*work);
        // All refs are listed separately because equal RepoState values do not rule out a moved
        // tracking ref.
        const std::string refs = work->git({"for-each-ref"});
        auto undone = undo_unpushed_commit(std::move(dialog), id, identity);
        ASSERT_FALSE(undone);
        if (c.prefix_only) {
            // This message goes on with git's own output about the conflict, so just its start,
            // with the short id of the failing commit, and its last lines can be compared.
            EXPECT_TRUE(undone.error().starts_with(c.message + id_b.substr(0, 7) + " 时发生冲突：")) << undone.error();
            EXPECT_TRUE(undone.error().ends_with("\n原分支和文件未修改。请先处理提交之间的依赖。")) << undone.error();
        } else {
            EXPECT_EQ(undone.error(), c.message);
        }
        EXPECT_EQ(test::state_of(*work), before);
        EXPECT_EQ(work->git({"for-each-ref"}), refs);
        expect_no_temporaries(*work);
    }
}

TEST_F(UndoUnpushed, WhatAnEndedRebaseLeavesBehindDoesNotBlockTheUndo) {
    // A rebase stopped at a conflict, resolved and continued, as a terminal user ends one.
    work->branch("topic");
    work->checkout("topic");
    work->commit_file("t.txt", "topic\n", "topic");
    work->checkout("main");
    work->commit_file("t.txt", "main\n", "main side");
    work->checkout("topic");
    // Both branches add t.txt with different content, so the rebase stops with a conflict and
    // git's non-zero exit arrives here as an exception.
    EXPECT_THROW(work->git({"rebase", "main"}), std::runtime_error);
    work->write("t.txt", "both\n");
    work->git({"add", "t.txt"});
    // Continuing would open an editor for the commit message; the command true exits at once and
    // accepts the message as it is.
    work->git({"-c", "core.editor=true", "rebase", "--continue"});
    // Git leaves this ref behind when the rebase has ended. If it were missing, the test would
    // prove nothing, so the test stops here.
    ASSERT_TRUE(fs::exists(work->path() / ".git/REBASE_HEAD"));
    work->checkout("main");

    commit_abc();
    // REBASE_HEAD must not be read as a rebase still running, or the user could not undo anything
    // until the leftover ref was gone.
    auto undone = undo_unpushed_commit(load(), id_c, identity);
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(work->head(), id_b);
    EXPECT_EQ(work->git({"diff", "--cached", "--name-status"}), "A\tc.txt\n");
}

// Covers the gap between the undo's checks and its final ref update. The update has to depend on
// the branch still being at C; otherwise it would drop the commit made in between.
TEST_F(UndoUnpushed, ACommitMadeJustBeforeTheFinalUpdateStays) {
    struct Case {
        const char* name;
        std::string undo;  // "A" rebuilds B and C; "C" only moves the branch
    } cases[] = {{"after a rebuild", "A"}, {"the newest", "C"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clone_work(std::string("work-") + c.name);
        commit_abc();
        PushDialog dialog = load();
        // Somebody commits in a terminal right before the branch moves (the word is the reflog
        // message of that one update: "worktree add" runs an update-ref of its own).
        argv_log->trigger_once("velto: 撤销未推送的提交", "git -C '" + work->path().string() +
                                                 "' commit -q --allow-empty -m sneaky && git -C '" +
                                                 work->path().string() + "' rev-parse HEAD\n");
        // Both ways of undoing are tried, since the one that rebuilds has a temporary worktree to
        // clean up when the last step is refused.
        auto undone = undo_unpushed_commit(std::move(dialog), c.undo == "A" ? id_a : id_c, identity);
        ASSERT_TRUE(argv_log->trigger_fired());
        ASSERT_FALSE(undone);
        EXPECT_EQ(undone.error(), "本地分支或提交已变化，请重新打开推送框。");
        const std::string sneaky = argv_log->trigger_output();
        // The branch stays at the other commit. rev-parse ends its output with a newline, so one
        // is added to the id here.
        EXPECT_EQ(work->head() + "\n", sneaky);
        // The parent is the original C, so no rebuilt commit reached the branch.
        EXPECT_EQ(work->rev("HEAD^"), id_c);
        expect_no_temporaries(*work);
    }
}

}  // namespace
}  // namespace velto

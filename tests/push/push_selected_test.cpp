// Only the ticked commits to the upstream, against the HTTPS fixture; and the temporary worktree
// the copies are made in.
#include <gtest/gtest.h>

#include "git/runner.h"
#include "push/selective_push.h"
#include "push_fixture.h"

// POSIX leaves it to the program to declare environ. The test on inherited variables walks it to
// copy the real environment before adding its own entries.
extern char** environ;

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace native_selective_push;
using test::Repo;

// Drives push_selected against a served repository that the tests can also read directly. A test
// starts with a work clone holding the unpushed commits id_a, id_b and id_c, ticks some of them
// with ticked(), pushes, and then compares the server's refs and commits with what was picked.
// State snapshots taken before the push show that the user's own clone was left alone.
class PushSelected : public test::PushTest {
public:
    // The order matters: commit_abc adds its commits to the clone that clone_work has just made,
    // and both build on what the base SetUp prepares.
    void SetUp() override {
        PushTest::SetUp();
        clone_work();
        commit_abc();
    }

    // Loads the dialog afresh and hands back its commit selection with exactly the given ids
    // ticked. An empty list gives a selection with nothing ticked, and an id that is not among the
    // commits is silently ignored, so a wrong id shows up later as a different push.
    PushSelectionDialog ticked(std::initializer_list<std::string> ids) const {
        PushDialog dialog = load();
        EXPECT_TRUE(dialog.selection);
        // EXPECT_TRUE records the failure but lets the function run on, and ASSERT cannot be used
        // in a function that returns a value. This return keeps the lines below from dereferencing
        // an empty selection.
        if (!dialog.selection) return {};
        // The flag is assigned for each commit, not just switched on, so a tick that load() may
        // have set by default does not leak into a test.
        for (auto& c : dialog.selection->commits) c.selected = std::find(ids.begin(), ids.end(), c.id) != ids.end();
        return std::move(*dialog.selection);
    }

    // Reads one commit straight from the served repository, so the answer does not depend on the
    // work clone's tracking refs. The rev can be an expression such as refs/heads/main^.
    std::string server_line(const std::string& format, const std::string& rev) const {
        return served_repo().git_line({"log", "-1", "--format=" + format, rev});
    }

    // The shell script a trigger runs to lock every temporary worktree of the work clone.
    std::string lock_worktrees() const {
        // The single quotes close before the * so that the shell still expands the pattern, while
        // the folder in front of it stays quoted. Git refuses to remove a locked worktree with a
        // single --force, which makes the ordinary removal fail.
        return "for d in '" + sandbox.tmp().string() + "'/velto-selective-push-*; do git -C '" +
               work->path().string() + "' worktree lock \"$d\"; done\n";
    }

    // After a test made the clean-up fail: what it left behind goes, so the common checks hold.
    void clean_up_by_hand() const {
        // Empties the temporary folder but keeps the folder itself, since the next row of a table
        // makes its worktree there again.
        for (const auto& e : fs::directory_iterator(sandbox.tmp())) fs::remove_all(e.path());
        // Git's prune skips locked worktrees, so their entries have to be deleted by hand. This
        // drops the entries of the user's own worktrees too, so it suits only tests that add none.
        fs::remove_all(work->path() / ".git" / "worktrees");
    }
};

// A and B sit directly on the server's tip, so B can be pushed under its own id and brings A
// along. C stays local, and no copies are needed.
TEST_F(PushSelected, TheOldestRunGoesAsItIsWithoutAWorktree) {
    const test::RepoState before = test::state_of(*work);
    // Set-up commands are dropped from the log here. ticked() runs after this, so the counts below
    // cover loading the list as well as the push.
    argv_log->clear();
    auto pushed = push_selected(ticked({id_a, id_b}), identity);
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(server_ref("refs/heads/main"), id_b);
    EXPECT_EQ(argv_log->count_with({"worktree"}), 0u);
    // The source side is B's commit id. Pushing HEAD or the branch name instead would send C too.
    EXPECT_EQ(argv_log->count_with({"push", "--no-follow-tags", "--no-recurse-submodules", "origin",
                                    id_b + ":refs/heads/main"}),
              1u);
    EXPECT_EQ(work->rev("refs/remotes/origin/main"), id_b);
    // The tracking ref has just moved from base to B and the states still compare equal, so
    // RepoState does not cover remote-tracking refs. They need a check of their own, as in the
    // line above.
    EXPECT_EQ(test::state_of(*work), before);
    expect_only_velto_header();
}

// When the picks leave a gap, new commits are made on the server's tip. For A and C the server
// ends with base, copy of A, copy of C; A is copied as well, although it already sits on base.
TEST_F(PushSelected, OtherChoicesAreCopiedOntoTheRemoteTip) {
    struct Case {
        const char* name;
        std::vector<std::string> picks;  // "A", "B", "C"
    } cases[] = {
        {"C alone", {"C"}},
        {"A and C", {"A", "C"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both the server and the tracking ref go back to base before the list is loaded.
        // Otherwise the second row would start on top of the copy of C that the first row pushed.
        served_repo().git({"update-ref", "refs/heads/main", base});
        work->git({"update-ref", "refs/remotes/origin/main", base});
        const std::map<std::string, std::string> ids = {{"A", id_a}, {"B", id_b}, {"C", id_c}};
        PushSelectionDialog sel = ticked({});
        for (auto& commit : sel.commits) {
            // The old value is kept in the expression because several picks are tried on one
            // commit. With picks A and C, a plain assignment would tick A in the first round and
            // untick it in the second.
            for (const auto& p : c.picks) commit.selected = commit.selected || commit.id == ids.at(p);
        }
        const test::RepoState before = test::state_of(*work);
        auto pushed = push_selected(std::move(sel), identity);
        ASSERT_TRUE(pushed) << pushed.error();

        // Newest copy first, down to R.
        std::string rev = "refs/heads/main";
        // Walks the picks backwards while rev gains one ^ per step. For A and C it reads
        // refs/heads/main as the copy of C, then refs/heads/main^ as the copy of A.
        for (auto it = c.picks.rbegin(); it != c.picks.rend(); ++it, rev += "^") {
            const std::string copy = server_line("%H", rev);
            EXPECT_NE(copy, ids.at(*it));
            EXPECT_TRUE(server_line("%B", rev).ends_with("(cherry picked from commit " + ids.at(*it) + ")"))
                << server_line("%B", rev);
            // The committer is the identity handed to push_selected, while the author checked next
            // stays the one who wrote the original commit.
            EXPECT_EQ(server_line("%cn <%ce>", rev), "Alice <alice@example.com>");
            EXPECT_EQ(server_line("%an", rev), "Velto Test");
        }
        // After the loop rev names the parent of the oldest copy, for A and C refs/heads/main^^.
        // It has to be the old tip, which proves that nothing unpicked came between.
        EXPECT_EQ(server_line("%H", rev), base);
        EXPECT_EQ(work->rev("refs/remotes/origin/main"), server_ref("refs/heads/main"));
        EXPECT_EQ(test::state_of(*work), before);
        expect_no_temporaries(*work);
    }
}

TEST_F(PushSelected, AConflictingCopyLeavesTheServerAlone) {
    // D changes what only B made: copied without B it cannot apply.
    const std::string d = work->commit_file("b.txt", "b changed\n", "D");
    // A still copies cleanly, so the failure comes in the middle of the work, with one copy
    // already made in the temporary worktree.
    PushSelectionDialog sel = ticked({id_a, d});
    const test::RepoState before = test::state_of(*work);
    const std::size_t pushes = push_requests();
    auto pushed = push_selected(std::move(sel), identity);
    ASSERT_FALSE(pushed);
    // The message has to name D, the commit that failed, by the first seven characters of its id,
    // and not A.
    EXPECT_TRUE(pushed.error().starts_with("复制提交 " + d.substr(0, 7) + " 时失败：")) << pushed.error();
    EXPECT_TRUE(pushed.error().ends_with("\n远程未修改，当前工作区未修改。")) << pushed.error();
    EXPECT_EQ(server_ref("refs/heads/main"), base);
    EXPECT_EQ(push_requests(), pushes);
    EXPECT_EQ(test::state_of(*work), before);
}

// Rows differ in what changed and when. A setup that reads the list first and then changes the
// repository returns a stale selection; one that changes things first returns a current selection
// that must fail for another reason.
TEST_F(PushSelected, RefusalsBeforeAnyPush) {
    struct Case {
        const char* name;
        std::function<PushSelectionDialog(PushSelected&)> setup;
        std::string message;
    };
    const Case cases[] = {
        {"a commit since the list was read",
         [](PushSelected& t) {
             auto sel = t.ticked({t.id_a});
             t.work->commit_file("late.txt", "late\n", "late");
             return sel;
         },
         "本地分支或远程跟踪状态已变化，请重新打开推送列表。"},
        {"the tracking ref moved",
         [](PushSelected& t) {
             auto sel = t.ticked({t.id_a});
             // Moves the tracking ref the way a fetch from elsewhere would. HEAD is unchanged, so
             // comparing the local branch alone would miss it.
             t.work->git({"update-ref", "refs/remotes/origin/main", t.id_a});
             return sel;
         },
         "本地分支或远程跟踪状态已变化，请重新打开推送列表。"},
        {"the server moved", [](PushSelected& t) {
             // The list is read after the server moved, but the clone has not fetched, so the
             // selection agrees with everything local. The server has to be asked to notice this.
             t.commit_upstream("up.txt", "up\n");
             return t.ticked({t.id_a});
         },
         "远程分支已有新变化；本次未推送。请先获取变更并重新选择。"},
        {"nothing ticked", [](PushSelected& t) { return t.ticked({}); }, "请至少选择一个提交。"},
        {"a separate push address",
         [](PushSelected& t) {
             // With a push address of its own, the repository that is read and the one that is
             // written differ, so a check of the first says nothing about the second.
             t.work->git({"remote", "set-url", "--push", "origin", t.server->url("team/other.git")});
             return t.ticked({t.id_a});
         },
         "此远程配置了多个地址或单独的推送地址，无法安全校验选择性推送目标。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the commit that the row about the moved server leaves behind. It must come before
        // the clone, whose tracking ref is meant to start at base.
        served_repo().git({"update-ref", "refs/heads/main", base});
        clone_work(std::string("work-") + c.name);
        commit_abc();
        PushSelectionDialog sel = c.setup(*this);
        // Taken after the setup, because a setup may itself move the server's branch.
        const std::string server_before = server_ref("refs/heads/main");
        const std::size_t pushes = push_requests();
        auto pushed = push_selected(std::move(sel), identity);
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.error(), c.message);
        EXPECT_EQ(push_requests(), pushes);
        EXPECT_EQ(server_ref("refs/heads/main"), server_before);
    }
}

TEST_F(PushSelected, AMergeThatWouldNeedCopyingIsRefusedBeforeTheNetwork) {
    // The side branch starts at base while main already holds A, B and C, so the merge cannot
    // fast-forward and M is a real merge commit.
    work->branch("side", base);
    work->checkout("side");
    work->commit_file("x.txt", "x\n", "X");
    work->checkout("main");
    const std::string m = work->merge("side", "M");
    const std::string after = work->commit_file("d.txt", "d\n", "D");
    const std::size_t requests = server->requests().size();
    // A, B and C stay unticked, so M cannot go to the server as it is and would have to be copied.
    // The list is loaded after the count above, so loading must not make a request either.
    auto pushed = push_selected(ticked({m, after}), identity);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error(), "所选提交包含合并提交，无法单独复制。请改选其祖先提交，或使用“全部推送”。");
    EXPECT_EQ(server->requests().size(), requests);
}

TEST_F(PushSelected, ALockedWorktreeIsStillRemovedWithItsOwnEntryOnly) {
    // The user's own worktree whose folder is missing for a moment must survive the clean-up.
    const fs::path theirs = sandbox.root() / "their-worktree";
    work->git({"worktree", "add", "-q", "--detach", theirs.string(), id_a});
    // The entry now points to a folder that does not exist, which is just what git worktree prune
    // deletes. A clean-up that pruned would take the user's entry along with its own.
    fs::rename(theirs, sandbox.root() / "unmounted");
    // The script locks the temporary worktree right before the first command holding the word
    // remove, so that command meets a lock that was not there when the worktree was made.
    argv_log->trigger_once("remove", lock_worktrees());
    auto pushed = push_selected(ticked({id_c}), identity);
    // Without this check the test would also pass if no such command had run and no lock had ever
    // been set.
    ASSERT_TRUE(argv_log->trigger_fired());
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_TRUE(fs::is_empty(sandbox.tmp()));
    const auto entries = std::distance(fs::directory_iterator(work->path() / ".git" / "worktrees"), fs::directory_iterator());
    EXPECT_EQ(entries, 1);
    EXPECT_NE(work->git({"worktree", "list", "--porcelain"}).find(theirs.string()), std::string::npos);
    // The folder goes back to its registered path so that git can remove this worktree in the
    // normal way and no entry is left over.
    fs::rename(sandbox.root() / "unmounted", theirs);
    work->git({"worktree", "remove", "--force", theirs.string()});
}

TEST_F(PushSelected, WhatCannotBeRemovedIsNamedAndThePushStillCounts) {
    struct Case {
        const char* name;
        std::vector<std::string> picks;
        std::string start;
    };
    // In the first row the server has already changed when the clean-up fails, so the message
    // carries the refresh prefix. In the second nothing was pushed, and the failed copy stays at
    // the front of the message.
    const Case cases[] = {
        {"after the push", {"C"}, std::string(test::kRefreshPrefix) + "已推送，但清理临时工作区 "},
        {"after a failed copy", {"A", "D"}, "复制提交 "},
    };
    const std::string d = work->commit_file("b.txt", "b changed\n", "D");
    const std::map<std::string, std::string> ids = {{"A", id_a}, {"C", id_c}, {"D", d}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        served_repo().git({"update-ref", "refs/heads/main", base});
        work->git({"update-ref", "refs/remotes/origin/main", base});
        PushSelectionDialog sel = ticked({});
        for (auto& commit : sel.commits) {
            for (const auto& p : c.picks) commit.selected = commit.selected || commit.id == ids.at(p);
        }
        // The lock alone is not enough, as the test above shows: the removal still succeeds. With
        // this switch on as well, the folder and its entry stay behind.
        push_testing::refuse_fallback_removal(true);
        argv_log->trigger_once("remove", lock_worktrees());
        auto pushed = push_selected(std::move(sel), identity);
        // Switched back before the assertion, which leaves the test when it fails and would
        // otherwise carry the setting into later tests.
        push_testing::refuse_fallback_removal(false);
        ASSERT_FALSE(pushed);
        EXPECT_TRUE(pushed.error().starts_with(c.start)) << pushed.error();
        EXPECT_NE(pushed.error().find("清理临时工作区 " + sandbox.tmp().string() + "/velto-selective-push-"),
                  std::string::npos)
            << pushed.error();
        EXPECT_NE(pushed.error().find("仍然残留：" + sandbox.tmp().string() + "/velto-selective-push-"), std::string::npos)
            << pushed.error();
        EXPECT_NE(pushed.error().find(".git/worktrees/velto-selective-push-"), std::string::npos) << pushed.error();
        clean_up_by_hand();
    }
}

TEST_F(PushSelected, TheWorktreeFolderIsPrivate) {
    // The script runs when the first cherry-pick starts, while the folder exists. It prints the
    // octal mode and the owner's number, for example "700 1000"; a second matching folder would
    // add a line and fail the comparison.
    argv_log->trigger_once("cherry-pick", "stat -c '%a %u' '" + sandbox.tmp().string() + "'/velto-selective-push-*\n");
    auto pushed = push_selected(ticked({id_c}), identity);
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(argv_log->trigger_output(), "700 " + std::to_string(::geteuid()) + "\n");
}

TEST_F(PushSelected, InheritedRepositoryVariablesCannotSendTheCopiesToTheUsersIndex) {
    std::vector<std::string> parent;
    // The real environment is copied first so that git still finds what it needs, such as PATH.
    // The added variables would point any git command that inherits them at the user's repository,
    // whatever folder it runs in.
    for (char** e = environ; *e; ++e) parent.emplace_back(*e);
    parent.push_back("GIT_DIR=" + (work->path() / ".git").string());
    parent.push_back("GIT_INDEX_FILE=" + (work->path() / ".git" / "index").string());
    parent.push_back("GIT_WORK_TREE=" + work->path().string());
    const std::string index_before = test::read_file(work->path() / ".git" / "index");
    const test::RepoState before = test::state_of(*work);
    // Read before the changed environment is set, so that just the push runs under it.
    PushSelectionDialog sel = ticked({id_a, id_c});
    runner_testing::set_parent_environment(parent);
    auto pushed = push_selected(std::move(sel), identity);
    // Reset ahead of the assertions, since a failed ASSERT returns at once and the override would
    // stay on.
    runner_testing::set_parent_environment(std::nullopt);
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(test::read_file(work->path() / ".git" / "index"), index_before);
    EXPECT_EQ(test::state_of(*work), before);
    EXPECT_TRUE(server_line("%B", "refs/heads/main").ends_with("(cherry picked from commit " + id_c + ")"));
}

// Both folders are made by one process, so the process id in the name cannot tell them apart; what
// follows it has to. Each one is then removed on its own while the work clone stays in use.
TEST_F(PushSelected, TwoWorktreesMadeTogetherHaveTheirOwnFolders) {
    const fs::path root = fs::canonical(work->path());
    auto first = TemporaryWorktree::create(root, base);
    auto second = TemporaryWorktree::create(root, base);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->path, second->path);
    EXPECT_EQ(first->path.parent_path(), fs::canonical(sandbox.tmp()));
    EXPECT_TRUE(first->path.filename().string().starts_with("velto-selective-push-" + std::to_string(::getpid()) + "-"));
    EXPECT_TRUE(fs::exists(second->path / "README.md"));
    EXPECT_TRUE(std::move(*first).remove());
    EXPECT_TRUE(std::move(*second).remove());
}

TEST_F(PushSelected, AWorktreeThatCannotBeAddedLeavesNothing) {
    // Forty hex digits have the form of a full object id, so git accepts the argument and fails
    // only because the repository holds no such commit.
    auto missing = TemporaryWorktree::create(fs::canonical(work->path()), std::string(40, 'e'));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Git 命令失败：")) << missing.error();
}

}  // namespace
}  // namespace velto

// Local branch writes against real repositories: every refusal leaves the refs and the branch
// configuration byte for byte as they were, and the command lines are exactly the documented ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "branch_checks.h"
#include "branches/branch_operations.h"
#include "support/remote_harness.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"

namespace velto::native_branch_tree {
namespace {

namespace fs = std::filesystem;
using test::Repo;

// The name has the shape a forced delete accepts: after the prefix come two runs of digits and
// eight hex digits. DeleteRefusalsChangeNothing tries a name with one hex digit less, and that one
// is refused.
constexpr const char* kBackup = "velto-backup/rollback-1765812345678901234-0-89ABCDEF";

// What no refusal may change: every ref and the repository's own configuration.
std::string repository_state(const Repo& repo) {
    // The upstream is listed beside each ref so that a lost or changed tracking relation shows up
    // as well. HEAD is not in the output of for-each-ref, so a switch to another branch goes
    // unnoticed here and needs a check of its own.
    return repo.git({"for-each-ref", "--format=%(refname) %(objectname) %(upstream)"}) +
           repo.git({"config", "--local", "--list"});
}

// After SetUp, main and merged stand on the first commit (base), side and the backup branch on a
// second commit (side) that main does not contain, and HEAD is on main. So merged can be deleted
// safely, while the other two can only go by force.
class LocalBranches : public test::SandboxTest {
protected:
    void SetUp() override {
        base = repo.commit_file("a.txt", "1\n", "first");
        // Both branches are made before the second commit. merged therefore stays on a commit that
        // main contains, which is what git asks for in a safe delete.
        repo.branch("merged");
        repo.branch("side");
        repo.checkout("side");
        side = repo.commit_file("side.txt", "s\n", "unmerged work");
        // Made while side is checked out, so the backup holds the unmerged commit. Made after the
        // return to main it would point at base, and the forced deletes would no longer prove
        // anything about unmerged work.
        repo.branch(kBackup);
        repo.checkout("main");
    }

    Repo repo = Repo::init(sandbox.dir("repo"));
    std::string base, side;
};

TEST(RemoteBranchParts, SplitsAtTheFirstSlashAndRefusesWhatGitWouldMisread) {
    struct Case {
        const char* name;
        const char* input;
        const char* remote;  // null: refused
        const char* branch;
        const char* message;
    };
    // With "o/a/b" the first slash gives "o" and "a/b"; a split at the last one would give "o/a"
    // and "b". The option-like cases matter because git would read a leading dash as a switch, and
    // ".." is git's range syntax.
    const Case cases[] = {
        {"plain", "origin/dev", "origin", "dev", nullptr},
        {"branch with a slash", "o/a/b", "o", "a/b", nullptr},
        {"no slash", "origin", nullptr, nullptr, "远程分支名称无效。"},
        {"slash first", "/x", nullptr, nullptr, "远程分支名称无效。"},
        {"slash last", "x/", nullptr, nullptr, "远程分支名称无效。"},
        {"option-like remote", "-o/x", nullptr, nullptr, "远程分支名称无效。"},
        {"option-like branch", "o/-x", nullptr, nullptr, "分支名称无效。"},
        {"branch with two dots", "o/a..b", nullptr, nullptr, "分支名称无效。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parts = remote_branch_parts(c.input);
        // A refused case has only a message to compare and an accepted one only the two parts, so
        // the loop moves on here before the null fields of the other kind are touched.
        if (!c.remote) {
            ASSERT_FALSE(parts);
            EXPECT_EQ(parts.error(), c.message);
            continue;
        }
        ASSERT_TRUE(parts) << parts.error();
        EXPECT_EQ(parts->remote, c.remote);
        EXPECT_EQ(parts->branch, c.branch);
    }
}

TEST_F(LocalBranches, UpstreamIsReadByFullNames) {
    // The clone sees the branches of repo as refs/remotes/origin/..., which gives it real
    // remote-tracking branches without a server.
    Repo other = Repo::clone(repo.path().string(), sandbox.root() / "clone");
    other.branch("origin/side");  // makes git's short form "remotes/origin/side"
    other.branch("tracks-remote", "refs/remotes/origin/side");
    // The upstream is given by its full name because "origin/side" is ambiguous from here on: git
    // looks in refs/heads before refs/remotes and would take the local branch made above.
    other.git({"branch", "--set-upstream-to=refs/remotes/origin/side", "tracks-remote"});
    other.branch("tracks-local");
    other.git({"branch", "--set-upstream-to=refs/heads/main", "tracks-local"});
    other.branch("none/x");
    // none/x gets an upstream so that a lookup of "none" that wrongly accepts it is seen: the
    // answer would be "origin/main" instead of no upstream.
    other.git({"branch", "--set-upstream-to=refs/remotes/origin/main", "none/x"});
    struct Case {
        const char* name;
        const char* branch;
        std::optional<std::string> upstream;
    };
    const Case cases[] = {
        {"remote-tracking upstream beside a same-named branch", "tracks-remote", "origin/side"},
        {"a local upstream keeps its full name", "tracks-local", "refs/heads/main"},
        {"no upstream", "origin/side", std::nullopt},
        // The pattern "refs/heads/none" also matches "refs/heads/none/x".
        {"a missing branch with branches below its name", "none", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto upstream = branch_upstream(other.path(), c.branch);
        // A branch without an upstream, or one that does not exist, is a successful answer holding
        // nullopt. An error would mean that the lookup itself failed, so the two are checked
        // apart.
        ASSERT_TRUE(upstream) << upstream.error();
        EXPECT_EQ(*upstream, c.upstream);
    }
}

TEST_F(LocalBranches, DeleteRefusalsChangeNothing) {
    // merged is contained in main, so git would normally delete it. Being checked out in a second
    // worktree is the only thing that makes git refuse in the last case.
    repo.git({"worktree", "add", "-q", (sandbox.root() / "wt").string(), "merged"});
    const std::string seven = "velto-backup/rollback-1-2-89abcde";
    // It points at the unmerged commit and is passed with its right tip, so the refusal can come
    // only from the form of its name.
    repo.branch(seven, "side");
    struct Case {
        const char* name;
        std::string branch;
        std::string tip;
        bool force;
        std::function<void()> setup;
        std::string message;  // exact, or the beginning when it ends with "："
        // Tells a refusal by the operation's own checks (false) from one left to git's branch
        // command (true).
        bool reaches_git_branch;
    };
    const Case cases[] = {
        {"tip moved", "side", base, false, nullptr, "本地分支已变化，请刷新仓库后重新确认。", false},
        {"HEAD switched onto it", "side", side, false, [this] { repo.checkout("side"); },
         "不能删除当前工作分支，请先切换到其他本地分支。", false},
        {"unmerged", "side", side, false, nullptr, "删除本地分支失败：", true},
        {"forced on an ordinary name", "side", side, true, nullptr, "仅回退时创建的本地备份分支可确认删除未合并提交。", false},
        {"forced on seven hex digits", seven, side, true, nullptr, "仅回退时创建的本地备份分支可确认删除未合并提交。", false},
        {"option-like name", "-side", side, false, nullptr, "分支名称无效。", false},
        {"checked out in another worktree", "merged", base, false, nullptr, "删除本地分支失败：", true},
    };
    test::ArgvLog log(sandbox);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second case leaves HEAD on side. Without this return to main, the cases after it
        // that delete side would be refused for being the current branch.
        repo.checkout("main");
        if (c.setup) c.setup();
        // Cleared after the setup, so the counts below are not fed by the commands that prepared
        // the case.
        log.clear();
        const std::string before = repository_state(repo);
        auto done = delete_local_branch(repo.path().string(), c.branch, c.tip, c.force);
        ASSERT_FALSE(done);
        test::expect_message(done.error(), c.message);
        // A message ending in the full-width colon is only a beginning; what follows has to carry
        // the failure of the git command itself, so that the user learns git's reason.
        if (c.message.ends_with("：")) {
            EXPECT_NE(done.error().find("Git 命令失败："), std::string::npos) << done.error();
        }
        EXPECT_EQ(repository_state(repo), before);
        // The sum is compared with zero first, and the resulting truth value with the expectation:
        // either delete switch counts as having reached git.
        EXPECT_EQ(log.count_with({"branch", "-d"}) + log.count_with({"branch", "-D"}) > 0, c.reaches_git_branch);
        // The forced path deletes through update-ref, as the trigger in
        // ForcedDeleteLeavesABackupThatMovedAfterTheCheck shows. A refusal must come before that
        // step.
        EXPECT_EQ(log.count_with({"update-ref"}), 0u);
    }
}

TEST_F(LocalBranches, SafeDeleteOfAMergedBranch) {
    test::ArgvLog log(sandbox);
    auto done = delete_local_branch(repo.path().string(), "merged", base, false);
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE((*done)->local_heads.contains("merged"));
    // The lower-case -d leaves the test for unmerged work to git, and "--" ends the options before
    // the branch name.
    EXPECT_TRUE(test::ran_git_with(log, {"branch", "-d", "--", "merged"}));
}

TEST_F(LocalBranches, ForcedDeleteRemovesAnUnmergedBackupWithItsConfiguration) {
    repo.git({"config", std::string("branch.") + kBackup + ".remote", "origin"});
    repo.git({"config", std::string("branch.") + kBackup + ".merge", "refs/heads/main"});
    // A setting of another branch, there to show that the clean-up removes the section of the
    // deleted branch and nothing more.
    repo.git({"config", "branch.main.remote", "keep"});
    auto done = delete_local_branch(repo.path().string(), kBackup, side, true);
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE((*done)->local_heads.contains(kBackup));
    // update-ref removes a ref but knows nothing of branch settings, so the section of the backup
    // has to be removed separately. Only the line of main may be left.
    EXPECT_EQ(repo.git({"config", "--local", "--get-regexp", "^branch\\."}), "branch.main.remote keep\n");
    EXPECT_FALSE(fs::exists(repo.path() / ".git/logs/refs/heads" / kBackup));
    // A later branch of that name starts without the old upstream.
    repo.branch(kBackup);
    auto upstream = branch_upstream(repo.path(), kBackup);
    ASSERT_TRUE(upstream) << upstream.error();
    EXPECT_EQ(*upstream, std::nullopt);
}

// The branch moves between the check of its tip and the deletion. The check has passed by then, so
// only a comparison made as part of the deletion itself can notice the new commit.
TEST_F(LocalBranches, ForcedDeleteLeavesABackupThatMovedAfterTheCheck) {
    test::ArgvLog log(sandbox);
    // commit-tree writes a commit with the tree and the parent of the old tip but moves no ref;
    // the branch takes it on only when the trigger runs.
    const std::string later = repo.git_line({"commit-tree", "-p", side, "-m", "added meanwhile", side + "^{tree}"});
    log.trigger_once("update-ref", "git -C '" + repo.path().string() + "' update-ref refs/heads/" + kBackup + " " + later);
    auto done = delete_local_branch(repo.path().string(), kBackup, side, true);
    // Asserted before the result, because a refusal for some other reason would otherwise pass for
    // a lost race.
    ASSERT_TRUE(log.trigger_fired()) << log.trigger_output();
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("删除本地分支失败：")) << done.error();
    EXPECT_EQ(repo.rev(std::string("refs/heads/") + kBackup), later);
}

// git's branch command refuses a branch that another worktree has checked out, but update-ref does
// not look at worktrees. The forced path therefore has to find this out itself, and its message
// names the worktree's path.
TEST_F(LocalBranches, ForcedDeleteRefusesABackupCheckedOutInAnotherWorktree) {
    const fs::path other = sandbox.root() / "other";
    repo.git({"worktree", "add", "-q", other.string(), kBackup});
    const std::string before = repository_state(repo);
    auto done = delete_local_branch(repo.path().string(), kBackup, side, true);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find(other.string()), std::string::npos) << done.error();
    EXPECT_EQ(repository_state(repo), before);
}

TEST_F(LocalBranches, RenameRefusalsChangeNothing) {
    struct Case {
        const char* name;
        std::string old_name, tip, new_name, message;
    };
    // Each case spoils one value: side is really at the second commit, merged is an existing
    // branch, base is the wrong tip for side, and "a..b" breaks the name rule.
    const Case cases[] = {
        {"same name", "side", side, "side", "新旧分支名称相同。"},
        {"taken", "side", side, "merged", "新名称已被本地分支占用。"},
        {"tip moved", "side", base, "renamed", "本地分支已变化，请刷新后重新命名。"},
        {"invalid new name", "side", side, "a..b", "分支名称无效。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = repository_state(repo);
        auto done = rename_local_branch(repo.path().string(), c.old_name, c.tip, c.new_name);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.message);
        EXPECT_EQ(repository_state(repo), before);
    }
    // "a b" passes the name check that stops "a..b" and is turned down by git, so the message ends
    // in git's own words and only its beginning can be compared.
    auto refused = rename_local_branch(repo.path().string(), "side", side, "a b");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Git 命令失败：")) << refused.error();
}

TEST_F(LocalBranches, RenamingTheCurrentBranchTakesHeadAndConfigurationAlong) {
    // One setting under the old name, which has to turn up under branch.trunk after the rename.
    repo.git({"config", "branch.main.remote", "origin"});
    test::ArgvLog log(sandbox);
    auto done = rename_local_branch(repo.path().string(), "main", base, "trunk");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)->branch, "trunk");
    // HEAD is read from the repository as well as from the returned snapshot, because a rename
    // that left HEAD behind would leave it naming a branch that no longer exists.
    EXPECT_EQ(repo.git_line({"symbolic-ref", "HEAD"}), "refs/heads/trunk");
    EXPECT_EQ(repo.git_line({"config", "branch.trunk.remote"}), "origin");
    EXPECT_TRUE(test::ran_git_with(log, {"branch", "-m", "--", "main", "trunk"}));
}

// The source repository has main on its first commit and dev one commit further. The clone knows
// both as origin/main and origin/dev, and its local branch L starts at main's commit without an
// upstream. dev holds the tip of origin/dev and local the tip of L.
class BranchTracking : public test::SandboxTest {
protected:
    void SetUp() override {
        Repo up = Repo::init(sandbox.dir("up"));
        up.commit_file("a.txt", "1\n", "first");
        up.branch("dev");
        up.checkout("dev");
        dev = up.commit_file("a.txt", "2\n", "dev");
        // A clone checks out the branch the source's HEAD is on, so the return to main decides
        // that local is the first commit and differs from dev.
        up.checkout("main");
        work = Repo::clone(up.path().string(), sandbox.root() / "work");
        local = work.rev("HEAD");
        work.branch("L");
    }

    // Limited to the section of L, because cloning also writes a tracking section for main.
    std::string branch_config() const { return work.git({"config", "--local", "--get-regexp", "^branch\\.L\\."}); }

    // A placeholder until SetUp assigns the clone, whose source does not exist before then.
    Repo work{""};
    std::string dev, local;
};

TEST_F(BranchTracking, TheFullNameIsTrackedWhateverElseIsCalledSo) {
    struct Case {
        const char* name;
        std::function<void(const Repo&)> setup;
    };
    const Case cases[] = {
        {"nothing else of that name", nullptr},
        {"a local branch origin/dev", [](const Repo& r) { r.branch("origin/dev"); }},
        {"a tag origin/dev", [](const Repo& r) { r.git({"tag", "origin/dev"}); }},
        {"a local branch with ambiguity warnings off",
         [](const Repo& r) {
             r.branch("origin/dev");
             r.git({"config", "core.warnAmbiguousRefs", "false"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what an earlier case added under this name, so that each case meets just the
        // clash it describes.
        for (const char* ref : {"refs/heads/origin/dev", "refs/tags/origin/dev"}) {
            work.git({"update-ref", "-d", ref});
        }
        work.git({"config", "core.warnAmbiguousRefs", "true"});
        if (c.setup) c.setup(work);
        auto done = set_branch_tracking(work.path().string(), "L", local, std::nullopt, "origin/dev", dev);
        ASSERT_TRUE(done) << done.error();
        // Had the local branch origin/dev been taken as the target, the remote would read "." and
        // the merge entry refs/heads/origin/dev.
        EXPECT_EQ(branch_config(), "branch.L.remote origin\nbranch.L.merge refs/heads/dev\n");
        // The next round passes nullopt as the expected old upstream and would be refused if the
        // tracking set here were still in place.
        work.git({"branch", "--unset-upstream", "L"});
    }
}

TEST_F(BranchTracking, RefusesWhatChangedSinceTheDialogOpened) {
    // Gives L a known upstream, so that "origin/main" is the right expectation and both nullopt
    // and "origin/dev" are outdated ones.
    work.git({"branch", "--set-upstream-to=refs/remotes/origin/main", "L"});
    struct Case {
        const char* name;
        std::string local_tip;
        std::optional<std::string> old_upstream;
        std::string target, target_tip, message;
    };
    const Case cases[] = {
        {"local tip moved", dev, "origin/main", "origin/dev", dev, "本地分支已变化，请刷新后重新选择跟踪目标。"},
        {"upstream set meanwhile", local, std::nullopt, "origin/dev", dev, "本地分支的原跟踪关系已变化，请刷新后重新选择。"},
        {"another upstream", local, "origin/dev", "origin/dev", dev, "本地分支的原跟踪关系已变化，请刷新后重新选择。"},
        {"target moved", local, "origin/main", "origin/dev", local, "目标远程分支已变化，请刷新后重新选择。"},
        {"target without remote part", local, "origin/main", "dev", dev, "远程分支名称无效。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = repository_state(work);
        auto done = set_branch_tracking(work.path().string(), "L", c.local_tip, c.old_upstream, c.target, c.target_tip);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.message);
        EXPECT_EQ(repository_state(work), before);
    }
    // The same call with every value up to date succeeds, which shows that the refusals above came
    // from the one outdated value in each case and that they left L usable.
    auto done = set_branch_tracking(work.path().string(), "L", local, "origin/main", "origin/dev", dev);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(branch_config(), "branch.L.remote origin\nbranch.L.merge refs/heads/dev\n");
}

}  // namespace
}  // namespace velto::native_branch_tree

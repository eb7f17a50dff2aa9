// HEAD pushed to several branches against the HTTPS fixture. RemoteTest::TearDown proves that no
// argv and no file held the token on any network step.
#include <gtest/gtest.h>

#include <span>

#include "push/selective_push.h"
#include "push/push_steps.h"
#include "push_fixture.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace native_selective_push;
using test::Repo;

// Drives push_to_targets, which sends HEAD to the ticked remote branches. The clone is one commit,
// id_a, ahead of a server whose main and dev both start at base. Tests tick targets by name, push,
// and check the server's refs, the tracking refs and the logged command lines. Refusals run as
// tables through expect_refused, which rebuilds server and clone for each row.
class PushTargets : public test::PushTest {
public:
    // The server gets a second branch "dev" at R before the work clone is made.
    void SetUp() override {
        PushTest::SetUp();
        fresh_repositories("work");
    }

    // A served repository with main and dev at R, and a work clone one commit A ahead.
    void fresh_repositories(const std::string& name) {
        // The old clone is checked before it is dropped, because its successor knows nothing of
        // temporaries left there. On the first call there may be no clone yet, hence the test for
        // it.
        if (work) expect_no_temporaries(*work);
        work.reset();
        // The served repository is deleted and made again instead of being reset, so hooks,
        // configuration and branches from an earlier row go too.
        fs::remove_all(served / kRepoPath);
        fs::remove_all(sandbox.root() / "upstream-writer");
        Repo::init_bare(served / kRepoPath);
        Repo(sandbox.root() / "seed").git({"push", "-q", (served / kRepoPath).string(), "main"});
        served_repo().git({"branch", "dev", "main"});
        // The previous clone's folder is not deleted here, so the caller has to pass a new name
        // each time.
        clone_work(name);
        id_a = work->commit_file("a.txt", "a\n", "A");
    }

    // Returns the whole dialog, since push_to_targets also compares its record of the branch, HEAD
    // and tracking refs with the present. Ticks are overwritten for each target; a name that is
    // not listed is ignored.
    PushDialog ticked(std::initializer_list<std::string> names) const {
        PushDialog dialog = load();
        for (auto& t : dialog.targets) t.selected = std::find(names.begin(), names.end(), t.name) != names.end();
        return dialog;
    }

    // The flag separates two strengths of refusal: by default the server may be read but not
    // pushed to, and when it is true not even a read may happen.
    struct Refusal {
        const char* name;
        std::function<PushDialog(PushTargets&)> setup;
        std::string message;  // found in the message
        bool no_request_at_all = false;
    };

    // Each row on fresh repositories: refused, nothing pushed, server and work clone unchanged.
    void expect_refused(std::span<const Refusal> cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            fresh_repositories(std::string("work-") + c.name);
            // The setup runs before the snapshots below because it may commit, move refs or change
            // the server itself. Only what push_to_targets does is measured.
            PushDialog dialog = c.setup(*this);
            const test::RepoState before = test::state_of(*work);
            const std::string main_before = server_ref("refs/heads/main"), dev_before = server_ref("refs/heads/dev");
            const std::size_t requests = server->requests().size(), pushes = push_requests();
            auto pushed = push_to_targets(std::move(dialog), identity);
            // Inside a helper a failed ASSERT leaves just the helper. The remaining rows are then
            // skipped, but the calling test would go on.
            ASSERT_FALSE(pushed);
            EXPECT_NE(pushed.error().find(c.message), std::string::npos) << pushed.error();
            EXPECT_EQ(push_requests(), pushes);
            if (c.no_request_at_all) {
                EXPECT_EQ(server->requests().size(), requests);
            }
            EXPECT_EQ(server_ref("refs/heads/main"), main_before);
            EXPECT_EQ(server_ref("refs/heads/dev"), dev_before);
            EXPECT_EQ(test::state_of(*work), before);
        }
    }

    // Git runs the update hook once per ref with the ref's name as first argument, and a non-zero
    // exit refuses that ref alone.
    void set_update_hook_refusing(const std::string& ref) const {
        const fs::path hook = served / kRepoPath / "hooks" / "update";
        // The final exit 0 is needed: for any other ref the bracket test fails, and its status
        // would otherwise become the script's own and refuse that ref too.
        test::write_file(hook, "#!/bin/sh\n[ \"$1\" = " + ref + " ] && { echo closed >&2; exit 1; }\nexit 0\n");
        // Git ignores a hook that is not executable.
        fs::permissions(hook, fs::perms::owner_all, fs::perm_options::replace);
    }
};

// Checks the argument list without a repository. --atomic appears from two refspecs upwards, and
// the refspecs keep the caller's order: z, a, m must not come out sorted.
TEST(PushArgs, ExactCommandLines) {
    struct Case {
        const char* name;
        std::string remote;
        std::vector<std::string> refspecs;
        Args expected;
    };
    const Case cases[] = {
        {"one branch", "origin", {"abc:refs/heads/main"},
         {"push", "--no-follow-tags", "--no-recurse-submodules", "origin", "abc:refs/heads/main"}},
        {"several branches go atomically", "origin", {"abc:refs/heads/a", "abc:refs/heads/b"},
         {"push", "--no-follow-tags", "--no-recurse-submodules", "--atomic", "origin", "abc:refs/heads/a",
          "abc:refs/heads/b"}},
        {"refspec order kept", "team", {"x:refs/heads/z", "x:refs/heads/a", "x:refs/heads/m"},
         {"push", "--no-follow-tags", "--no-recurse-submodules", "--atomic", "team", "x:refs/heads/z",
          "x:refs/heads/a", "x:refs/heads/m"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(steps::push_args(c.remote, c.refspecs), c.expected);
    }
}

TEST_F(PushTargets, SeveralBranchesMoveTogetherOrNotAtAll) {
    // The hook refuses dev but would accept main. Without --atomic main would move alone, and the
    // checks on the server's refs below would fail.
    set_update_hook_refusing("refs/heads/dev");
    argv_log->clear();
    auto refused = push_to_targets(ticked({"origin/main", "origin/dev"}), identity);
    ASSERT_FALSE(refused);
    // The refresh prefix marks errors that come after the server has changed. Here nothing moved,
    // so it must be absent.
    EXPECT_FALSE(refused.error().starts_with(test::kRefreshPrefix)) << refused.error();
    EXPECT_EQ(argv_log->count_with({"push", "--atomic", id_a + ":refs/heads/main", id_a + ":refs/heads/dev"}), 1u);
    EXPECT_EQ(server_ref("refs/heads/main"), base);
    EXPECT_EQ(server_ref("refs/heads/dev"), base);
    EXPECT_EQ(work->rev("refs/remotes/origin/main"), base);

    argv_log->clear();
    // The hook is still in place but is not asked about dev this time, so the push goes through. A
    // single target needs no --atomic.
    auto one = push_to_targets(ticked({"origin/main"}), identity);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(argv_log->count_with({"--atomic"}), 0u);
    EXPECT_EQ(server_ref("refs/heads/main"), id_a);
    EXPECT_EQ(server_ref("refs/heads/dev"), base);
    // The call returns freshly read data, so the caller sees the new position of origin/main
    // without loading again.
    EXPECT_EQ((*one)->remote_branches.at("origin/main").oid, id_a);
    // git moved the tracking ref itself; no guarded update was needed.
    EXPECT_EQ(argv_log->count_with({"update-ref"}), 0u);
    expect_only_velto_header();
}

TEST_F(PushTargets, TwoBranchesInOnePushWhenTheServerAgrees) {
    auto pushed = push_to_targets(ticked({"origin/main", "origin/dev"}), identity);
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(server_ref("refs/heads/main"), id_a);
    EXPECT_EQ(server_ref("refs/heads/dev"), id_a);
    // One request for two branches shows that they went in a single push and not one after the
    // other.
    EXPECT_EQ(push_requests(), 1u);
}

TEST_F(PushTargets, RefusedBeforeAnyNetworkCommand) {
    // These problems can be seen in the clone alone, so the last field is true: the refusal has to
    // come before the server is even read.
    const Refusal cases[] = {
        {"a second fetch address",
         [](PushTargets& t) {
             // Git fetches from the first address of a remote but pushes to all of them, so a look
             // at one server would not cover the others.
             t.work->git({"remote", "set-url", "--add", "origin", t.url()});
             return t.ticked({"origin/main"});
         },
         "此远程配置了多个地址或单独的推送地址，无法安全校验选择性推送目标。", true},
        {"a separate push address",
         [](PushTargets& t) {
             t.work->git({"remote", "set-url", "--push", "origin", t.server->url("team/other.git")});
             return t.ticked({"origin/main"});
         },
         "此远程配置了多个地址或单独的推送地址，无法安全校验选择性推送目标。", true},
        {"a commit since the dialog opened",
         [](PushTargets& t) {
             PushDialog d = t.ticked({"origin/main"});
             t.work->commit_file("late.txt", "late\n", "late");
             return d;
         },
         "本地分支或提交已变化，请重新打开推送框。", true},
        {"another branch checked out",
         [](PushTargets& t) {
             PushDialog d = t.ticked({"origin/main"});
             // The new branch points to the same commit, so HEAD's id has not changed. Just the
             // branch name gives this away.
             t.work->git({"checkout", "-q", "-b", "other"});
             return d;
         },
         "本地分支或提交已变化，请重新打开推送框。", true},
        {"no target ticked", [](PushTargets& t) { return t.ticked({}); }, "请先选择至少一个远程分支。", true},
    };
    expect_refused(cases);
}

TEST_F(PushTargets, RefusedByWhatTheServerSays) {
    const Refusal cases[] = {
        {"the server does not do atomic pushes",
         [](PushTargets& t) {
             // Two targets are needed here, because with one the push would not ask for --atomic
             // and would succeed. The text expected is git's own.
             t.served_repo().git({"config", "receive.advertiseAtomic", "false"});
             return t.ticked({"origin/main", "origin/dev"});
         },
         "does not support --atomic"},
        {"the server moved since the last fetch",
         [](PushTargets& t) {
             // The clone does not fetch, so its tracking ref still says base and the dialog looks
             // current.
             t.commit_upstream("up.txt", "up\n");
             return t.ticked({"origin/main"});
         },
         "origin/main 在远程已有新变化。请先获取变更，再重新选择推送。"},
        {"a diverged target",
         [](PushTargets& t) {
             Repo writer = t.work_clone("dev-writer");
             writer.checkout("dev");
             writer.commit_file("d.txt", "d\n", "D");
             writer.git({"push", "-q", (t.served / kRepoPath).string(), "dev"});
             // Fetching by folder path with an explicit refspec updates the tracking ref without
             // going through the HTTPS server. The dialog then knows that dev has D while HEAD has
             // A, both on top of base, so neither contains the other.
             t.work->git({"fetch", "-q", (t.served / kRepoPath).string(), "+refs/heads/dev:refs/remotes/origin/dev"});
             return t.ticked({"origin/main", "origin/dev"});
         },
         "origin/dev 与当前本地分支不构成快进关系。请先合并或切换到对应分支。"},
        {"every target already has HEAD",
         [](PushTargets& t) {
             // HEAD returns to base, which is what origin/main already holds, so there is nothing
             // to send.
             t.work->git({"reset", "-q", "--hard", t.base});
             return t.ticked({"origin/main"});
         },
         "所选远程分支都已包含当前提交，无需推送。"},
        {"the tracking ref moved since the dialog opened",
         [](PushTargets& t) {
             PushDialog d = t.ticked({"origin/main", "origin/dev"});
             // Main is still in order, but one stale target is enough to refuse the whole push.
             t.work->git({"update-ref", "refs/remotes/origin/dev", t.id_a});
             return d;
         },
         "origin/dev 的本地跟踪状态已变化，请重新打开推送框。"},
        {"the branch is gone from the server",
         [](PushTargets& t) {
             // The clone's tracking ref outlives the branch on the server, so the dialog still
             // offers origin/dev.
             t.served_repo().git({"branch", "-D", "dev"});
             return t.ticked({"origin/dev"});
         },
         "目标远程分支不存在，请获取变更后重试。"},
    };
    expect_refused(cases);
}

TEST_F(PushTargets, ServerMovedBetweenTheLookAndThePushIsRejectedByTheServer) {
    Repo writer = work_clone("writer");
    const std::string moved = writer.commit_file("up.txt", "up\n", "up");
    // Brings the commit's objects into the served repository under another branch, leaving main at
    // base. The script below can then point main at a commit that is already there.
    writer.git({"push", "-q", (served / kRepoPath).string(), "HEAD:refs/heads/side"});
    // Runs right before the first command holding the word push. The new commit and A both sit on
    // base, so the server has to reject the push as not a fast-forward.
    argv_log->trigger_once("push", "git -C '" + (served / kRepoPath).string() + "' update-ref refs/heads/main " + moved + "\n");
    auto pushed = push_to_targets(ticked({"origin/main"}), identity);
    ASSERT_TRUE(argv_log->trigger_fired());
    ASSERT_FALSE(pushed);
    EXPECT_FALSE(pushed.error().starts_with(test::kRefreshPrefix)) << pushed.error();
    EXPECT_EQ(server_ref("refs/heads/main"), moved);
    // A rejected push must not advance the tracking ref, or the clone would claim that the server
    // has A.
    EXPECT_EQ(work->rev("refs/remotes/origin/main"), base);
}

TEST_F(PushTargets, TagsGoOnlyWhenPicked) {
    work->git({"config", "push.followTags", "true"});
    work->git({"config", "push.recurseSubmodules", "check"});
    // push.followTags sends annotated tags that the pushed commits reach, so the tag has to be
    // annotated and on HEAD. A lightweight tag would stay behind anyway and prove nothing.
    work->git({"tag", "-a", "v1", "-m", "v1"});
    auto pushed = push_to_targets(ticked({"origin/main"}), identity);
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(server_ref("refs/heads/main"), id_a);
    EXPECT_EQ(served_repo().git({"tag", "-l"}), "");
}

TEST_F(PushTargets, ATagNamedLikeTheBranchChangesNothing) {
    // Git resolves a bare "main" to the tag before the branch, which would give base instead of A.
    // Full ref names or commit ids avoid that.
    work->git({"tag", "main", base});
    auto pushed = push_to_targets(ticked({"origin/main"}), identity);
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(server_ref("refs/heads/main"), id_a);
}

TEST_F(PushTargets, TrackingRefsMoveOnlyFromTheirOldValueAndLaterFailuresSayThePushHappened) {
    // A fetch refspec that does not cover the branch: git leaves the tracking ref to us.
    work->git({"config", "remote.origin.fetch", "+refs/heads/none:refs/remotes/origin/none"});
    {
        auto pushed = push_to_targets(ticked({"origin/main"}), identity);
        // With this refspec git push leaves refs/remotes/origin/main alone, so its move to A in
        // the next check comes from an update made after the push.
        ASSERT_TRUE(pushed) << pushed.error();
        EXPECT_EQ(work->rev("refs/remotes/origin/main"), id_a);
    }
    work->commit_file("b.txt", "b\n", "B");
    struct Case {
        const char* name;
        std::string word;  // the trigger moves the tracking ref before the first run holding it
        std::string message;
    } cases[] = {
        {"moved during the push", "send-pack", std::string(test::kRefreshPrefix) + "origin/main 的跟踪引用已被其他操作修改，请刷新核对。"},
        {"moved just before the guarded update", "update-ref", std::string(test::kRefreshPrefix) + "Git 命令失败："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string head = work->head();
        PushDialog dialog = ticked({"origin/main"});
        // Base is neither the value the tracking ref had before the push nor the one just pushed,
        // so no correct update may overwrite it.
        argv_log->trigger_once(c.word, "git -C '" + work->path().string() + "' update-ref refs/remotes/origin/main " + base + "\n");
        auto pushed = push_to_targets(std::move(dialog), identity);
        ASSERT_TRUE(argv_log->trigger_fired()) << c.word;
        ASSERT_FALSE(pushed);
        EXPECT_TRUE(pushed.error().starts_with(c.message)) << pushed.error();
        // The server has the new commit although the call reports an error, which is why the
        // message must not read like a push that failed.
        EXPECT_EQ(server_ref("refs/heads/main"), head);
        EXPECT_EQ(work->rev("refs/remotes/origin/main"), base);
        // The next row starts from a tracking ref the dialog can trust again.
        work->git({"update-ref", "refs/remotes/origin/main", head});
        // Gives the next row something to push; without a new commit its target would already hold
        // HEAD.
        work->commit_file("n" + std::string(c.word) + ".txt", "n\n", c.name);
    }
}

}  // namespace
}  // namespace velto

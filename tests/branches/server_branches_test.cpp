// Server-side branch operations against the loopback HTTPS server, with the hostile user
// configuration and the argv record (RemoteTest::TearDown proves no token reached an argv or a
// file). Races are set off by the one-shot trigger right before git's push.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "branch_checks.h"
#include "branches/branch_operations.h"
#include "support/remote_harness.h"
#include "util/unicode.h"

namespace velto::native_branch_tree {
namespace {

namespace fs = std::filesystem;
using test::Repo;

// Begins the errors of operations whose server part went through and whose local follow-up did
// not. Such a result still counts as a failure, so tests that expect it assert that done is false
// and then look at the server.
constexpr std::string_view kDone = "操作已完成，但仓库状态刷新失败：";

// After SetUp the server has main at main_tip and dev at dev_tip, one commit further. The work
// clone has both tracking refs at these commits and is on main, which tracks origin/main.
class ServerBranches : public test::RemoteTest {
protected:
    void SetUp() override {
        RemoteTest::SetUp();
        save_identity();
        install_hostile_user_config();
        Repo writer = Repo::clone(bare().string(), sandbox.root() / "writer");
        // Read before the switch to dev, while the writer's HEAD is still main's commit.
        main_tip = writer.head();
        writer.git({"switch", "-q", "-c", "dev"});
        dev_tip = writer.commit_file("dev.txt", "d\n", "dev work");
        writer.git({"push", "-q", "origin", "dev"});
        work = work_clone("work");
        argv_log->clear();
    }

    void TearDown() override {
        // A failed ASSERT leaves the test body early, and the hook may then still hold a lambda
        // that points at this fixture. It is dropped here before the fixture goes away.
        native_branch_tree_testing::set_after_push(nullptr);
        RemoteTest::TearDown();
    }

    fs::path bare() const { return served / kRepoPath; }
    // The server's tip of `branch`, empty when it has none.
    std::string server_tip(const std::string& branch) const {
        return std::string(unicode::trim(test::run_git(bare(), {"for-each-ref", "--format=%(objectname)",
                                                                "refs/heads/" + branch})));
    }
    // Takes a full ref name and gives an empty string for a ref that does not exist, since
    // for-each-ref prints nothing when no ref matches. Tests compare with "" to prove a deletion.
    std::string local_tip(const std::string& ref) const {
        return std::string(unicode::trim(work.git({"for-each-ref", "--format=%(objectname)", ref})));
    }
    // What no refusal and no failed push may change locally.
    std::string local_state() const {
        return work.git({"for-each-ref", "--format=%(refname) %(objectname) %(upstream)"}) +
               work.git({"config", "--local", "--list"});
    }
    bool has_run(const std::vector<std::string>& args) const { return test::ran_git_with(*argv_log, args); }
    bool any_push() const { return argv_log->count_with({"push"}) > 0; }
    // Built from the fixture's identity on each call, so an entry that a test adds to identity is
    // part of the next operation.
    std::optional<native_identity::IdentityProfile> who() const { return identity; }
    std::string repo() const { return work.path().string(); }
    // A command line for the trigger. The path stands in single quotes so that the shell keeps it
    // in one piece, while args is passed on unquoted and is split at its spaces.
    std::string script(const fs::path& where, const std::string& args) const {
        return "git -C '" + where.string() + "' " + args;
    }

    Repo work{""};
    std::string main_tip, dev_tip;
};

// ---------------------------------------------------------------------------------------------
// Checks before any server contact

TEST_F(ServerBranches, AnAmbiguousAddressIsRefusedBeforeTheServerIsAsked) {
    // A push address of its own passes the address rule: the operation goes on to the identity,
    // which has no entry for that address, so the server is not asked either.
    const std::string other = "https://127.0.0.1:1/other.git";
    struct Case {
        const char* name;
        // Each inner list is the argument list of one git command, run in order in the case's own
        // clone.
        std::vector<std::vector<std::string>> config;
        const char* message;  // null: the operation's refusal
    };
    // remote.origin.pushurl has to be added twice to be ambiguous: a single value just replaces
    // the fetch address for pushes, which is the third case.
    const Case configs[] = {
        {"two fetch addresses", {{"remote", "set-url", "--add", "origin", other}}, nullptr},
        {"two push addresses",
         {{"config", "--add", "remote.origin.pushurl", url()}, {"config", "--add", "remote.origin.pushurl", other}},
         nullptr},
        {"one push address of its own",
         {{"config", "remote.origin.pushurl", other}},
         "身份配置无效：当前身份的 HTTPS 认证地址与仓库远程地址不匹配；请在“配置”中检查地址，或切换身份"},
    };
    struct Op {
        const char* name;
        std::function<Result<SnapshotPtr>()> run;
        const char* message;
    };
    for (const auto& c : configs) {
        // Each configuration gets a fresh clone, because the added addresses would pile up in a
        // shared one. The distance from the start of the array numbers the directories ambiguous-0
        // to ambiguous-2.
        Repo clone = work_clone(std::string("ambiguous-") + std::to_string(&c - configs));
        for (const auto& args : c.config) clone.git(args);
        const std::string path = clone.path().string();
        const Op ops[] = {
            {"create", [&] { return create_remote_branch(path, "origin/main", main_tip, "feature", who()); },
             "此远程配置了多个地址；无法安全确认新分支目标。"},
            {"delete", [&] { return delete_remote_branch(path, "origin/dev", dev_tip, who()); },
             "此远程配置了多个地址；无法安全确认删除目标。请在托管平台管理该分支。"},
            {"rename", [&] { return rename_remote_branch(path, "origin/dev", dev_tip, "topic", who()); },
             "此远程配置了多个地址；无法安全确认重命名目标。"},
        };
        for (const auto& op : ops) {
            SCOPED_TRACE(std::string(c.name) + ", " + op.name);
            auto done = op.run();
            ASSERT_FALSE(done);
            // The ambiguous configurations give each operation its own wording. With a single push
            // address all three get as far as the identity check and share the message of the
            // case.
            EXPECT_EQ(done.error(), c.message ? c.message : op.message);
        }
    }
    // Covers all nine runs, three operations under each of three configurations.
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(ServerBranches, CreateRefusals) {
    struct Case {
        const char* name;
        std::string source, tip, new_name;
        std::function<void()> setup;
        std::string message;  // exact, or the beginning when it ends with "："
        bool asks_server;
    };
    // What a setup does to the server stays for the cases after it. The branch feature exists
    // there from the sixth case on, so the last one asks for "other"; with "feature" it could be
    // refused for the taken name instead of the moved source.
    const Case cases[] = {
        {"source without remote part", "main", main_tip, "feature", nullptr, "远程分支名称无效。", false},
        {"option-like name", "origin/main", main_tip, "-feature", nullptr, "分支名称无效。", false},
        {"name git refuses", "origin/main", main_tip, "a b", nullptr, "Git 命令失败：", false},
        {"local record of the source moved", "origin/main", dev_tip, "feature", nullptr,
         "源远程分支的本地记录已变化，请刷新后重试。", false},
        {"remote-tracking branch of that name exists", "origin/main", main_tip, "dev", nullptr,
         "同名远程分支已存在，请刷新后重新命名。", false},
        {"name only on the server", "origin/main", main_tip, "feature",
         [this] { test::run_git(bare(), {"update-ref", "refs/heads/feature", dev_tip}); },
         "服务器上已存在同名分支，请更换名称。", true},
        {"source moved on the server", "origin/main", main_tip, "other",
         [this] { commit_upstream("b.txt", "moved\n"); }, "服务器上的源分支已有更新或已删除，请先获取更新再创建。", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setup) c.setup();
        argv_log->clear();
        // The requests are not cleared between cases, so the number before the call is kept and
        // only growth counts as having asked the server.
        const std::size_t requests = server->requests().size();
        const std::string before = local_state();
        auto done = create_remote_branch(repo(), c.source, c.tip, c.new_name, who());
        ASSERT_FALSE(done);
        test::expect_message(done.error(), c.message);
        // The state was taken after the setup, so a difference can come only from the refused
        // call.
        EXPECT_EQ(local_state(), before);
        EXPECT_FALSE(any_push());
        EXPECT_EQ(server->requests().size() > requests, c.asks_server);
    }
}

// ---------------------------------------------------------------------------------------------
// Create

TEST_F(ServerBranches, CreatePushesOnlyTheBranchUnderAnExactLeaseAndRecordsIt) {
    // The user's configuration would widen the push to tags and submodules.
    work.git({"config", "push.followTags", "true"});
    work.git({"config", "push.recurseSubmodules", "on-demand"});
    // followTags sends annotated tags whose commits are reachable from what is pushed. v1 is
    // annotated through -m and sits on main's commit, so it would go along if the setting were
    // obeyed.
    work.git({"tag", "-a", "v1", "-m", "release"});
    auto done = create_remote_branch(repo(), "origin/main", main_tip, "feature", who());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(server_tip("feature"), main_tip);
    EXPECT_EQ(local_tip("refs/remotes/origin/feature"), main_tip);
    EXPECT_TRUE((*done)->remote_branches.contains("origin/feature"));
    // Nothing after the colon of the lease means that the branch must not exist on the server yet.
    // The source is the commit id and not a ref name, so exactly the commit that was checked is
    // sent even if origin/main moves meanwhile.
    EXPECT_TRUE(has_run({"push", "--no-follow-tags", "--no-recurse-submodules", "--force-with-lease=refs/heads/feature:",
                         "origin", main_tip + ":refs/heads/feature"}));
    // The server still has no tag, the outcome that the switches in the command line are there
    // for.
    EXPECT_EQ(test::run_git(bare(), {"tag", "--list"}), "");
    expect_only_velto_header();
}

TEST_F(ServerBranches, CreateLosesTheLeaseRaceWithoutTouchingLocalRefs) {
    // Somebody else creates feature after the server has been asked and before the push arrives.
    // The earlier check saw no such branch, so only the empty lease can stop the push.
    argv_log->trigger_once("push", script(bare(), "update-ref refs/heads/feature " + dev_tip));
    const std::string before = local_state();
    auto done = create_remote_branch(repo(), "origin/main", main_tip, "feature", who());
    ASSERT_TRUE(argv_log->trigger_fired()) << argv_log->trigger_output();
    ASSERT_FALSE(done);
    // This is git's plain failure without the kDone prefix, because nothing was written to the
    // server.
    EXPECT_TRUE(done.error().starts_with("Git 命令失败：")) << done.error();
    expect_no_secret(done.error());
    // The other party's branch keeps its commit and is not overwritten.
    EXPECT_EQ(server_tip("feature"), dev_tip);
    EXPECT_EQ(local_state(), before);
}

TEST_F(ServerBranches, CreateReportsALockedTrackingRefAsDone) {
    // git takes a ref's .lock file before it writes the ref and gives up when the file is already
    // there. This blocks the local record alone; the push to the server is not affected.
    test::write_file(work.path() / ".git/refs/remotes/origin/feature.lock", "");
    auto done = create_remote_branch(repo(), "origin/main", main_tip, "feature", who());
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(std::string(kDone) + "远程分支已创建，但本地跟踪记录未更新：")) << done.error();
    EXPECT_EQ(server_tip("feature"), main_tip);
    // The branch exists on the server but has no tracking ref here, which is why the message has
    // to say that the creation itself was done.
    EXPECT_EQ(local_tip("refs/remotes/origin/feature"), "");
}

// ---------------------------------------------------------------------------------------------
// The remote's own settings

TEST_F(ServerBranches, APushAddressOfItsOwnIsWhereTheServerIsAskedAndWritten) {
    // The push address is a second repository of the server, a copy of the first, with a token entry
    // of its own: a header scoped to the fetch address would not reach it.
    const std::string mirror_path = "team/mirror.git";
    test::run_git(served, {"clone", "-q", "--bare", bare().string(), (served / mirror_path).string()});
    const fs::path mirror = served / mirror_path;
    // Without an entry for the mirror's address the operations would end at the identity check, as
    // the last configuration of AnAmbiguousAddressIsRefusedBeforeTheServerIsAsked shows.
    identity.auth_entries.push_back({server->url(mirror_path), kLogin, false});
    save_identity();
    work.git({"config", "remote.origin.pushurl", server->url(mirror_path)});
    // The refs of the fetch address as they are before the operations; the comparison near the end
    // proves that none of them wrote there.
    const std::string app_refs = test::run_git(bare(), {"for-each-ref"});
    auto mirror_tip = [&](const std::string& branch) {
        return std::string(unicode::trim(
            test::run_git(mirror, {"for-each-ref", "--format=%(objectname)", "refs/heads/" + branch})));
    };

    // The mirror's main moved: the check asks the push address, not the fetch address.
    test::run_git(mirror, {"update-ref", "refs/heads/main", dev_tip});
    // The fetch address still has main at main_tip and would let this pass. The refusal shows that
    // the answer came from the mirror.
    auto refused = create_remote_branch(repo(), "origin/main", main_tip, "feature", who());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "服务器上的源分支已有更新或已删除，请先获取更新再创建。");
    // Put back so that the source check of the next creation succeeds.
    test::run_git(mirror, {"update-ref", "refs/heads/main", main_tip});

    // The three operations form a chain: feature is created, renamed to topic and deleted as
    // topic. Each finds its source only if the one before it updated both the mirror and the
    // tracking ref.
    auto created = create_remote_branch(repo(), "origin/main", main_tip, "feature", who());
    ASSERT_TRUE(created) << created.error();
    auto renamed = rename_remote_branch(repo(), "origin/feature", main_tip, "topic", who());
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(mirror_tip("topic"), main_tip);
    EXPECT_EQ(mirror_tip("feature"), "");
    EXPECT_EQ(local_tip("refs/remotes/origin/topic"), main_tip);
    auto deleted = delete_remote_branch(repo(), "origin/topic", main_tip, who());
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(mirror_tip("topic"), "");
    EXPECT_EQ(local_tip("refs/remotes/origin/topic"), "");

    EXPECT_EQ(test::run_git(bare(), {"for-each-ref"}), app_refs);
    std::size_t writes = 0;
    // git-receive-pack is the service that a push talks to, so these are the write requests, and
    // each must name the mirror. Requests that only read are skipped.
    for (const auto& r : server->requests()) {
        if (r.path.find("git-receive-pack") == std::string::npos) continue;
        ++writes;
        EXPECT_NE(r.path.find(mirror_path), std::string::npos) << r.path;
    }
    // Without this a run with no write request at all would pass, since the loop would have had
    // nothing to check.
    EXPECT_GT(writes, 0u);
    expect_only_velto_header();
}

TEST_F(ServerBranches, TheRemotesReceivePackProgramIsUsed) {
    // A remote reached through the file system, whose configured program on the other side leaves
    // a mark before it does its work.
    const fs::path mark = sandbox.root() / "receive-pack-ran";
    const fs::path program = sandbox.bin() / "logging-receive-pack";
    // The script appends one line for each run and then hands its arguments unchanged to the real
    // program, so pushes work as usual and the lines in the mark file count them.
    test::write_file(program, "#!/bin/sh\necho ran >> '" + mark.string() + "'\nexec git-receive-pack \"$@\"\n");
    // The file is written as plain text and needs the execute permission before git can start it.
    fs::permissions(program, fs::perms::owner_all, fs::perm_options::replace);
    work.git({"remote", "set-url", "origin", bare().string()});
    work.git({"config", "remote.origin.receivepack", program.string()});

    auto created = create_remote_branch(repo(), "origin/main", main_tip, "feature", who());
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(server_tip("feature"), main_tip);
    ASSERT_TRUE(fs::exists(mark));
    // One line, for the one push of the creation. Reading the server's branches runs a different
    // program on the other side and adds none.
    EXPECT_EQ(test::read_file(mark), "ran\n");
    auto deleted = delete_remote_branch(repo(), "origin/feature", main_tip, who());
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(server_tip("feature"), "");
    // The deletion is a second push through the same program and adds the second line.
    EXPECT_EQ(test::read_file(mark), "ran\nran\n");
}

// ---------------------------------------------------------------------------------------------
// Delete

TEST_F(ServerBranches, DeleteRefusals) {
    struct Case {
        const char* name;
        std::string branch, tip;
        std::function<void()> setup;
        std::string message;  // exact, or the beginning when it ends with "："
    };
    // The cases build on each other and keep their order. The third leaves HEAD on L, which tracks
    // origin/dev, so the fourth first goes back to main. The fourth makes dev the server's default
    // branch, so the fifth first points the server's HEAD at main again. Left out, either step
    // would bring up the refusal of the case before.
    const Case cases[] = {
        {"local record moved", "origin/dev", main_tip, nullptr, "本地远程跟踪记录已变化，请刷新仓库后重新确认。"},
        {"the current upstream", "origin/main", main_tip, nullptr, "当前工作分支正在跟踪此远程分支；请先切换或解除跟踪。"},
        {"the current upstream beside a local branch of its name", "origin/dev", dev_tip,
         [this] {
             work.branch("origin/dev", "origin/dev");
             // The full ref name is needed because a local branch origin/dev exists by now and
             // would be taken for the short name.
             work.git({"switch", "-q", "-c", "L", "--track", "refs/remotes/origin/dev"});
         },
         "当前工作分支正在跟踪此远程分支；请先切换或解除跟踪。"},
        {"the server's default branch", "origin/dev", dev_tip,
         [this] {
             work.git({"switch", "-q", "main"});
             test::run_git(bare(), {"symbolic-ref", "HEAD", "refs/heads/dev"});
         },
         "不能在此删除远程默认分支；请先在托管平台更改默认分支。"},
        {"moved on the server", "origin/dev", dev_tip,
         [this] {
             test::run_git(bare(), {"symbolic-ref", "HEAD", "refs/heads/main"});
             // The tracking ref in the clone stays at dev_tip, so the local check passes and only
             // the server's answer shows the move.
             test::run_git(bare(), {"update-ref", "refs/heads/dev", main_tip});
         },
         "服务器上的分支已变化或不存在。请先获取更新，再重新确认删除。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setup) c.setup();
        argv_log->clear();
        const std::string before = local_state();
        auto done = delete_remote_branch(repo(), c.branch, c.tip, who());
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.message);
        EXPECT_EQ(local_state(), before);
        EXPECT_FALSE(any_push());
    }
    // dev still exists and is where the last setup put it.
    EXPECT_EQ(server_tip("dev"), main_tip);
}

TEST_F(ServerBranches, DeleteGoesThroughWhenTheServerNamesNoDefaultBranch) {
    struct Case {
        const char* name;
        // An empty last argument is filled in with dev_tip by the loop.
        std::vector<std::string> head;
    };
    const Case cases[] = {
        {"HEAD names a missing branch", {"symbolic-ref", "HEAD", "refs/heads/nowhere"}},
        {"HEAD detached at the branch's commit", {"update-ref", "--no-deref", "HEAD", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case deletes dev on the server and its tracking ref in the clone. Both are put
        // back so that the second case starts from the same state.
        test::run_git(bare(), {"update-ref", "refs/heads/dev", dev_tip});
        work.git({"update-ref", "refs/remotes/origin/dev", dev_tip});
        auto head = c.head;
        if (head.back().empty()) head.back() = dev_tip;
        // In the second case --no-deref writes the commit into HEAD itself; without it git would
        // follow HEAD and create the missing branch nowhere. HEAD then has the same commit as dev
        // without naming it, so an equal commit id must not be taken as proof of a default branch.
        test::run_git(bare(), head);
        argv_log->clear();
        auto done = delete_remote_branch(repo(), "origin/dev", dev_tip, who());
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(server_tip("dev"), "");
        EXPECT_EQ(local_tip("refs/remotes/origin/dev"), "");
        EXPECT_FALSE((*done)->remote_branches.contains("origin/dev"));
        // The lease holds the commit that was confirmed, and the empty source before the colon
        // makes the push a deletion. The server's branch goes only if it is still at dev_tip.
        EXPECT_TRUE(has_run({"push", "--no-follow-tags", "--no-recurse-submodules",
                             "--force-with-lease=refs/heads/dev:" + dev_tip, "origin", ":refs/heads/dev"}));
    }
    expect_only_velto_header();
}

TEST_F(ServerBranches, DeleteLosesTheLeaseRaceWithoutTouchingLocalRefs) {
    // dev moves after the server check and before the push. The lease expects dev_tip and finds
    // main_tip, so git rejects the deletion.
    argv_log->trigger_once("push", script(bare(), "update-ref refs/heads/dev " + main_tip));
    const std::string before = local_state();
    auto done = delete_remote_branch(repo(), "origin/dev", dev_tip, who());
    ASSERT_TRUE(argv_log->trigger_fired()) << argv_log->trigger_output();
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("Git 命令失败：")) << done.error();
    EXPECT_EQ(server_tip("dev"), main_tip);
    // The tracking ref is still there too: a rejected push must not be followed by the local
    // clean-up.
    EXPECT_EQ(local_state(), before);
}

TEST_F(ServerBranches, DeleteLeavesATrackingRefThatMovedMeanwhile) {
    // git's push removes the tracking ref with the server's branch; a fetch then brings one back.
    native_branch_tree_testing::set_after_push([this] { work.git({"update-ref", "refs/remotes/origin/dev", main_tip}); });
    auto done = delete_remote_branch(repo(), "origin/dev", dev_tip, who());
    // Taken out before the assertions, so the hook is gone even if one of them ends the test.
    native_branch_tree_testing::set_after_push(nullptr);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(server_tip("dev"), "");
    // The operation succeeds and leaves the ref alone, because it now holds main_tip and not the
    // commit whose deletion was confirmed.
    EXPECT_EQ(local_tip("refs/remotes/origin/dev"), main_tip);
}

TEST_F(ServerBranches, DeleteReportsALockedTrackingRefAsDone) {
    // The lock keeps git from removing the tracking ref, while the server's branch is deleted all
    // the same.
    test::write_file(work.path() / ".git/refs/remotes/origin/dev.lock", "");
    auto done = delete_remote_branch(repo(), "origin/dev", dev_tip, who());
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(kDone)) << done.error();
    EXPECT_EQ(server_tip("dev"), "");
    // The outdated record stays at dev_tip with no branch behind it on the server, a state the
    // user has to be told about.
    EXPECT_EQ(local_tip("refs/remotes/origin/dev"), dev_tip);
}

// ---------------------------------------------------------------------------------------------
// Rename

TEST_F(ServerBranches, RenameMovesTheServerBranchTheTrackingRefAndTheBranchesThatTrackedIt) {
    // L1 starts to track while the short name is still unique and L2 after it has become
    // ambiguous. Both have to be found as followers of origin/dev.
    work.git({"branch", "--track", "L1", "refs/remotes/origin/dev"});
    // A local branch of the old remote-tracking name makes git's short names ambiguous.
    work.branch("origin/dev", "origin/dev");
    work.git({"branch", "--track", "L2", "refs/remotes/origin/dev"});
    // Tracks another branch and must keep its merge entry through the rename.
    work.git({"branch", "--track", "L3", "refs/remotes/origin/main"});
    auto done = rename_remote_branch(repo(), "origin/dev", dev_tip, "topic", who());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(server_tip("topic"), dev_tip);
    EXPECT_EQ(server_tip("dev"), "");
    EXPECT_EQ(local_tip("refs/remotes/origin/topic"), dev_tip);
    EXPECT_EQ(local_tip("refs/remotes/origin/dev"), "");
    for (const char* local : {"L1", "L2"}) {
        SCOPED_TRACE(local);
        EXPECT_EQ(work.git_line({"config", std::string("branch.") + local + ".remote"}), "origin");
        EXPECT_EQ(work.git_line({"config", std::string("branch.") + local + ".merge"}), "refs/heads/topic");
    }
    EXPECT_EQ(work.git_line({"config", "branch.L3.merge"}), "refs/heads/main");
    // A rename takes two pushes. This one creates topic at the old commit under an empty lease, so
    // an existing topic is not overwritten; the second deletes dev under a lease on dev_tip, so
    // newer work on it is not lost.
    EXPECT_TRUE(has_run({"push", "--no-follow-tags", "--no-recurse-submodules", "--force-with-lease=refs/heads/topic:",
                         "origin", dev_tip + ":refs/heads/topic"}));
    EXPECT_TRUE(has_run({"push", "--no-follow-tags", "--no-recurse-submodules",
                         "--force-with-lease=refs/heads/dev:" + dev_tip, "origin", ":refs/heads/dev"}));
    expect_only_velto_header();
}

TEST_F(ServerBranches, RenameWhoseDeletionTheServerRefusesLeavesBothBranchesAndNoLocalChange) {
    work.git({"branch", "--track", "L1", "refs/remotes/origin/dev"});
    // The server accepts the new branch and turns down the deletion, which stops the rename
    // between its two pushes.
    test::run_git(bare(), {"config", "receive.denyDeletes", "true"});
    const std::string before = local_state();
    auto done = rename_remote_branch(repo(), "origin/dev", dev_tip, "topic", who());
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("新分支 origin/topic 已创建，但旧分支 origin/dev 删除失败：Git 命令失败："))
        << done.error();
    // The second line warns that both branches may exist now, so that the user checks before
    // trying again.
    EXPECT_NE(done.error().find("\n两条远程分支可能同时存在。请获取变更核对，避免重复操作。"), std::string::npos);
    EXPECT_EQ(server_tip("topic"), dev_tip);
    EXPECT_EQ(server_tip("dev"), dev_tip);
    // git's own record of the branch its first push made is all that changed: the old tracking
    // ref and the upstreams are as they were.
    EXPECT_EQ(local_tip("refs/remotes/origin/topic"), dev_tip);
    // With the one expected addition taken away, the rest must equal the state from before the
    // call, the upstream of L1 included.
    work.git({"update-ref", "-d", "refs/remotes/origin/topic"});
    EXPECT_EQ(local_state(), before);
}

// In each case both pushes succeed and a local step after them fails. The rename cannot be taken
// back then, so the error has to say that the server part is done.
TEST_F(ServerBranches, RenameFollowUpFailuresAfterThePushesAreReportedAsDone) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string message;  // its beginning, after the prefix
    };
    const Case cases[] = {
        {"new tracking ref locked",
         [this] { test::write_file(work.path() / ".git/refs/remotes/origin/topic.lock", ""); },
         "远程已重命名，但本地记录未更新："},
        {"new tracking ref moved by a fetch",
         [this] {
             native_branch_tree_testing::set_after_push(
                 [this] { work.git({"update-ref", "refs/remotes/origin/topic", main_tip}); });
         },
         "新远程跟踪记录已变化，请获取变更核对。"},
        {"old tracking ref moved by a fetch",
         [this] {
             native_branch_tree_testing::set_after_push(
                 [this] { work.git({"update-ref", "refs/remotes/origin/dev", main_tip}); });
         },
         "旧远程跟踪记录已变化，请获取变更核对。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before left the server with topic and without dev. This is undone before the
        // new clone is made, so that the clone has origin/dev and no origin/topic.
        test::run_git(bare(), {"update-ref", "refs/heads/dev", dev_tip});
        test::run_git(bare(), {"update-ref", "-d", "refs/heads/topic"});
        // A fresh clone also gets rid of locks and moved refs from the case before. The setups
        // reach the repository through the fixture, so they act on the clone assigned here.
        work = work_clone(std::string("follow-up-") + std::to_string(&c - cases));
        c.setup();
        auto done = rename_remote_branch(repo(), "origin/dev", dev_tip, "topic", who());
        // Removed at once, or the hook would still be set during the next case.
        native_branch_tree_testing::set_after_push(nullptr);
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with(std::string(kDone) + c.message)) << done.error();
        EXPECT_EQ(server_tip("topic"), dev_tip);
        EXPECT_EQ(server_tip("dev"), "");
    }
    // work is still the clone of the last case. The ref that moved there keeps its new commit
    // instead of being deleted as the old name.
    EXPECT_EQ(local_tip("refs/remotes/origin/dev"), main_tip);
}

TEST_F(ServerBranches, RenameRefusals) {
    struct Case {
        const char* name;
        std::string new_name;
        std::function<void()> setup;
        std::string message;
    };
    // Setups on the server stay in force. topic exists from the third case on, so the later ones
    // ask for "other", and the last case points HEAD back at main, since the missing default
    // branch would otherwise be reported again.
    const Case cases[] = {
        {"same name", "dev", nullptr, "新旧分支名称相同。"},
        {"remote-tracking branch of that name", "main", nullptr, "新名称已被远程跟踪分支占用，请获取更新后重试。"},
        {"name only on the server", "topic",
         [this] { test::run_git(bare(), {"update-ref", "refs/heads/topic", main_tip}); },
         "服务器上已存在同名分支，请更换名称。"},
        {"the server's default branch", "other",
         [this] { test::run_git(bare(), {"symbolic-ref", "HEAD", "refs/heads/dev"}); },
         "不能在此重命名远程默认分支；请先在托管平台更改默认分支。"},
        {"no default branch known", "other",
         [this] { test::run_git(bare(), {"symbolic-ref", "HEAD", "refs/heads/nowhere"}); },
         "无法确认服务器的默认分支，请在托管平台重命名。"},
        {"moved on the server", "other",
         [this] {
             test::run_git(bare(), {"symbolic-ref", "HEAD", "refs/heads/main"});
             test::run_git(bare(), {"update-ref", "refs/heads/dev", main_tip});
         },
         "服务器上的源分支已变化或已删除，请先获取更新。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setup) c.setup();
        argv_log->clear();
        const std::string before = local_state();
        auto done = rename_remote_branch(repo(), "origin/dev", dev_tip, c.new_name, who());
        // A server whose default branch is unknown is enough to refuse a rename, while a deletion
        // goes through in the same state, as DeleteGoesThroughWhenTheServerNamesNoDefaultBranch
        // shows.
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.message);
        EXPECT_EQ(local_state(), before);
        // A rename starts with a push that creates the new branch, so no push at all means that
        // the server was left without a half-finished rename.
        EXPECT_FALSE(any_push());
    }
}

}  // namespace
}  // namespace velto::native_branch_tree

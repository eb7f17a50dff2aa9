// Fetching one remote branch and checking it out as a new local branch, against the loopback
// HTTPS server with the hostile user configuration.
#include <gtest/gtest.h>

#include "branch_checks.h"
#include "branches/branch_operations.h"
#include "support/remote_harness.h"
#include "util/unicode.h"

namespace velto::native_branch_tree {
namespace {

namespace fs = std::filesystem;
using test::Repo;

// After SetUp the server has main and a dev branch one commit ahead, and the work clone has
// fetched both. dev_tip is the commit the clone knows for origin/dev, which move_server_dev then
// makes outdated.
class FetchAndCheckout : public test::RemoteTest {
protected:
    void SetUp() override {
        RemoteTest::SetUp();
        save_identity();
        install_hostile_user_config();
        // The writer clones from the directory on disk, so its pushes do not pass through the
        // HTTPS server and do not count among its requests.
        Repo writer = Repo::clone((served / kRepoPath).string(), sandbox.root() / "writer");
        writer.git({"switch", "-q", "-c", "dev"});
        dev_tip = writer.commit_file("README.md", "dev\n", "dev work");
        writer.git({"push", "-q", "origin", "dev"});
        work = work_clone("work");
        // From here on the record holds what the test itself runs, so a count of fetches is not
        // raised by the preparation.
        argv_log->clear();
    }

    // A newer commit on the server's dev that the work clone has not fetched.
    std::string move_server_dev() const {
        // SetUp left this clone on dev, so the new commit continues dev and the push is a plain
        // fast-forward.
        Repo writer(sandbox.root() / "writer");
        std::string id = writer.commit_file("README.md", "newer\n", "newer dev work");
        writer.git({"push", "-q", "origin", "dev"});
        return id;
    }
    std::string tracking_tip() const { return work.git_line({"rev-parse", "refs/remotes/origin/dev"}); }
    std::string refs() const { return work.git({"for-each-ref", "--format=%(refname) %(objectname)"}); }
    std::optional<native_identity::IdentityProfile> who() const { return identity; }

    Repo work{""};
    std::string dev_tip;
};

TEST_F(FetchAndCheckout, RefusalsBeforeTheFetchSendNoRequest) {
    work.branch("taken");
    struct Case {
        const char* name;
        std::string local, tip;
        std::function<void()> setup;
        std::string message;  // exact, or the beginning when it ends with "："
    };
    const Case cases[] = {
        {"name taken", "taken", dev_tip, nullptr, "同名本地分支已存在，请更换名称或切换已有分支。"},
        {"name git refuses", "a b", dev_tip, nullptr, "Git 命令失败："},
        {"at alone", "@", dev_tip, nullptr, "分支名称无效。"},
        {"at brace", "x@{1}", dev_tip, nullptr, "分支名称无效。"},
        {"tracking ref moved locally", "mine", dev_tip,
         [this] { work.git({"update-ref", "refs/remotes/origin/dev", work.rev("main")}); },
         "远程分支的本地记录已变化，请刷新后重新选择。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The setup of the last case moves the tracking ref and nothing moves it back, so a case
        // added after it would start from the wrong tip.
        if (c.setup) c.setup();
        const std::string before = refs();
        auto done = fetch_and_checkout_remote_branch(work.path().string(), "origin/dev", c.local, c.tip, who());
        ASSERT_FALSE(done);
        test::expect_message(done.error(), c.message);
        EXPECT_EQ(refs(), before);
    }
    // Checked once after the loop, for all the cases together.
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(argv_log->count_with({"fetch"}), 0u);
}

TEST_F(FetchAndCheckout, TheNewBranchStartsAtTheServersNewestCommitAndTracksIt) {
    // The server is now one commit ahead of dev_tip. The call still passes dev_tip, because the
    // expected tip is compared with the clone's record before the fetch and not with the server's
    // newest commit.
    const std::string newer = move_server_dev();
    auto done = fetch_and_checkout_remote_branch(work.path().string(), "origin/dev", "mine", dev_tip, who());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)->branch, "mine");
    EXPECT_EQ(work.rev("refs/heads/mine"), newer);
    EXPECT_EQ(tracking_tip(), newer);
    EXPECT_EQ(work.git_line({"config", "branch.mine.remote"}), "origin");
    EXPECT_EQ(work.git_line({"config", "branch.mine.merge"}), "refs/heads/dev");
    // The refspec names dev alone, so no other branch is fetched, and the plus sign lets the
    // tracking ref follow a server branch that was rewritten.
    EXPECT_EQ(argv_log->count_with({"fetch", "origin", "+refs/heads/dev:refs/remotes/origin/dev"}), 1u);
    expect_only_velto_header();
}

TEST_F(FetchAndCheckout, ASwitchGitRefusesIsReportedAfterTheFetch) {
    const std::string newer = move_server_dev();
    // README.md differs between main and dev, so switching would overwrite this uncommitted text
    // and git refuses.
    work.write("README.md", "local change in the way\n");
    auto done = fetch_and_checkout_remote_branch(work.path().string(), "origin/dev", "mine", dev_tip, who());
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("已获取远程最新提交，但未能创建并切换本地分支：Git 命令失败：")) << done.error();
    expect_no_secret(done.error());
    // The fetch is not undone: the tracking ref keeps the newer commit, while no local branch is
    // left behind and HEAD stays on main.
    EXPECT_EQ(tracking_tip(), newer);
    EXPECT_EQ(work.git({"for-each-ref", "refs/heads/mine"}), "");
    EXPECT_EQ(work.git_line({"branch", "--show-current"}), "main");
}

}  // namespace
}  // namespace velto::native_branch_tree

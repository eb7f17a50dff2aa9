/*
 * Checks which commits are reported as still to pull and still to push, and when a notice comes
 * instead. One fixture uses a stub git to show when no git runs; the other builds a bare origin
 * with two clones, one to push foreign commits and one to be read. Results are compared whole, so
 * a notice beside filled sets would fail too.
 */
#include "git/sync_marks.h"

#include <gtest/gtest.h>

#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "support/stub_git.h"

namespace velto {
namespace {

using native_sync_marks::IncomingCommits;
using test::Repo;

const IncomingCommits kNoticeOnly{{}, {}, std::string("提交同步标注暂不可用，请刷新仓库后重试。")};

class SyncMarksStub : public test::SandboxTest {};

TEST_F(SyncMarksStub, WithoutHeadUpstreamOrCountsNoGitRuns) {
    // Any git run would reach the stub, fail, and give the notice.
    test::install_stub_git(sandbox);
    struct Case {
        const char* name;
        std::optional<std::string> head, upstream;
        bool ab_known;
    } cases[] = {
        {"no commit yet", std::nullopt, "origin/main", true},
        {"no upstream", "abc", std::nullopt, true},
        {"detached or gone upstream: no ahead/behind header", "abc", "origin/main", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(native_sync_marks::read(sandbox.root(), "main", c.head, c.upstream, c.ab_known), IncomingCommits{});
    }
    // The control for the rows above: with head, upstream and counts all present the stub is
    // reached, so their empty results do mean that no git ran.
    EXPECT_EQ(native_sync_marks::read(sandbox.root(), "main", "abc", "origin/main", true), kNoticeOnly);
}

class SyncMarks : public test::SandboxTest {
protected:
    void SetUp() override {
        origin = Repo::init_bare(sandbox.dir("origin.git"));
        other = Repo::clone(origin.path().string(), sandbox.root() / "other");
        other.commit_file("base", "0", "base");
        other.git({"push", "-q", "origin", "main"});
        // Cloned only after the push, so its main starts level with origin/main.
        repo = Repo::clone(origin.path().string(), sandbox.root() / "mine");
    }
    IncomingCommits read(const std::string& branch, const std::string& head, const std::string& upstream) {
        return native_sync_marks::read(repo.path(), branch, head, upstream, true);
    }
    Repo origin{""}, other{""}, repo{""};
};

TEST_F(SyncMarks, LevelBranchGivesTwoEmptySets) { EXPECT_EQ(read("main", repo.head(), "origin/main"), IncomingCommits{}); }

TEST_F(SyncMarks, CommitsToPullAndToPush) {
    IdSet theirs, ours;
    for (int i = 0; i < 3; ++i) theirs.insert(other.commit_file("t", std::to_string(i), "theirs"));
    other.git({"push", "-q", "origin", "main"});
    for (int i = 0; i < 2; ++i) ours.insert(repo.commit_file("o", std::to_string(i), "ours"));
    // Until this fetch the clone's origin/main lacks the three pushed commits; afterwards the two
    // sides have diverged by three and two.
    repo.git({"fetch", "-q", "origin"});
    EXPECT_EQ(read("main", repo.head(), "origin/main"), (IncomingCommits{theirs, ours, std::nullopt}));
}

TEST_F(SyncMarks, EveryDoubtGivesTheNotice) {
    // Taken before the commit below, so it names a real commit that is no longer the tip of main.
    std::string old_head = repo.head();
    std::string head = repo.commit_file("o", "1", "moved since the status");
    repo.branch("no-upstream");
    struct Case {
        const char* name;
        std::function<void()> prepare;
        // An empty head stands for the current tip, so only the first row passes a stale one.
        std::string branch, head, upstream;
    } cases[] = {
        {"branch tip no longer HEAD", [] {}, "main", old_head, "origin/main"},
        {"upstream is another one than the status named", [] {}, "main", "", "origin/other"},
        {"branch without upstream", [] {}, "no-upstream", "", "origin/main"},
        {"no such branch", [] {}, "nope", "", "origin/main"},
        {"upstream's remote-tracking ref deleted", [&] { repo.git({"update-ref", "-d", "refs/remotes/origin/main"}); },
         "main", "", "origin/main"},
        {"not a repository", [&] { repo = Repo(sandbox.dir("plain")); }, "main", "", "origin/main"},
    };
    // Rows share one repository and the last two leave it changed, so a row that needs it intact
    // must come before them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        EXPECT_EQ(read(c.branch, c.head.empty() ? head : c.head, c.upstream), kNoticeOnly);
    }
}

}  // namespace
}  // namespace velto

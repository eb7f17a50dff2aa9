// The program's checks for an operation under way, against real repositories with a local bare
// remote: after the most common conflict (a pull whose rebase stopped, resolved in a terminal as
// the program's advice says) nothing stays blocked, while a merge, rebase, cherry-pick, revert or
// bisect really under way is refused where it was, each refusal leaving the repository as it was.
#include <functional>

#include "git/commit_paths.h"
#include "git/local_writes.h"
#include "git/remote.h"
#include "history/rollback.h"
#include "history/rollback_support.h"
#include "support/process.h"

namespace velto::test {
namespace {

namespace rb = native_rollback;

constexpr const char* kBusy = "仓库正在合并、变基、拣选、二分或执行其他 Git 操作，请先完成或取消该操作。";
constexpr const char* kDetached = "当前为游离 HEAD，不能回退本地分支。";

// git as the user runs it in a terminal, outside the program's runner.
ProcessRun terminal_git(const Repo& repo, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", repo.path().string()});
    ProcessOptions options;
    options.env = {{"GIT_EDITOR", "true"}};
    return run_process(args, options);
}

// A bare "origin" seeded with base (f, g), the user's clone of it, and a second clone that stands
// for someone else pushing.
struct Shared {
    Repo origin, work, other;
    std::string base;

    void push_from_other(const std::string& file, const std::string& content, const std::string& message) const {
        other.commit_file(file, content, message);
        other.git({"push", "-q", "origin", "main"});
    }
};

Shared shared(const fs::path& dir) {
    Repo origin = Repo::init_bare(dir / "origin.git");
    Repo seed = Repo::init(dir / "seed");
    seed.write("g", "g\n");
    const std::string base = seed.commit_file("f", "base\n", "base");
    seed.git({"push", "-q", origin.path().string(), "main"});
    Repo work = Repo::clone(origin.path().string(), dir / "work");
    Repo other = Repo::clone(origin.path().string(), dir / "other");
    return {std::move(origin), std::move(work), std::move(other), base};
}

class OperationChecks : public SandboxTest {
protected:
    Result<SnapshotPtr> pull(const Repo& repo) { return run_remote(repo.path().string(), "origin", "main", std::nullopt); }
};

TEST_F(OperationChecks, APullConflictResolvedInATerminalBlocksNothingAfterwards) {
    Shared s = shared(sandbox.dir("repos"));
    s.work.commit_file("f", "local\n", "local");
    s.push_from_other("f", "remote\n", "remote");
    auto stopped = pull(s.work);
    ASSERT_FALSE(stopped.has_value());
    ASSERT_TRUE(stopped.error().starts_with("拉取失败：拉取暂停 · 解决变基冲突")) << stopped.error();

    // What the advice says: resolve, `git add`, `git rebase --continue`.
    s.work.write("f", "local and remote\n");
    ASSERT_EQ(terminal_git(s.work, {"add", "f"}).exit_code, 0);
    const ProcessRun continued = terminal_git(s.work, {"rebase", "--continue"});
    ASSERT_EQ(continued.exit_code, 0) << continued.err;
    // git's own words for the state: no rebase to abort, a file of the ended one left behind.
    EXPECT_NE(terminal_git(s.work, {"rebase", "--abort"}).err.find("No rebase in progress?"), std::string::npos);
    ASSERT_TRUE(fs::exists(s.work.path() / ".git/REBASE_HEAD"));
    const std::string rebased = s.work.head();

    EXPECT_FALSE(rebase_in_progress(s.work.path()));
    auto idle = rb::ensure_idle(s.work.path());
    EXPECT_TRUE(idle.has_value()) << idle.error();
    auto plan = rb::prepare(s.work.path().string(), s.base);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->head, rebased);

    s.work.write("new.txt", "new\n");
    s.work.git({"add", "new.txt"});
    auto committed = commit_paths(s.work.path(), "after the rebase", {"new.txt"}, "User", "user@example.com");
    ASSERT_TRUE(committed.has_value()) << committed.error();
    EXPECT_EQ(s.work.rev("HEAD~1"), rebased);

    auto created = create_branch(s.work.path().string(), "after-pull");
    ASSERT_TRUE(created.has_value()) << created.error();
    auto back = checkout_branch(s.work.path().string(), "main");
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(s.work.git_line({"symbolic-ref", "--short", "HEAD"}), "main");

    // The next pull runs as a pull does: the local commits go on top of the new remote one.
    s.push_from_other("n.txt", "n\n", "next");
    const std::string upstream = s.other.head();
    auto pulled = pull(s.work);
    ASSERT_TRUE(pulled.has_value()) << pulled.error();
    EXPECT_EQ(s.work.rev("HEAD~2"), upstream);
    EXPECT_EQ(s.work.read("n.txt"), "n\n");
    EXPECT_EQ(s.work.read("new.txt"), "new\n");
}

TEST_F(OperationChecks, OperationsReallyUnderWayAreStillRefused) {
    enum class Pull { RefusedByTheProgram, RefusedByGit, LeftToGit };
    struct Case {
        const char* name;
        // On work's main, which holds m1 and m2 (both change f) above base; side holds s1 (f).
        std::function<void(Shared&)> arrange;
        const char* prepare_refusal;
        Pull pull;
        bool switch_refused;
    };
    const Case cases[] = {
        {"a merge stopped at a conflict", [](Shared& s) { EXPECT_NE(terminal_git(s.work, {"merge", "side"}).exit_code, 0); },
         kBusy, Pull::RefusedByGit, true},
        {"the pull's own rebase stopped at a conflict",
         [](Shared& s) {
             s.push_from_other("f", "remote\n", "remote");
             auto stopped = run_remote(s.work.path().string(), "origin", "main", std::nullopt);
             ASSERT_FALSE(stopped.has_value());
             ASSERT_TRUE(stopped.error().starts_with("拉取失败：拉取暂停 · 解决变基冲突")) << stopped.error();
         },
         kDetached, Pull::RefusedByTheProgram, true},
        {"a cherry-pick stopped at a conflict",
         [](Shared& s) { EXPECT_NE(terminal_git(s.work, {"cherry-pick", "side"}).exit_code, 0); }, kBusy,
         Pull::RefusedByGit, true},
        {"a revert stopped at a conflict",
         [](Shared& s) { EXPECT_NE(terminal_git(s.work, {"revert", "--no-edit", "main~1"}).exit_code, 0); }, kBusy,
         Pull::RefusedByGit, true},
        // git itself pulls into a bisect's detached HEAD and switches branches during one with a
        // warning: no check of the program stands in its way there.
        {"a bisect under way",
         [](Shared& s) { ASSERT_EQ(terminal_git(s.work, {"bisect", "start", "main", s.base}).exit_code, 0); }, kDetached,
         Pull::LeftToGit, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shared s = shared(sandbox.dir("case-" + std::to_string(n++)));
        s.work.commit_file("f", "m1\n", "m1");
        s.work.commit_file("f", "m2\n", "m2");
        s.work.branch("side", s.base);
        s.work.checkout("side");
        s.work.commit_file("f", "s1\n", "s1");
        s.work.checkout("main");
        c.arrange(s);
        if (HasFatalFailure()) return;
        const RepoState before = capture(s.work);

        auto idle = rb::ensure_idle(s.work.path());
        ASSERT_FALSE(idle.has_value());
        EXPECT_EQ(idle.error(), kBusy);
        auto plan = rb::prepare(s.work.path().string(), s.base);
        ASSERT_FALSE(plan.has_value());
        EXPECT_EQ(plan.error(), c.prepare_refusal);

        EXPECT_EQ(rebase_in_progress(s.work.path()), c.pull == Pull::RefusedByTheProgram);
        if (c.pull != Pull::LeftToGit) {
            auto pulled = pull(s.work);
            ASSERT_FALSE(pulled.has_value());
            EXPECT_TRUE(pulled.error().starts_with("拉取失败：")) << pulled.error();
            if (c.pull == Pull::RefusedByTheProgram) {
                EXPECT_NE(pulled.error().find("仓库已有未完成的变基。"), std::string::npos) << pulled.error();
            }
        }

        auto switched = checkout_branch(s.work.path().string(), "side");
        auto created = create_branch(s.work.path().string(), "fresh");
        if (c.switch_refused) {
            ASSERT_FALSE(switched.has_value());
            EXPECT_NE(switched.error().find("cannot switch branch while"), std::string::npos) << switched.error();
            ASSERT_FALSE(created.has_value());
            EXPECT_NE(created.error().find("cannot switch branch while"), std::string::npos) << created.error();
        } else {
            EXPECT_TRUE(switched.has_value()) << switched.error();
            EXPECT_TRUE(created.has_value()) << created.error();
            continue;
        }
        const RepoState after = capture(s.work);
        EXPECT_EQ(before, after) << describe(before, after);
    }
}

}  // namespace
}  // namespace velto::test

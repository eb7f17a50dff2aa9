// Stops whose only changes are the rebase's own, in the shapes they take in real repositories (a
// pick git merged with upstream's change to the same file, an untracked file beside a folder a
// later commit adds, a submodule upstream moved), each beside git alone and its abort; a rebase git
// refused before it began, after it had stashed the user's edit; and a pull the time-out ended while
// a process git started still ran.
#include <atomic>

#include "pull_stop_fixture.h"

#include "git/run_hook.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::Repo;

// Whether the process whose id `pid_file` holds still runs (not a zombie, not gone).
bool runs(const fs::path& pid_file) { return waits(pid_file); }

class PullStopShapes : public PullTakeBack {
protected:
    // The served repository's main gains a commit, made in the writer clone `commit_upstream` uses.
    Repo upstream_writer() {
        commit_upstream("README.md", "remote\n");  // makes sure the writer clone exists and is current
        return Repo(sandbox.root() / "upstream-writer");
    }

    // A repository of its own on disk that the served repository takes as a submodule at "lib".
    fs::path submodule_origin() {
        const fs::path dir = sandbox.root() / "lib-origin";
        if (!fs::exists(dir)) {
            Repo lib = Repo::init(dir);
            lib.commit_file("s.txt", "s1\n", "s1");
        }
        return dir;
    }

    // Local submodules are fetched over the file transport, which git allows only when asked.
    static Args with_files_allowed(std::initializer_list<std::string> args) {
        Args out = {"-c", "protocol.file.allow=always"};
        out.insert(out.end(), args.begin(), args.end());
        return out;
    }
};

TEST_F(PullStopShapes, AStopHoldingOnlyTheRebasesOwnChangesEndsAsGitsAbortEnds) {
    enum class Shape { MergedPick, UntrackedBesideANewFolder, MovedSubmodule };
    enum class Stop { Unsigned, TimeOut };
    struct Case {
        const char* name;
        Shape shape;
        Stop stop;
    };
    // The submodule rows come last: from them on, the served history holds the submodule.
    const Case cases[] = {
        {"a pick git merged with upstream's change to its file, signing refused", Shape::MergedPick, Stop::Unsigned},
        {"a pick git merged with upstream's change to its file, the time-out", Shape::MergedPick, Stop::TimeOut},
        {"an untracked file beside a folder a later commit adds, signing refused", Shape::UntrackedBesideANewFolder, Stop::Unsigned},
        {"an untracked file beside a folder a later commit adds, the time-out", Shape::UntrackedBesideANewFolder, Stop::TimeOut},
        {"a submodule upstream moved, signing refused", Shape::MovedSubmodule, Stop::Unsigned},
        {"a submodule upstream moved, the time-out", Shape::MovedSubmodule, Stop::TimeOut},
    };
    const std::string lines = "1\n2\n3\n4\n5\n6\n7\n8\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // What the pull brings, as the last commit of the served main.
        if (c.shape == Shape::MergedPick) {
            commit_upstream("f.txt", lines);
            commit_upstream("f.txt", "1 upstream\n2\n3\n4\n5\n6\n7\n8\n");
        } else if (c.shape == Shape::MovedSubmodule) {
            const fs::path origin = submodule_origin();
            Repo writer = upstream_writer();
            if (!fs::exists(writer.path() / "lib")) {
                writer.git(with_files_allowed({"submodule", "add", "-q", origin.string(), "lib"}));
                writer.commit("add lib");
                writer.git({"push", "-q", "origin", "main"});
            }
            Repo(origin).commit_file("s.txt", "s-" + std::string(c.name) + "\n", "move");
            writer.git(with_files_allowed({"-C", "lib", "pull", "-q", "--ff-only"}));
            writer.commit("move lib");
            writer.git({"push", "-q", "origin", "main"});
        } else {
            commit_upstream("README.md", std::string("remote for ") + c.name + "\n");
        }
        Repo work = behind(std::string("shape-") + c.name);
        if (c.shape == Shape::MovedSubmodule) work.git(with_files_allowed({"submodule", "update", "-q", "--init"}));

        // Two local commits; the pull stops before it writes the first again.
        if (c.shape == Shape::MergedPick) {
            work.write("f.txt", "1\n2\n3\n4\n5\n6\n7\n8 local\n");
        } else {
            work.write("local-1.txt", "1\n");
        }
        work.commit("local one");
        if (c.shape == Shape::UntrackedBesideANewFolder) {
            work.write("docs/new.md", "added by a local commit\n");
        } else {
            work.write("local-2.txt", "2\n");
        }
        work.commit("local two");
        work.write("notes.txt", "the user's notes\n");
        if (c.shape == Shape::UntrackedBesideANewFolder) work.write("docs/draft.md", "the user's draft\n");
        (c.stop == Stop::Unsigned ? unsigned_pick(":") : held_pick(":"))(work);
        const std::string local_tip = work.head();
        const std::string stash_before = work.git({"stash", "list"});
        Repo twin = twin_of(work);

        const bool held = c.stop == Stop::TimeOut;
        if (held) runner_testing::cap_wait_after([&] { return waits(work.path() / ".git" / "hook.pid"); }, std::chrono::seconds(1));
        auto pulled = run_remote(work.path().string(), "origin", "main", identity);
        if (held) runner_testing::cap_wait_after([&] { return waits(twin.path() / ".git" / "hook.pid"); }, std::chrono::seconds(1));
        git_alone(twin, pull_args("origin", "main"), held);
        runner_testing::cap_wait(std::nullopt);

        // git alone stopped on no conflict, and its abort ends clean at the local commit.
        ASSERT_TRUE(rebase_in_progress(twin.path()));
        EXPECT_EQ(twin.git({"ls-files", "--unmerged"}), "");
        twin.git({"rebase", "--abort"});
        EXPECT_EQ(twin.head(), local_tip);

        expect_back_as_twin(pulled, work, twin, local_tip);
        EXPECT_EQ(work.git({"stash", "list"}), stash_before);
        EXPECT_EQ(work.read("notes.txt"), "the user's notes\n");
        if (c.shape == Shape::UntrackedBesideANewFolder) EXPECT_EQ(work.read("docs/draft.md"), "the user's draft\n");
        if (c.shape == Shape::MovedSubmodule) {
            // The submodule's checkout is where it was before the pull, and matches the index again.
            EXPECT_EQ(work.git({"status", "--porcelain", "--ignore-submodules=none"}), "?? notes.txt\n");
        }
    }
}

TEST_F(PullStopShapes, ARebaseGitRefusesBeforeItBeginsGivesTheAutostashBack) {
    enum class Expect { Pulled, InTheWorkTree, InTheStashList };
    struct Case {
        const char* name;
        const char* backend;
        const char* hook;  // the pre-rebase hook; none: no hook
        Expect expect;
    };
    const Case cases[] = {
        {"a pre-rebase hook refuses, merge backend", "merge", "echo refused >&2\nexit 1\n", Expect::InTheWorkTree},
        {"a pre-rebase hook refuses, apply backend", "apply", "echo refused >&2\nexit 1\n", Expect::InTheWorkTree},
        // The hook saves the file the autostash holds an edit of: git cannot put the edit back over it.
        {"a pre-rebase hook saves the edited file, then refuses", "merge",
         "printf 'saved by the hook\\n' >> other.txt\nexit 1\n", Expect::InTheStashList},
        {"no hook", "merge", nullptr, Expect::Pulled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Repo work = behind(std::string("unbegun-") + c.name);
        work.commit_file("local.txt", "l\n", "local");
        work.git({"config", "rebase.autoStash", "true"});
        work.git({"config", "rebase.backend", c.backend});
        if (c.hook) executable(work.path() / ".git" / "hooks" / "pre-rebase", c.hook);
        const std::string edit = "other\nthe user's edit\n";
        work.write("other.txt", edit);
        work.write("notes.txt", "the user's notes\n");
        const std::string local_tip = work.head();
        Repo twin = twin_of(work);

        auto pulled = run_remote(work.path().string(), "origin", "main", identity);
        git_alone(twin, pull_args("origin", "main"));

        EXPECT_EQ(work.read("notes.txt"), "the user's notes\n");
        EXPECT_FALSE(rebase_in_progress(work.path()));
        EXPECT_FALSE(fs::exists(work.path() / ".git" / "rebase-merge"));
        EXPECT_FALSE(fs::exists(work.path() / ".git" / "rebase-apply"));
        if (c.expect == Expect::Pulled) {
            ASSERT_TRUE(pulled.has_value()) << pulled.error();
            EXPECT_EQ(work.read("other.txt"), edit);
            EXPECT_EQ(work.rev("HEAD~1"), upstream_tip);
            EXPECT_EQ(left_in(work), left_in(twin));
            continue;
        }
        // What git alone leaves: the edit neither in the work tree nor in the stash list, only in
        // the folder of a rebase that neither continues nor aborts.
        EXPECT_TRUE(rebase_in_progress(twin.path()));
        EXPECT_EQ(twin.git({"stash", "list"}), "");
        EXPECT_NE(twin.read("other.txt"), edit);
        EXPECT_EQ(command_output_with_env_timeout(twin.path(), {"rebase", "--continue"}, {}, kGitTimeout)->success(), false);

        ASSERT_FALSE(pulled.has_value());
        expect_no_secret(pulled.error());
        EXPECT_EQ(work.head(), local_tip);
        EXPECT_EQ(work.git_line({"symbolic-ref", "HEAD"}), "refs/heads/main");
        if (c.expect == Expect::InTheWorkTree) {
            EXPECT_TRUE(pulled.error().starts_with("拉取失败：拉取失败 · 变基未开始，本地修改已放回\n\n原因：")) << pulled.error();
            EXPECT_NE(pulled.error().find("已放回工作区"), std::string::npos) << pulled.error();
            EXPECT_EQ(work.read("other.txt"), edit);
            EXPECT_EQ(work.git({"status", "--porcelain"}), " M other.txt\n?? notes.txt\n");
            EXPECT_EQ(work.git({"stash", "list"}), "");
            continue;
        }
        EXPECT_TRUE(pulled.error().starts_with("拉取失败：拉取暂停 · 变基未开始，本地修改在 stash 中\n\n原因：")) << pulled.error();
        EXPECT_NE(pulled.error().find("完整保存在 stash@{0} 中"), std::string::npos) << pulled.error();
        EXPECT_NE(pulled.error().find("git stash pop stash@{0}"), std::string::npos) << pulled.error();
        EXPECT_EQ(work.git({"stash", "list", "--format=%gs"}), "autostash\n");
        EXPECT_EQ(work.git({"show", "stash@{0}:other.txt"}), edit);
        EXPECT_EQ(work.read("other.txt"), "other\nsaved by the hook\n");
    }
}

TEST_F(PullStopShapes, AStopIsLookedAtOnlyOnceNothingGitStartedForThePullRuns) {
    // The hook of the first pick leaves a writer behind that ignores SIGTERM and holds none of
    // git's pipes, then waits to be ended by the time-out.
    Repo work = behind("outlived");
    work.commit_file("local-1.txt", "1\n", "local one");
    work.commit_file("local-2.txt", "2\n", "local two");
    executable(work.path() / ".git" / "hooks" / "prepare-commit-msg",
               "( trap '' TERM; while :; do echo late >> .git/late; done ) </dev/null >/dev/null 2>&1 &\n"
               "echo $! > .git/writer.pid.new && mv .git/writer.pid.new .git/writer.pid\n"
               "echo $$ > .git/hook.pid.new && mv .git/hook.pid.new .git/hook.pid\nexec sleep 600\n");
    const fs::path writer = work.path() / ".git" / "writer.pid";
    const std::string local_tip = work.head();

    // Whether the writer still ran when the first git run after the pull's started.
    std::atomic<int> after_pull{0};
    std::atomic<bool> ran_beside{false};
    runner_testing::before_run([&](const Args& args) {
        if (!args.empty() && args[0] == "pull") {
            after_pull = 1;
        } else if (after_pull.exchange(2) == 1) {
            ran_beside = runs(writer);
        }
    });
    runner_testing::cap_wait_after([&] { return waits(work.path() / ".git" / "hook.pid") && runs(writer); },
                                   std::chrono::seconds(1));
    auto pulled = run_remote(work.path().string(), "origin", "main", identity);
    runner_testing::cap_wait(std::nullopt);
    runner_testing::before_run(nullptr);

    // The writer was ended before the stop was looked at, not left running beside the look and
    // the take-back. (SIGKILL takes a running process down within moments; one inside a write to
    // a slow disk ends only once that write is done.)
    EXPECT_EQ(after_pull.load(), 2);
    EXPECT_FALSE(ran_beside.load());
    EXPECT_FALSE(runs(writer));
    ASSERT_FALSE(pulled.has_value());
    EXPECT_TRUE(pulled.error().starts_with("拉取失败：拉取失败 · 变基中途停止，已撤销\n\n原因：")) << pulled.error();
    EXPECT_EQ(work.head(), local_tip);
    EXPECT_FALSE(rebase_in_progress(work.path()));
}

}  // namespace
}  // namespace velto

// A pull whose rebase stops, or whose autostash cannot be put back, beside git alone doing the same
// pull in a twin repository: the program takes a stopped rebase back only where that discards
// nothing the user has not committed, and by git's guarded commands, so that the result is the
// abort's and a save made after the check is carried or refused, never erased; it leaves the rebase
// as git left it otherwise, and calls a pull done only when git's state says so.
#include "pull_stop_fixture.h"

#include "git/pull_diagnostics.h"
#include "git/run_hook.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::Repo;

// Each row builds one repository, copies it to a twin before any pull, then lets the program pull
// in the first and plain git in the second. The twin shows what git alone would leave, so a kept
// rebase can be compared with it byte for byte, and a taken-back one is known to have stopped.
TEST_F(PullStop, AStoppedRebaseIsTakenBackOnlyWhereThatDiscardsNothingOfTheUsers) {
    // Rebased means the pull succeeds with the local commits on top of upstream. TakenBack means
    // the pull fails and the repository equals its state before the pull. Kept means the pull
    // fails and the rebase is still in progress, in the same state as in the twin.
    enum class Expect { Rebased, TakenBack, Kept };
    // Local changes made before the pull, which git stashes and puts back itself.
    const auto autostashed = [](std::function<void(const Repo&)> then) {
        // The returned function runs after this call has ended, so it holds its own copy of the
        // wrapped setup; a reference to the parameter would dangle.
        return [then](const Repo& work) {
            then(work);
            work.git({"config", "rebase.autoStash", "true"});
            work.write("other.txt", "other\nbefore the pull\n");
        };
    };
    struct Case {
        const char* name;
        std::function<void(const Repo&)> setup;
        bool held;  // ended by the time-out
        Expect expect;
        // A taken-back row can list a kept change too: the autostash row expects the edit to
        // other.txt back in the work tree, unstaged, after the take-back.
        std::vector<Kept> kept;               // besides the untracked notes every row has
        std::vector<const char*> named;       // in the message
        // Read only for rows that expect Kept, since the other outcomes leave the loop body before
        // it is used. False makes no claim about git's abort; it only skips the run of it.
        bool git_abort_loses = false;         // git's own abort in the twin would lose a kept byte
    };
    // The expected bytes tell which version of a file the hook wrote to. The README.md row expects
    // "remote\n" before the appended line, which is upstream's content, because the picks are made
    // on top of the fetched commit; shared.txt still holds "base\n" when its line is added.
    const Case cases[] = {
        {"an edit saved during a pick, a later pick changes the file",
         on_first_pick("printf 'saved by the editor\\n' >> shared.txt"), false, Expect::Kept,
         {{Kept::Unstaged, "shared.txt", "base\nsaved by the editor\n"}}, {"shared.txt"}, true},
        {"an edit staged during a pick, a later pick changes the file",
         on_first_pick("printf 'staged meanwhile\\n' >> shared.txt && git add shared.txt"), false, Expect::Kept,
         {{Kept::Staged, "shared.txt", "base\nstaged meanwhile\n"}}, {"shared.txt"}, true},
        {"an untracked file saved during a pick where a later pick adds one",
         on_first_pick("printf 'mine\\n' > added.txt"), false, Expect::Kept,
         {{Kept::Untracked, "added.txt", "mine\n"}}, {"added.txt"}},
        {"an edit saved during a pick that no later pick touches",
         on_first_pick("printf 'saved by the editor\\n' >> README.md"), false, Expect::Rebased,
         {{Kept::Unstaged, "README.md", "remote\nsaved by the editor\n"}}, {}},
        {"a pick that cannot be signed", unsigned_pick(":"), false, Expect::TakenBack, {}, {}},
        {"a pick that cannot be signed, an edit saved meanwhile",
         unsigned_pick("printf 'saved by the editor\\n' >> other.txt"), false, Expect::Kept,
         {{Kept::Unstaged, "other.txt", "other\nsaved by the editor\n"}}, {"other.txt"}, true},
        // git's abort writes over an ignored file where the commit it returns to has one.
        {"a pick that cannot be signed, an ignored file written meanwhile where a later pick adds one",
         unsigned_pick("printf 'build output\\n' > build.log"), false, Expect::Kept,
         {{Kept::Untracked, "build.log", "build output\n"}}, {"build.log"}, true},
        {"a pick that cannot be signed, local changes autostashed before the pull", autostashed(unsigned_pick(":")), false,
         Expect::TakenBack, {{Kept::Unstaged, "other.txt", "other\nbefore the pull\n"}}, {}},
        {"an edit saved during a pick, local changes autostashed before the pull",
         autostashed(on_first_pick("printf 'saved by the editor\\n' >> shared.txt")), false, Expect::Kept,
         {{Kept::Unstaged, "shared.txt", "base\nsaved by the editor\n"}}, {"shared.txt", "由 Git 保存在这次变基中"}, true},
        {"a rebase ended by the time-out", held_pick(":"), true, Expect::TakenBack, {}, {}},
        {"a rebase ended by the time-out, an edit saved before",
         held_pick("printf 'saved by the editor\\n' >> other.txt"), true, Expect::Kept,
         {{Kept::Unstaged, "other.txt", "other\nsaved by the editor\n"}}, {"other.txt"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Repo work = ahead_and_behind(std::string("work-") + c.name);
        work.write("notes.txt", "the user's notes\n");
        c.setup(work);
        // A copy, because notes.txt has to be checked for survival in every row but must stay out
        // of c.kept, which the loss check at the end of the loop goes through.
        std::vector<Kept> kept = c.kept;
        kept.push_back({Kept::Untracked, "notes.txt", "the user's notes\n"});
        // Taken after the setup, so an edit that the pull will autostash belongs to the state a
        // take-back has to restore. Taken before it, the autostash row could not match.
        const test::RepoState before = test::state_of(work);
        const std::string local_tip = work.head();
        // The twin has to be made before the program pulls; made later, it would copy the
        // program's result and the comparison would prove nothing.
        Repo twin = twin_of(work);

        if (c.held) runner_testing::cap_wait_after([&] { return waits(work.path() / ".git" / "hook.pid"); }, std::chrono::seconds(1));
        auto pulled = run_remote(work.path().string(), "origin", "main", identity);
        // The condition watches the pid file of one repository, so it is set again for the twin.
        // Left as it was, it would go on looking at the hook of the pull that has already ended.
        if (c.held) runner_testing::cap_wait_after([&] { return waits(twin.path() / ".git" / "hook.pid"); }, std::chrono::seconds(1));
        git_alone(twin, pull_args("origin", "main"), c.held);
        // Cleared before the assertions below, since a failed ASSERT returns from the test at once
        // and would leave the short wait in force for later git runs.
        runner_testing::cap_wait(std::nullopt);

        expect_kept(work, kept);
        // git alone stopped there too, on no conflict, or went through.
        EXPECT_EQ(twin.git({"ls-files", "--unmerged"}), "");
        // A taken-back row also needs the twin to be stuck in its rebase. That shows git did stop,
        // and that it was the program, not git, that ended the rebase in the first repository.
        EXPECT_EQ(rebase_in_progress(twin.path()), c.expect != Expect::Rebased);
        if (c.expect == Expect::Rebased) {
            ASSERT_TRUE(pulled.has_value()) << pulled.error();
            // Two local commits were written again on top of the fetched one, so the second parent
            // back from HEAD has to be the upstream tip.
            EXPECT_EQ(work.rev("HEAD~2"), upstream_tip);
            // A rebase writes new commits and keeps their author, so the committer fields are the
            // ones that show which identity the pull ran under.
            EXPECT_EQ(work.git({"log", "--format=%cn <%ce>", "-1"}), "Alice <alice@example.com>\n");
            EXPECT_EQ(left_in(work), left_in(twin));
            continue;
        }
        ASSERT_FALSE(pulled.has_value());
        expect_no_secret(pulled.error());
        if (c.expect == Expect::TakenBack) {
            EXPECT_TRUE(pulled.error().starts_with("拉取失败：拉取失败 · 变基中途停止，已撤销\n\n原因：")) << pulled.error();
            EXPECT_FALSE(rebase_in_progress(work.path()));
            EXPECT_EQ(test::state_of(work), before);
            EXPECT_EQ(work.head(), local_tip);
            continue;
        }
        // Left as git left it, and the message says why and which files hold changes.
        EXPECT_TRUE(pulled.error().starts_with("拉取失败：拉取暂停 · 变基中途停止，修改已保留\n\n原因：")) << pulled.error();
        for (const char* path : c.named) EXPECT_NE(pulled.error().find(path), std::string::npos) << pulled.error();
        // The untracked notes.txt is present in every row but is not at stake, so naming it would
        // blur the list of files the user has to act on.
        EXPECT_EQ(pulled.error().find("notes.txt"), std::string::npos) << pulled.error();
        EXPECT_NE(pulled.error().find("git rebase --continue"), std::string::npos) << pulled.error();
        EXPECT_NE(pulled.error().find("git rebase --abort"), std::string::npos) << pulled.error();
        EXPECT_TRUE(rebase_in_progress(work.path()));
        // This comparison has to come before the abort below, which changes the twin.
        EXPECT_EQ(left_in(work), left_in(twin));
        if (c.git_abort_loses) {
            // What the program did not do: git's own abort in the twin discards the change.
            twin.git({"rebase", "--abort"});
            bool lost = false;
            // A change counts as lost when its file is gone or holds other bytes. In the first row
            // the abort puts back a shared.txt without "saved by the editor", so the bytes differ.
            // One lost change is enough, and a row that sets git_abort_loses needs at least one
            // entry in kept, or lost stays false.
            for (const auto& k : c.kept) lost = lost || !fs::exists(twin.path() / k.path) || twin.read(k.path) != k.bytes;
            EXPECT_TRUE(lost);
        }
    }
}

// The autostash is applied only after the new commits are in place, so a conflict there comes with
// a finished rebase or fast-forward. HEAD has therefore moved in every row, and the rows differ in
// whether the pull may be reported as done.
TEST_F(PullStop, AnAutostashThatCannotBePutBackIsNamedAndThePullNotCalledDone) {
    struct Case {
        const char* name;
        // git reads rebase.autoStash for a rebasing pull and merge.autoStash for a merging one, so
        // this has to agree with diverged; the other key would not make git stash the edit for
        // that kind of pull.
        const char* config;  // the autostash setting the pull follows
        bool diverged;       // a local commit: the rebasing pull, else the fast-forward
        const char* edited;  // the unstaged edit; README.md is what the pull changes
    };
    const Case cases[] = {
        {"rebasing pull, the edit overlaps the incoming change", "rebase.autoStash", true, "README.md"},
        {"rebasing pull, no overlap", "rebase.autoStash", true, "shared.txt"},
        {"fast-forward pull, the edit overlaps the incoming change", "merge.autoStash", false, "README.md"},
        {"fast-forward pull, no overlap", "merge.autoStash", false, "shared.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Repo work = behind(std::string("stash-") + c.name);
        if (c.diverged) work.commit_file("local.txt", "l\n", "local");
        work.git({"config", c.config, "true"});
        const bool overlaps = std::string(c.edited) == "README.md";
        // Appending to the present content keeps the file's own lines. For README.md upstream
        // rewrites the same short file, so the two changes meet and conflict; shared.txt is not
        // changed by the pull and takes the edit back as it was.
        const std::string edit = work.read(c.edited) + "the user's edit\n";
        work.write(c.edited, edit);
        work.write("other.txt", "other\nstaged\n");
        // One change is staged and the other is not, so the stash has to carry both an index and a
        // work tree, and the checks at the end can tell the two apart.
        work.git({"add", "other.txt"});
        work.write("notes.txt", "the user's notes\n");
        Repo twin = twin_of(work);

        auto pulled = run_remote(work.path().string(), "origin", "main", identity);
        // The twin has to run the same kind of pull as the program chooses: rebasing when there is
        // a local commit, fast-forward when there is none.
        git_alone(twin, c.diverged ? pull_args("origin", "main") : fast_forward_pull_args("origin", "main"));

        EXPECT_EQ(left_in(work), left_in(twin));
        // After a rebase the single local commit sits on top of the upstream tip, so the tip is
        // HEAD~1; after a fast-forward it is HEAD itself.
        EXPECT_EQ(work.rev(c.diverged ? "HEAD~1" : "HEAD"), upstream_tip);
        EXPECT_EQ(work.read("notes.txt"), "the user's notes\n");
        EXPECT_EQ(work.read("other.txt"), "other\nstaged\n");
        if (!overlaps) {
            ASSERT_TRUE(pulled.has_value()) << pulled.error();
            EXPECT_EQ((*pulled)->head, work.head());
            EXPECT_EQ(work.read(c.edited), edit);
            EXPECT_EQ(work.git({"stash", "list"}), "");
            continue;
        }
        ASSERT_FALSE(pulled.has_value());
        EXPECT_TRUE(pulled.error().starts_with("拉取失败：拉取暂停 · 自动暂存恢复冲突\n\n原因：远程提交已拉取")) << pulled.error();
        EXPECT_NE(pulled.error().find("冲突文件：README.md。"), std::string::npos) << pulled.error();
        EXPECT_NE(pulled.error().find("完整保存在 stash@{0} 中"), std::string::npos) << pulled.error();
        EXPECT_NE(pulled.error().find("git stash show -p stash@{0}"), std::string::npos) << pulled.error();
        // git's state behind the words: the conflict in the index, the edit whole in the stash.
        EXPECT_NE(work.git({"ls-files", "--unmerged", "--", "README.md"}), "");
        EXPECT_EQ(work.git({"show", "stash@{0}:README.md"}), edit);
        // A stash commit's own tree is the work tree and its second parent is the index. The
        // unstaged README.md edit is therefore read from stash@{0}, and the staged other.txt from
        // stash@{0}^2.
        EXPECT_EQ(work.git({"show", "stash@{0}^2:other.txt"}), "other\nstaged\n");
        expect_no_secret(pulled.error());
    }
}

// Here nothing is saved during the pull, so the program has to take the rebase back in every row.
// The twin stops in the same way and then runs git's own abort, and the two repositories are
// compared in that final state.
TEST_F(PullTakeBack, ACleanTakeBackLeavesWhatGitsAbortLeaves) {
    struct Case {
        const char* name;
        const char* backend;
        Picks picks;
        bool autostash;
    };
    const Case cases[] = {
        {"merge backend", "merge", Picks::Plain, false},
        // A checkout of the branch would refuse for the stopped pick's staged file.
        {"merge backend, a later pick changes the stopped pick's file again", "merge", Picks::ChangedAgain, false},
        // A checkout of the branch would keep the stopped pick's change staged.
        {"merge backend, a later pick puts the stopped pick's file back", "merge", Picks::PutBack, false},
        {"merge backend, local changes autostashed", "merge", Picks::Plain, true},
        {"apply backend", "apply", Picks::Plain, false},
        {"apply backend, a later pick changes the stopped pick's file again", "apply", Picks::ChangedAgain, false},
        {"apply backend, local changes autostashed", "apply", Picks::Plain, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Repo work = stopping(std::string("clean-") + c.name, c.backend, c.picks);
        if (c.autostash) autostashed(work);
        const std::string local_tip = work.head();
        Repo twin = twin_of(work);

        auto pulled = run_remote(work.path().string(), "origin", "main", identity);
        git_alone(twin, pull_args("origin", "main"));
        // git alone stopped there too, with the pick staged, and its abort takes it back.
        EXPECT_TRUE(rebase_in_progress(twin.path()));
        EXPECT_EQ(twin.git({"ls-files", "--unmerged"}), "");
        // Shows that the stopped pick had left its change in the index. Without it, the rows about
        // a later pick touching the same file would not exercise a take-back over staged content.
        EXPECT_NE(twin.git({"diff", "--cached", "--name-only"}), "");
        twin.git({"rebase", "--abort"});

        expect_back_as_twin(pulled, work, twin, local_tip);
        if (c.autostash) {
            EXPECT_EQ(work.read("other.txt"), "other\nbefore the pull\n");
            // Only the user's own entry is left, so the autostash was applied and no entry was
            // left for it, and the older stash was not popped in its place.
            EXPECT_EQ(work.git({"stash", "list", "--format=%gs"}), "On main: the user's own\n");
        }
    }
}

// The hook writes a file after the program has found nothing to lose and before it takes the
// rebase back. The twin gets the same save once its pull has stopped, so git's abort faces the
// same moment and its outcome can be set beside the program's.
TEST_F(PullTakeBack, ASaveBetweenTheCheckAndTheTakeBackIsCarriedOrRefusedByGitNeverErased) {
    enum class Expect {
        Kept,       // git refused: the rebase as git left it, with the save
        Carried,    // taken back, the save carried
        StashKept,  // taken back, the save carried, the autostash kept in the stash list
    };
    struct Case {
        const char* name;
        const char* backend;
        bool autostash;
        Kept save;  // made at the hook point, in the twin once its pull stopped
        Expect expect;
        const char* named;     // in the message
        bool git_abort_loses;  // else git's abort refuses as well, and keeps the byte
    };
    const Case cases[] = {
        {"an edit to a file orig-head changes", "merge", false, {Kept::Unstaged, "shared.txt", "base\nsaved by the editor\n"},
         Expect::Kept, "shared.txt", true},
        {"an edit to a file orig-head changes, apply backend", "apply", false,
         {Kept::Unstaged, "shared.txt", "base\nsaved by the editor\n"}, Expect::Kept, "shared.txt", true},
        {"an edit to a file orig-head leaves as it is", "merge", false, {Kept::Unstaged, "other.txt", "other\nsaved by the editor\n"},
         Expect::Carried, nullptr, true},
        {"an untracked file where orig-head adds one", "merge", false, {Kept::Untracked, "added.txt", "mine\n"}, Expect::Kept,
         "added.txt", false},
        {"an edit to a file the autostash changes", "merge", true, {Kept::Unstaged, "other.txt", "other\nsaved by the editor\n"},
         Expect::StashKept, "stash@{0}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HookReset reset;
        Repo work = stopping(std::string("race-") + c.name, c.backend, Picks::Plain);
        if (c.autostash) autostashed(work);
        const std::string local_tip = work.head();
        Repo twin = twin_of(work);
        int saves = 0;
        // The function holds references to this row's work, c and saves, so it must not be called
        // once the row has ended.
        pull_stop_testing::before_take_back([&] {
            work.write(c.save.path, c.save.bytes);
            ++saves;
        });

        auto pulled = run_remote(work.path().string(), "origin", "main", identity);
        git_alone(twin, pull_args("origin", "main"));
        ASSERT_TRUE(rebase_in_progress(twin.path()));
        twin.write(c.save.path, c.save.bytes);

        // Exactly one call shows the save was really made in that gap; with none, the row would
        // test an ordinary take-back.
        EXPECT_EQ(saves, 1);
        expect_kept(work, {c.save, {Kept::Untracked, "notes.txt", "the user's notes\n"}});
        ASSERT_FALSE(pulled.has_value());
        expect_no_secret(pulled.error());
        if (c.named) {
            EXPECT_NE(pulled.error().find(c.named), std::string::npos) << pulled.error();
        }
        // Read before the abort, for two uses: a kept rebase in work has to equal it, and so does
        // the twin itself when git refuses to abort.
        const Left stopped_with_save = left_in(twin);
        if (c.expect == Expect::Kept) {
            EXPECT_TRUE(pulled.error().starts_with("拉取失败：拉取暂停 · 变基中途停止，修改已保留\n\n原因：")) << pulled.error();
            EXPECT_NE(pulled.error().find("git rebase --abort"), std::string::npos) << pulled.error();
            EXPECT_EQ(left_in(work), stopped_with_save);
        }

        // git's abort at the same moment.
        const bool aborted = command_output_with_env_timeout(twin.path(), {"rebase", "--abort"}, {}, kGitTimeout)->success();
        const bool lost = !fs::exists(twin.path() / c.save.path) || twin.read(c.save.path) != c.save.bytes;
        EXPECT_EQ(lost, c.git_abort_loses);
        // In these rows git's abort either goes through and loses the save, or refuses and keeps
        // it. For added.txt it refuses, the file still reads "mine\n", and both values are false.
        EXPECT_EQ(aborted, c.git_abort_loses);
        if (!aborted) {
            EXPECT_EQ(left_in(twin), stopped_with_save);
        }
        if (c.expect == Expect::Kept) continue;

        const Back back = back_in(work);
        EXPECT_EQ(back.branch, "refs/heads/main");
        EXPECT_EQ(back.head, local_tip);
        EXPECT_FALSE(back.in_operation);
        EXPECT_EQ(back.leftovers, "");
        if (c.expect == Expect::Carried) {
            EXPECT_TRUE(pulled.error().starts_with("拉取失败：拉取失败 · 变基已撤销，请核对仓库\n\n原因：")) << pulled.error();
            // The abort's state, and the save.
            twin.write(c.save.path, c.save.bytes);
            // The abort had discarded the save in the twin, so it was written again first; the two
            // can only be equal if the program's take-back changed nothing else.
            EXPECT_EQ(back, back_in(twin));
            continue;
        }
        EXPECT_TRUE(pulled.error().starts_with("拉取失败：拉取暂停 · 变基已撤销，本地修改仍在 stash 中\n\n原因：")) << pulled.error();
        EXPECT_NE(pulled.error().find("git stash pop stash@{0}"), std::string::npos) << pulled.error();
        // The autostash whole in the list above the user's own entry; the abort put it back over the save.
        EXPECT_EQ(work.git({"stash", "list", "--format=%gs"}), "autostash\nOn main: the user's own\n");
        EXPECT_EQ(work.git({"show", "stash@{0}:other.txt"}), "other\nbefore the pull\n");
        EXPECT_EQ(twin.read("other.txt"), "other\nbefore the pull\n");
        // The work trees differ on purpose here: work holds the save, the twin the autostashed
        // edit. Only the index, with its modes, blob ids and stages, can be compared.
        EXPECT_EQ(work.git({"ls-files", "-s"}), twin.git({"ls-files", "-s"}));
    }
}

// What git 2.39 prints when a pick checks out a file whose smudge filter names a missing program.
constexpr std::string_view kMissingLfsSmudge =
    "git-lfs smudge -- 'a.bin': 1: git-lfs: not found\n"
    "error: external filter 'git-lfs smudge -- %f' failed 127\n"
    "error: external filter 'git-lfs smudge -- %f' failed\n"
    "fatal: a.bin: smudge filter lfs failed\n";

TEST(StoppedRebaseDiagnosis, ATakenBackStopOfAMissingFilterAdvisesToInstallIt) {
    using namespace native_pull_diagnostics;
    const Diagnosis d = diagnose_stopped_rebase(kMissingLfsSmudge, RebaseStop::TakenBack);
    EXPECT_EQ(d.title, "拉取失败 · 变基中途停止，已撤销");
    EXPECT_NE(d.message.find("建议：安装“git-lfs”"), std::string::npos) << d.message;
    // The advice has to follow the missing program; a hint to set user.name would belong to a
    // different cause.
    EXPECT_EQ(d.message.find("user.name"), std::string::npos) << d.message;
}

TEST(StoppedRebaseDiagnosis, KeptRebaseSaysWhyWhereAndHow) {
    using namespace native_pull_diagnostics;
    StopChanges many;
    // Twelve names go past what the message lists: it shows f0 to f9 and then gives the total, 12.
    for (int i = 0; i < 12; ++i) many.unstaged.push_back("f" + std::to_string(i));
    StopChanges unchecked;
    unchecked.unchecked = "变基没有记录它的起点（orig-head）";
    StopChanges stashed;
    stashed.staged = {"a.txt"};
    stashed.autostash = true;
    StopChanges edited;
    edited.unstaged = {"b"};
    StopChanges untracked;
    untracked.untracked = {"n.txt"};
    StopChanges ignored;
    ignored.ignored = {"build.log"};
    ignored.pick_staged = true;
    struct Case {
        const char* name;
        std::string error;
        StopChanges changes;
        // Fragments the message has to contain. Those with a newline at an end also pin the
        // layout, as in the first row, where the advice has to start on the line right after the
        // list of files.
        std::vector<std::string> said;
    };
    // The error text picks the stated cause and the changes pick the file lists and the advice, so
    // the two are varied together. "something else" matches no known cause, and the message then
    // points to git's error below.
    const Case cases[] = {
        {"an edit in the way", "error: Your local changes to the following files would be overwritten by merge:\n\tb",
         edited,
         {"拉取期间有文件被修改", "撤销这次变基会丢弃下列未提交的内容", "\n未暂存的修改：b\n建议：", "运行 git stash -u 把上述修改另存",
          "若 git stash pop 报告冲突"}},
        {"an untracked file in the way", "error: The following untracked working tree files would be overwritten by merge:",
         untracked,
         {"同名的未跟踪文件", "\n挡在复制的提交要写入的位置上的未跟踪文件：n.txt\n", "若 git stash pop 报告文件已存在",
          "git show \"stash@{0}^3:<文件>\""}},
        {"an ignored file in the way, the pick staged", "error: gpg failed to sign the data", ignored,
         {"\n撤销变基时会被覆盖的已忽略文件：build.log\n", "先把上述已忽略的文件复制到仓库以外（继续变基时 Git 会覆盖它们）"}},
        {"the time-out, many files", "Git 操作超过 120 秒，已停止以避免界面一直等待。", many,
         {"程序停止了 Git", "f0、f1、f2、f3、f4、f5、f6、f7、f8、f9 等 12 个文件\n", "Git 操作超过 120 秒"}},
        {"state not readable", "error: gpg failed to sign the data", unchecked,
         {"Git 无法写入复制的提交", "程序无法核对撤销这次变基是否会丢弃未提交的内容（变基没有记录它的起点（orig-head））"}},
        {"autostash in the rebase", "something else", stashed,
         {"原因见下方 Git 错误", "\n已暂存的修改：a.txt\n", "由 Git 保存在这次变基中"}},
        {"a filter program that cannot run", std::string(kMissingLfsSmudge), edited,
         {"中途停止（不是冲突）：Git 在本机检出或读入文件时要运行", "“git-lfs”", "\n未暂存的修改：b\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Diagnosis d = diagnose_stopped_rebase(c.error, RebaseStop::Kept, c.changes);
        EXPECT_EQ(d.title, "拉取暂停 · 变基中途停止，修改已保留");
        EXPECT_TRUE(d.message.starts_with("原因：远程提交已获取")) << d.message;
        for (const auto& s : c.said) EXPECT_NE(d.message.find(s), std::string::npos) << s << "\n" << d.message;
    }
}

// git stash pop works only on an entry of the stash list, while apply also takes a bare commit id.
// The advice has to choose by the form of the name: stash@{1} gets pop, a 40-digit id gets apply.
TEST(StoppedRebaseDiagnosis, AnAutostashLeftAfterATakeBackIsNamedWithTheWayToGetItBack) {
    using namespace native_pull_diagnostics;
    struct Case {
        const char* name;
        std::string stash;
        const char* take;  // the command that gets the changes back
    };
    const Case cases[] = {
        {"an entry of the list", "stash@{1}", "运行 git stash pop stash@{1} 取回修改"},
        {"a stash commit the list lacks", std::string(40, 'a'), "运行 git stash apply aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 取回修改"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StopChanges changes;
        changes.stash = c.stash;
        const Diagnosis d = diagnose_stopped_rebase("error: gpg failed to sign the data", RebaseStop::TakenBackStashKept, changes);
        EXPECT_EQ(d.title, "拉取暂停 · 变基已撤销，本地修改仍在 stash 中");
        EXPECT_TRUE(d.message.starts_with("原因：远程提交已获取")) << d.message;
        EXPECT_NE(d.message.find("完整保存在 " + c.stash + " 中"), std::string::npos) << d.message;
        EXPECT_NE(d.message.find(c.take), std::string::npos) << d.message;
        // git's own error has to stay in the message, since the advice about the stash does not
        // say why the rebase stopped.
        EXPECT_NE(d.message.find("gpg failed to sign"), std::string::npos) << d.message;
    }
}

// The title depends on which parts are filled: files and a stash together mean the autostash
// conflicted, a stash alone means the changes are still waiting there, and files alone mean
// unmerged paths with no stash to point to.
TEST(UnfinishedPullDiagnosis, NamesTheFilesAndTheStash) {
    using namespace native_pull_diagnostics;
    struct Case {
        const char* name;
        UnfinishedPull left;
        const char* title;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"conflict and stash", {{"a.txt", "b.txt"}, "stash@{0}"}, "拉取暂停 · 自动暂存恢复冲突",
         {"冲突文件：a.txt、b.txt。", "完整保存在 stash@{0} 中", "git stash drop stash@{0}"}},
        {"stash only", {{}, "stash@{0}"}, "拉取暂停 · 本地修改仍在 stash 中", {"git stash pop stash@{0}"}},
        {"unmerged only", {{"c.txt"}, ""}, "拉取暂停 · 仓库有未合并的文件", {"未合并的文件：c.txt。"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Diagnosis d = diagnose_unfinished_pull(c.left);
        EXPECT_EQ(d.title, c.title);
        EXPECT_TRUE(d.message.starts_with("原因：")) << d.message;
        for (const auto& s : c.said) EXPECT_NE(d.message.find(s), std::string::npos) << s << "\n" << d.message;
    }
}

}  // namespace
}  // namespace velto

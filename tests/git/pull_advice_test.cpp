// What a pull's message tells the user to do, done in a copy of the state it is shown in: each
// operation git holds names itself with git's own ways out, and every command a message advises,
// run in the order given, works there or ends where the message says it ends.
#include "pull_stop_fixture.h"

#include "git/run_hook.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::Repo;

// One step of what the message advises, or of what it asks the user to do by hand.
struct Step {
    // The order of these fields is part of how steps are written: the helpers below and the
    // hand-written Move steps fill them by position, so inserting a field in the middle shifts
    // values into the wrong member.
    enum Kind { Git, Write, Expect, Move } kind;
    Args args;                   // Git: the command after "git"
    bool succeeds = true;        // Git: how it ends, as the message says
    std::string path, content;   // Write: a file the user edits; Expect: one that must hold `content`;
                                 // Move: one the user moves out of the repository
    std::string says;            // Git that fails: words of git's that say why
};
// Leaves succeeds at true and says empty, so follow checks the exit status and not the wording of
// git's output.
Step run(Args args) { return {Step::Git, std::move(args)}; }
// The two empty braces skip path and content to reach says. The reason is checked as well as the
// failure, so a command that fails for some other cause does not pass for the one the message
// describes.
Step refused(Args args, std::string says) { return {Step::Git, std::move(args), false, {}, {}, std::move(says)}; }
Step edit(std::string path, std::string content) { return {Step::Write, {}, true, std::move(path), std::move(content)}; }
// Compares the whole file, not a part of it: leftover conflict markers or an extra line make the
// step fail.
Step holds(std::string path, std::string content) { return {Step::Expect, {}, true, std::move(path), std::move(content)}; }

// The message's advice: every `commands` text appears after "建议：" in this order.
void expect_advised_in_order(const std::string& message, const std::vector<std::string>& commands) {
    // The search starts at the advice marker, so a command quoted earlier, in the reason part of
    // the message, does not count as advised.
    std::size_t at = message.find("建议：");
    ASSERT_NE(at, std::string::npos) << message;
    for (const auto& c : commands) {
        // Each search begins after the end of the previous match. A list holding "git stash pop"
        // and then "若 git stash pop 报告冲突" therefore needs two separate mentions. When a text is
        // missing, the position stays where it was, so the texts after it are still looked for and
        // reported on their own.
        const std::size_t next = message.find(c, at);
        EXPECT_NE(next, std::string::npos) << "not advised after the earlier steps: " << c << "\n" << message;
        if (next != std::string::npos) at = next + c.size();
    }
}

// Runs `steps` in `repo`, as a user in a terminal would (an editor that keeps git's message).
void follow(const Repo& repo, const std::vector<Step>& steps) {
    for (const auto& s : steps) {
        std::string line;
        for (const auto& a : s.args) line += " " + a;
        SCOPED_TRACE("git" + line + s.path);
        switch (s.kind) {
            case Step::Write: repo.write(s.path, s.content); break;
            case Step::Expect: EXPECT_EQ(repo.read(s.path), s.content); break;
            // The file lands beside the repository under the repository's own directory name plus
            // "-moved", so copies made for different ways do not collide. That name leaves out the
            // file's name, so it suits one Move per copy.
            case Step::Move: fs::rename(repo.path() / s.path, repo.path().parent_path() / (repo.path().filename().string() + "-moved")); break;
            case Step::Git: {
                // Continuing a stopped rebase or cherry-pick opens an editor for the commit
                // message. The program "true" exits at once with success and leaves the text as it
                // is, so the commit goes through without waiting for input.
                auto out = command_output_with_env_timeout(repo.path(), s.args, {{"GIT_EDITOR", "true"}}, kGitTimeout);
                // Without a result there is nothing to inspect, so follow returns here. A wrong
                // exit status below is recorded without returning, and the remaining steps still
                // run.
                ASSERT_TRUE(out.has_value()) << out.error();
                EXPECT_EQ(out->success(), s.succeeds) << out->out << out->err;
                // Git spreads its explanations over both streams, so the words are looked for in
                // stdout and stderr together.
                if (!s.says.empty()) EXPECT_NE((out->out + out->err).find(s.says), std::string::npos) << out->out << out->err;
                break;
            }
        }
    }
}

class PullAdvice : public PullStop {
protected:
    // Gives each way its own repository, .git included, so the stopped operation and the stash
    // come along and one way's abort cannot undo the state another way starts from. The name must
    // be new within the sandbox: fs::copy with these options throws on files that already exist.
    Repo copy_of(const Repo& repo, const std::string& name) {
        const fs::path dir = sandbox.root() / name;
        // Links are copied as links; without copy_symlinks the copy would hold the contents of
        // their targets instead.
        fs::copy(repo.path(), dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return Repo(dir);
    }
};

// Each case leaves one operation stopped, pulls, and expects a refusal that names the operation.
// The ways out in the message are then carried out on copies, and after each of them no operation
// may remain.
TEST_F(PullAdvice, AnOperationUnderWayIsNamedWithGitsOwnWaysOut) {
    // A branch "other" and main both replace the one line of shared.txt: every operation that
    // brings one onto the other stops on that line.
    const auto conflicting = [](const Repo& work) {
        // The branch is made before either side commits, so the two commits share a parent and
        // neither contains the other. Ending on main with "local" committed gives the abort ways
        // their expected content, "local\n".
        work.branch("other");
        work.checkout("other");
        work.commit_file("shared.txt", "other\n", "other's line");
        work.checkout("main");
        work.commit_file("shared.txt", "local\n", "local line");
    };
    struct Way {
        const char* name;
        std::vector<std::string> advised;  // in the message, in this order
        std::vector<Step> steps;
    };
    struct Case {
        const char* name;
        std::function<void(const Repo&)> start;  // leaves the operation stopped
        const char* title;
        const char* names;  // what the message calls the operation
        std::vector<Way> ways;
    };
    // The edit replaces the whole file, so it works both where git left conflict markers and where
    // git am stopped without changing the file.
    const Step resolve = edit("shared.txt", "resolved\n");
    const Step stage = run({"add", "shared.txt"});
    // The start commands are meant to stop on the conflict, so their results are discarded here;
    // the check on operation_state in the loop proves that they did stop.
    const Case cases[] = {
        {"a rebase", [](const Repo& w) { (void)command_output_with_env_timeout(w.path(), {"rebase", "other"}, {}, kGitTimeout); },
         "变基进行中 · 先完成或取消", "尚未结束的变基",
         {{"continue", {"git status", "git add", "git rebase --continue"}, {run({"status"}), resolve, stage, run({"rebase", "--continue"})}},
          {"abort", {"git rebase --abort"}, {run({"rebase", "--abort"}), holds("shared.txt", "local\n")}}}},
        {"a patch series of git am",
         [](const Repo& w) {
             // The patch is written next to the repository, not in it, so it does not show up as
             // an untracked file in the state under test. It carries the repository's name, which
             // keeps it apart from other repositories in the same directory.
             test::write_file(w.path() / ".." / (w.path().filename().string() + ".patch"),
                              w.git({"format-patch", "-1", "--stdout", "other"}));
             (void)command_output_with_env_timeout(w.path(), {"am", "../" + w.path().filename().string() + ".patch"}, {}, kGitTimeout);
         },
         "补丁应用进行中 · 先完成或取消", "git am",
         {{"continue", {"git status", "git add", "git am --continue"}, {run({"status"}), resolve, stage, run({"am", "--continue"})}},
          {"skip", {"git am --skip"}, {run({"am", "--skip"}), holds("shared.txt", "local\n")}},
          {"abort", {"git am --abort"}, {run({"am", "--abort"}), holds("shared.txt", "local\n")}}}},
        {"a merge", [](const Repo& w) { (void)command_output_with_env_timeout(w.path(), {"merge", "other"}, {}, kGitTimeout); },
         "合并尚未完成 · 先处理当前操作", "未完成的合并",
         {{"abort", {"git status", "git merge --abort"}, {run({"status"}), run({"merge", "--abort"}), holds("shared.txt", "local\n")}}}},
        {"a cherry-pick",
         [](const Repo& w) { (void)command_output_with_env_timeout(w.path(), {"cherry-pick", "other"}, {}, kGitTimeout); },
         "拣选尚未完成 · 先处理当前操作", "未完成的拣选",
         {{"continue", {"git status", "git add", "git cherry-pick --continue"},
           {run({"status"}), resolve, stage, run({"cherry-pick", "--continue"})}},
          {"abort", {"git cherry-pick --abort"}, {run({"cherry-pick", "--abort"}), holds("shared.txt", "local\n")}}}},
        {"a revert",
         [](const Repo& w) {
             // A second commit on the same line makes the revert conflict: HEAD~1 is the "local
             // line" commit, and undoing it needs the line to read "local", but it now reads
             // "local again". That is also why the abort of this case expects "local again\n".
             w.commit_file("shared.txt", "local again\n", "local again");
             (void)command_output_with_env_timeout(w.path(), {"revert", "--no-edit", "HEAD~1"}, {}, kGitTimeout);
         },
         "还原尚未完成 · 先处理当前操作", "未完成的还原",
         {{"continue", {"git status", "git add", "git revert --continue"}, {run({"status"}), resolve, stage, run({"revert", "--continue"})}},
          {"abort", {"git revert --abort"}, {run({"revert", "--abort"}), holds("shared.txt", "local again\n")}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Repo work = behind(std::string("under-way-") + c.name);
        conflicting(work);
        c.start(work);
        // A precondition of the case: had the start command finished instead of stopping, the pull
        // below would meet no operation and the case would test something else.
        auto before = operation_state(work.path());
        ASSERT_TRUE(before.has_value() && before->any());
        // Taken after the operation stopped and right before the pull, so a difference found later
        // can come only from the pull.
        const test::RepoBytes state = test::bytes_of(work);

        auto pulled = run_remote(work.path().string(), "origin", "main", identity);
        ASSERT_FALSE(pulled.has_value());
        const std::string& message = pulled.error();
        EXPECT_TRUE(message.starts_with(std::string("拉取失败：") + c.title + "\n\n原因：")) << message;
        EXPECT_NE(message.find(c.names), std::string::npos) << message;
        // Refused before anything moved.
        EXPECT_EQ(test::differences(state, test::bytes_of(work)), "");
        for (const auto& way : c.ways) {
            SCOPED_TRACE(way.name);
            expect_advised_in_order(message, way.advised);
            // Copied after the pull was refused, so the advice runs on the very state the message
            // was shown in, and work itself stays unchanged for the next way.
            Repo copy = copy_of(work, std::string("under-way-") + c.name + "-" + way.name);
            follow(copy, way.steps);
            auto after = operation_state(copy.path());
            ASSERT_TRUE(after.has_value());
            EXPECT_FALSE(after->any());
        }
    }
}

// Here the pull's own rebase stops halfway and is left in place. Both going on and aborting are
// followed from that point, each in a copy, and both must end the rebase.
TEST_F(PullAdvice, EveryStepOfAKeptStopsAdviceWorksWhereItIsShown) {
    struct Way {
        const char* name;
        std::vector<std::string> advised;
        std::vector<Step> steps;
    };
    struct Case {
        const char* name;
        std::function<void(const Repo&)> setup;
        bool autostash;  // local changes made before the pull, stashed by git
        std::vector<Way> ways;
        std::vector<Step> ends_with;  // after the way to go on
    };
    // What the user does where the message says to handle the cause git's words name.
    const Step signing_works = edit(".git/signing-works", "");
    // The abort goes back to the pull's start, with the loss the message warns of.
    const Way abort_way = {"abort", {"git rebase --abort，它会丢弃这些修改"}, {run({"rebase", "--abort"})}};
    // The order matters: the untracked file has to be out of the work tree before the abort, which
    // git otherwise refuses. The Move step is spelled out by position, with true filling the
    // unused succeeds.
    const Way abort_moving_out = {"abort",
                                  {"先把上述未跟踪文件移到仓库以外（否则 Git 拒绝撤销）", "再运行 git rebase --abort"},
                                  {{Step::Move, {}, true, "added.txt"}, run({"rebase", "--abort"})}};
    // A stash pop that fails keeps its entry, so those ways finish with an explicit git stash
    // drop. For the untracked file, git stash -u stores it in the entry's third parent, which is
    // why "stash@{0}^3:added.txt" still shows it after the refused pop. In the autostash case
    // other.txt is checked between the continue and the pop: git puts the autostash back when the
    // rebase ends, before the user's own entry is popped. With --keep-index the staged changes
    // stay in the index for the continue to commit.
    const Case cases[] = {
        {"an edit saved in the way of a later commit",
         on_first_pick("printf 'saved by the editor\\n' >> shared.txt"), false,
         {{"go on",
           {"git status", "git stash -u", "git rebase --continue", "git stash pop", "若 git stash pop 报告冲突", "git add", "git stash drop"},
           {run({"status"}), run({"stash", "-u"}), run({"rebase", "--continue"}),
            refused({"stash", "pop"}, "CONFLICT"), edit("shared.txt", "base\nlocal\nsaved by the editor\n"), run({"add", "shared.txt"}),
            run({"stash", "drop"}), holds("shared.txt", "base\nlocal\nsaved by the editor\n")}},
          abort_way}},
        {"an untracked file in the way of a later commit", on_first_pick("printf 'mine\\n' > added.txt"), false,
         {{"go on",
           {"git stash -u", "git rebase --continue", "git stash pop", "若 git stash pop 报告文件已存在", "git show \"stash@{0}^3:<文件>\"",
            "git stash drop"},
           {run({"stash", "-u"}), run({"rebase", "--continue"}), refused({"stash", "pop"}, "already exists"),
            run({"show", "stash@{0}^3:added.txt"}), run({"stash", "drop"})}},
          abort_moving_out}},
        {"an edit saved in the way, local changes autostashed before the pull",
         on_first_pick("printf 'saved by the editor\\n' >> shared.txt"), true,
         {{"go on",
           {"git stash -u", "git rebase --continue", "git stash pop", "若 git stash pop 报告冲突", "git add", "git stash drop",
            "拉取前自动暂存的本地修改在变基结束"},
           {run({"stash", "-u"}), run({"rebase", "--continue"}), holds("other.txt", "other\nbefore the pull\n"),
            refused({"stash", "pop"}, "CONFLICT"), edit("shared.txt", "base\nlocal\nsaved by the editor\n"), run({"add", "shared.txt"}),
            run({"stash", "drop"})}},
          abort_way}},
        {"a commit that cannot be signed, an edit saved meanwhile", unsigned_pick("printf 'saved by the editor\\n' >> other.txt"),
         false,
         {{"go on",
           {"git stash push -u --keep-index", "按下方 Git 错误处理停止的原因", "git rebase --continue", "git stash pop"},
           // The cause, as git's words below name it: signing.
           {run({"stash", "push", "-u", "--keep-index"}), signing_works, run({"rebase", "--continue"}),
            run({"stash", "pop"}), holds("other.txt", "other\nsaved by the editor\n"), holds("local-1.txt", "1\n")}},
          abort_way}},
        {"a commit that cannot be signed, an ignored file where a later commit adds one",
         unsigned_pick("printf 'build output\\n' > build.log"), false,
         {{"go on",
           {"先把上述已忽略的文件复制到仓库以外", "git rebase --continue"},
           {{Step::Move, {}, true, "build.log"}, signing_works, run({"rebase", "--continue"}), holds("build.log", "committed log\n")}},
          {"abort", {"先把上述已忽略的文件复制到仓库以外（撤销时 Git 会覆盖它们）", "再运行 git rebase --abort"},
           {{Step::Move, {}, true, "build.log"}, run({"rebase", "--abort"})}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Repo work = ahead_and_behind(std::string("kept-") + c.name);
        c.setup(work);
        if (c.autostash) {
            // Git refuses to rebase over uncommitted changes unless autoStash is on, so the
            // setting goes with the edit below, which is left uncommitted on purpose.
            work.git({"config", "rebase.autoStash", "true"});
            work.write("other.txt", "other\nbefore the pull\n");
        }

        auto pulled = run_remote(work.path().string(), "origin", "main", identity);
        ASSERT_FALSE(pulled.has_value());
        const std::string& message = pulled.error();
        // Fatal, unlike the check after it: the steps below make sense only in a rebase that was
        // stopped and kept.
        ASSERT_TRUE(message.starts_with("拉取失败：拉取暂停 · 变基中途停止，修改已保留\n\n原因：")) << message;
        EXPECT_NE(message.find("仓库仍处于这次拉取开始的变基中"), std::string::npos) << message;
        for (const auto& way : c.ways) {
            SCOPED_TRACE(way.name);
            expect_advised_in_order(message, way.advised);
            Repo copy = copy_of(work, std::string("kept-") + c.name + "-" + way.name);
            follow(copy, way.steps);
            EXPECT_FALSE(rebase_in_progress(copy.path()));
            // These checks fit going on alone, since an abort returns to the history from before
            // the pull. The name is wrapped in std::string because comparing two char pointers
            // with == would compare addresses.
            if (std::string(way.name) == "go on") {
                // Two commits sit on top of the fetched tip, so the local work was replayed in
                // full and none of it was skipped.
                EXPECT_EQ(copy.rev("HEAD~2"), upstream_tip);
                // An empty list shows that the user's entry was popped or dropped and that no
                // autostash was left behind.
                EXPECT_EQ(copy.git({"stash", "list"}), "");
            }
        }
    }
}

// In these cases the local edit ends up in stash@{0} instead of the work tree. Following the
// advice must bring the edit back, empty the stash and leave no conflict in the index.
TEST_F(PullAdvice, EveryStepOfAStashedEditsAdviceWorksWhereItIsShown) {
    struct Case {
        const char* name;
        std::function<void(const Repo&)> setup;
        const char* title;
        std::vector<std::string> advised;
        std::vector<Step> steps;
        std::vector<Step> ends_with;
    };
    // In the first case both the pull and the stash change README.md, so the user merges the two
    // by hand. Git keeps the entry after such a conflict, hence the drop at the end. In the second
    // case the entry has not been applied yet, so the overlap is cleared first and the pop both
    // restores the edit and removes the entry.
    const Case cases[] = {
        // git's fast-forward put its autostash back over the pulled change to the same file.
        {"a fast-forward whose autostash meets the pulled change",
         [](const Repo& w) {
             w.git({"config", "merge.autoStash", "true"});
             w.write("README.md", "the user's edit\n");
         },
         "拉取暂停 · 自动暂存恢复冲突",
         {"git status", "git add", "git stash show -p stash@{0}", "git stash drop stash@{0}"},
         {run({"status"}), edit("README.md", "remote\nthe user's edit\n"), run({"add", "README.md"}),
          run({"stash", "show", "-p", "stash@{0}"}), run({"stash", "drop", "stash@{0}"})},
         {holds("README.md", "remote\nthe user's edit\n")}},
        // A pre-rebase hook saves the file git stashed an edit of, then refuses.
        {"a rebase refused before it began, its autostash meeting a save",
         [this](const Repo& w) {
             // A local commit makes the histories diverge, so a fast-forward is impossible and the
             // pull has to rebase, which is what runs the hook.
             w.commit_file("local.txt", "l\n", "local");
             w.git({"config", "rebase.autoStash", "true"});
             // By the time the hook runs, git has stashed the user's edit and other.txt is back to
             // "other\n". The hook appends its line and exits with 1, which makes git give up the
             // rebase. Writing "other\n" back in the steps removes that line, and the pop then
             // applies cleanly.
             executable(w.path() / ".git" / "hooks" / "pre-rebase", "printf 'saved by the hook\\n' >> other.txt\nexit 1\n");
             w.write("other.txt", "other\nthe user's edit\n");
         },
         "拉取暂停 · 变基未开始，本地修改在 stash 中",
         {"git status", "git stash show -p stash@{0}", "处理好工作区中与它重叠的修改", "git stash pop stash@{0}"},
         // The overlap handled: the hook's save set aside.
         {run({"status"}), run({"stash", "show", "-p", "stash@{0}"}), edit("other.txt", "other\n"),
          run({"stash", "pop", "stash@{0}"})},
         {holds("other.txt", "other\nthe user's edit\n")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Repo work = behind(std::string("stashed-") + c.name);
        c.setup(work);
        auto pulled = run_remote(work.path().string(), "origin", "main", identity);
        ASSERT_FALSE(pulled.has_value());
        const std::string& message = pulled.error();
        EXPECT_TRUE(message.starts_with(std::string("拉取失败：") + c.title + "\n\n原因：")) << message;
        EXPECT_NE(message.find("stash@{0}"), std::string::npos) << message;
        expect_advised_in_order(message, c.advised);
        Repo copy = copy_of(work, std::string("stashed-") + c.name + "-followed");
        follow(copy, c.steps);
        // Runs in the same copy as the steps, so it checks the contents that the advice leaves
        // behind.
        follow(copy, c.ends_with);
        EXPECT_EQ(copy.git({"stash", "list"}), "");
        // Lists index entries still in conflict. Resolving the text alone would not empty it; the
        // advised git add does.
        EXPECT_EQ(copy.git({"ls-files", "--unmerged"}), "");
    }
}

}  // namespace
}  // namespace velto

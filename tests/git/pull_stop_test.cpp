// A pull whose rebase stops, or whose autostash cannot be put back, beside git alone doing the same
// pull in a twin repository: the program takes a stopped rebase back only where that discards
// nothing the user has not committed, leaves it as git left it otherwise, and calls a pull done
// only when git's state says so.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "git/pull_diagnostics.h"
#include "git/remote.h"
#include "git/run_hook.h"
#include "git/runner.h"
#include "support/remote_harness.h"
#include "support/work_state.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::Repo;

// What a pull leaves, comparable across twins whose rebased copies differ in their commit ids
// (their committer dates): HEAD's tree, the index's entries with their stages, the status with
// untracked and ignored files, every file of the work tree, a rebase in progress and the stash.
struct Left {
    std::string tree, index, status;
    std::map<std::string, std::string> files;
    bool mid_rebase = false;
    std::string stash;
    bool operator==(const Left&) const = default;
};

void PrintTo(const Left& l, std::ostream* os) {
    *os << "tree " << l.tree << "\nindex\n" << l.index << "status\n" << l.status << "mid-rebase " << l.mid_rebase
        << "\nstash\n" << l.stash << "files";
    for (const auto& [path, bytes] : l.files) *os << "\n  " << path << ": " << ::testing::PrintToString(bytes);
}

Left left_in(const Repo& repo) {
    Left l{repo.git_line({"rev-parse", "HEAD^{tree}"}), repo.git({"ls-files", "-s"}),
           repo.git({"status", "--porcelain=2", "--untracked-files=all", "--ignored"}), test::work_files(repo.path()),
           rebase_in_progress(repo.path()), repo.git({"stash", "list", "--format=%gs"})};
    if (!l.stash.empty()) l.stash += repo.git({"stash", "show", "-p", "--binary", "stash@{0}"});
    return l;
}

// A hook's process that writes its pid and then waits to be ended: alive until the time-out ends it.
bool waits(const fs::path& pid_file) {
    std::ifstream in(pid_file);
    int pid = 0;
    if (!(in >> pid) || pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A byte of the user's that the pull must keep.
struct Kept {
    enum Kind { Unstaged, Staged, Untracked } kind;
    const char* path;
    const char* bytes;
};

void expect_kept(const Repo& repo, const std::vector<Kept>& kept) {
    for (const auto& k : kept) {
        SCOPED_TRACE(k.path);
        EXPECT_EQ(repo.read(k.path), k.bytes);
        if (k.kind == Kept::Staged) EXPECT_EQ(repo.git({"show", std::string(":") + k.path}), k.bytes);
        if (k.kind == Kept::Untracked) EXPECT_EQ(repo.git({"ls-files", "--", k.path}), "");
    }
}

class PullStop : public test::RemoteTest {
protected:
    void SetUp() override {
        RemoteTest::SetUp();
        save_identity();
        commit_upstream("shared.txt", "base\n");
        commit_upstream("other.txt", "other\n");
        // What the pull brings.
        upstream_tip = commit_upstream("README.md", "remote\n");
    }

    // A clone one commit behind the server, its remote the served folder.
    Repo behind(const std::string& name) {
        Repo work = Repo::clone((served / kRepoPath).string(), sandbox.root() / name);
        work.git({"reset", "-q", "--hard", "HEAD~1"});
        return work;
    }

    Repo twin_of(const Repo& work) {
        const fs::path twin = sandbox.root() / (work.path().filename().string() + "-twin");
        fs::copy(work.path(), twin, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return Repo(twin);
    }

    // git alone: the pull's command line with the committer the program gives it, through the
    // runner only so the same time-out ends it (its one failure: the time-out's message).
    void git_alone(const Repo& twin, const Args& args, bool ends_by_time_out = false) {
        auto out = command_output_with_env_timeout(twin.path(), args, committer_env(&identity), kGitTimeout);
        EXPECT_EQ(out.has_value(), !ends_by_time_out) << (out ? out->err : out.error());
    }

    void executable(const fs::path& file, const std::string& script) const {
        test::write_file(file, "#!/bin/sh\n" + script);
        fs::permissions(file, fs::perms::owner_all);
    }

    std::string upstream_tip;
};

TEST_F(PullStop, AStoppedRebaseIsTakenBackOnlyWhereThatDiscardsNothingOfTheUsers) {
    enum class Expect { Rebased, TakenBack, Kept };
    // The hook git's sequencer runs for every pick: its first run makes the user's change, as an
    // editor saving a file while the pull runs would.
    const auto on_first_pick = [this](const std::string& change) {
        return [this, change](const Repo& work) {
            executable(work.path() / ".git" / "hooks" / "prepare-commit-msg",
                       "[ -e .git/changed ] && exit 0\n: > .git/changed\n" + change + "\n");
        };
    };
    // A signer that fails, after its own change.
    const auto unsigned_pick = [this](const std::string& change) {
        return [this, change](const Repo& work) {
            const fs::path signer = sandbox.root() / ("signer-" + work.path().filename().string());
            executable(signer, change + "\nexit 1\n");
            work.git({"config", "commit.gpgSign", "true"});
            work.git({"config", "gpg.program", signer.string()});
        };
    };
    // The time-out ends the pull while the hook of the first pick waits.
    const auto held_pick = [this](const std::string& change) {
        return [this, change](const Repo& work) {
            executable(work.path() / ".git" / "hooks" / "prepare-commit-msg",
                       change + "\necho $$ > .git/hook.pid.new && mv .git/hook.pid.new .git/hook.pid\nexec sleep 600\n");
        };
    };
    // Local changes made before the pull, which git stashes and puts back itself.
    const auto autostashed = [](std::function<void(const Repo&)> then) {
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
        std::vector<Kept> kept;               // besides the untracked notes every row has
        std::vector<const char*> named;       // in the message
        bool git_abort_loses = false;         // git's own abort in the twin would lose a kept byte
    };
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
        Repo work = behind(std::string("work-") + c.name);
        work.commit_file("local-1.txt", "1\n", "local one");
        work.write("shared.txt", "base\nlocal\n");
        work.write("added.txt", "added by a local commit\n");
        work.write("build.log", "committed log\n");
        work.commit("local two");
        test::write_file(work.path() / ".git" / "info" / "exclude", "build.log\n");
        work.write("notes.txt", "the user's notes\n");
        c.setup(work);
        std::vector<Kept> kept = c.kept;
        kept.push_back({Kept::Untracked, "notes.txt", "the user's notes\n"});
        const test::RepoState before = test::state_of(work);
        const std::string local_tip = work.head();
        Repo twin = twin_of(work);

        if (c.held) runner_testing::cap_wait_after([&] { return waits(work.path() / ".git" / "hook.pid"); }, std::chrono::seconds(1));
        auto pulled = run_remote(work.path().string(), "origin", "main", identity);
        if (c.held) runner_testing::cap_wait_after([&] { return waits(twin.path() / ".git" / "hook.pid"); }, std::chrono::seconds(1));
        git_alone(twin, pull_args("origin", "main"), c.held);
        runner_testing::cap_wait(std::nullopt);

        expect_kept(work, kept);
        // git alone stopped there too, on no conflict, or went through.
        EXPECT_EQ(twin.git({"ls-files", "--unmerged"}), "");
        EXPECT_EQ(rebase_in_progress(twin.path()), c.expect != Expect::Rebased);
        if (c.expect == Expect::Rebased) {
            ASSERT_TRUE(pulled.has_value()) << pulled.error();
            EXPECT_EQ(work.rev("HEAD~2"), upstream_tip);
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
        EXPECT_EQ(pulled.error().find("notes.txt"), std::string::npos) << pulled.error();
        EXPECT_NE(pulled.error().find("git rebase --continue"), std::string::npos) << pulled.error();
        EXPECT_NE(pulled.error().find("git rebase --abort，它会丢弃这些修改"), std::string::npos) << pulled.error();
        EXPECT_TRUE(rebase_in_progress(work.path()));
        EXPECT_EQ(left_in(work), left_in(twin));
        if (c.git_abort_loses) {
            // What the program did not do: git's own abort in the twin discards the change.
            twin.git({"rebase", "--abort"});
            bool lost = false;
            for (const auto& k : c.kept) lost = lost || !fs::exists(twin.path() / k.path) || twin.read(k.path) != k.bytes;
            EXPECT_TRUE(lost);
        }
    }
}

TEST_F(PullStop, AnAutostashThatCannotBePutBackIsNamedAndThePullNotCalledDone) {
    struct Case {
        const char* name;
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
        const std::string edit = work.read(c.edited) + "the user's edit\n";
        work.write(c.edited, edit);
        work.write("other.txt", "other\nstaged\n");
        work.git({"add", "other.txt"});
        work.write("notes.txt", "the user's notes\n");
        Repo twin = twin_of(work);

        auto pulled = run_remote(work.path().string(), "origin", "main", identity);
        git_alone(twin, c.diverged ? pull_args("origin", "main") : fast_forward_pull_args("origin", "main"));

        EXPECT_EQ(left_in(work), left_in(twin));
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
        EXPECT_EQ(work.git({"show", "stash@{0}^2:other.txt"}), "other\nstaged\n");
        expect_no_secret(pulled.error());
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
    EXPECT_EQ(d.message.find("user.name"), std::string::npos) << d.message;
}

TEST(StoppedRebaseDiagnosis, KeptRebaseSaysWhyWhereAndHow) {
    using namespace native_pull_diagnostics;
    StopChanges many;
    for (int i = 0; i < 12; ++i) many.unstaged.push_back("f" + std::to_string(i));
    StopChanges unchecked;
    unchecked.unchecked = "变基没有记录它的起点（orig-head）";
    StopChanges stashed;
    stashed.staged = {"a.txt"};
    stashed.autostash = true;
    struct Case {
        const char* name;
        std::string error;
        StopChanges changes;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"an edit in the way", "error: Your local changes to the following files would be overwritten by merge:\n\tb",
         {{"b"}, {}, {}, false, {}},
         {"拉取期间有文件被修改", "撤销这次变基会丢弃下列未提交的内容", "\n未暂存的修改：b\n建议："}},
        {"an untracked file in the way", "error: The following untracked working tree files would be overwritten by merge:",
         {{}, {}, {"n.txt"}, false, {}},
         {"同名的未跟踪文件", "\n撤销变基时会被覆盖的未跟踪或已忽略文件：n.txt\n"}},
        {"the time-out, many files", "Git 操作超过 120 秒，已停止以避免界面一直等待。", many,
         {"程序停止了 Git", "f0、f1、f2、f3、f4、f5、f6、f7、f8、f9 等 12 个文件\n", "Git 操作超过 120 秒"}},
        {"state not readable", "error: gpg failed to sign the data", unchecked,
         {"Git 无法写入复制的提交", "程序无法核对撤销这次变基是否会丢弃未提交的内容（变基没有记录它的起点（orig-head））"}},
        {"autostash in the rebase", "something else", stashed,
         {"原因见下方 Git 错误", "\n已暂存的修改：a.txt\n", "由 Git 保存在这次变基中"}},
        {"a filter program that cannot run", std::string(kMissingLfsSmudge), {{"b"}, {}, {}, false, {}},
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

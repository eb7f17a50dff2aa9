// A pull whose rebase stops, or whose autostash cannot be put back, beside git alone doing the same
// pull in a twin repository: the program takes a stopped rebase back only where that discards
// nothing the user has not committed, and by git's guarded commands, so that the result is the
// abort's and a save made after the check is carried or refused, never erased; it leaves the rebase
// as git left it otherwise, and calls a pull done only when git's state says so.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "git/operation_state.h"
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

// What a taken-back rebase leaves where git's status and later operations look: HEAD's branch and
// commit, ORIG_HEAD, the index's entries, the status, every file of the work tree, the stash list
// with each entry's changes, the files a pick leaves for its commit, and whether an operation reads
// as under way.
struct Back {
    std::string branch, head, orig_head, index, status, stash, leftovers;
    std::map<std::string, std::string> files;
    bool in_operation = true;
    bool operator==(const Back&) const = default;
};

void PrintTo(const Back& b, std::ostream* os) {
    *os << b.branch << " " << b.head << " ORIG_HEAD " << b.orig_head << "\nindex\n" << b.index << "status\n" << b.status
        << "stash\n" << b.stash << "left: " << b.leftovers << "\nin operation " << b.in_operation << "\nfiles";
    for (const auto& [path, bytes] : b.files) *os << "\n  " << path << ": " << ::testing::PrintToString(bytes);
}

Back back_in(const Repo& repo) {
    Back b;
    b.branch = repo.git_line({"rev-parse", "--symbolic-full-name", "HEAD"});
    b.head = repo.head();
    b.orig_head = repo.rev("ORIG_HEAD");
    b.index = repo.git({"ls-files", "-s"});
    b.status = repo.git({"status", "--porcelain=2", "--branch", "--untracked-files=all", "--ignored"});
    const std::string subjects = repo.git({"stash", "list", "--format=%gs"});
    std::size_t n = 0;
    for (std::size_t at = 0; (at = subjects.find('\n', at)) != std::string::npos; ++at, ++n) {
        b.stash += repo.git({"stash", "show", "-p", "--binary", "stash@{" + std::to_string(n) + "}"});
    }
    b.stash = subjects + b.stash;
    for (const char* name : {"REBASE_HEAD", "CHERRY_PICK_HEAD", "MERGE_MSG", "AUTO_MERGE", "MERGE_RR", "rebase-merge", "rebase-apply"}) {
        if (fs::exists(repo.path() / ".git" / name)) b.leftovers += std::string(name) + " ";
    }
    b.files = test::work_files(repo.path());
    auto state = operation_state(repo.path());
    b.in_operation = !state || state->any();
    return b;
}

// Clears the take-back hook when a row ends, however it ends.
struct HookReset {
    ~HookReset() { remote_testing::before_take_back(nullptr); }
};

class PullTakeBack : public PullStop {
protected:
    // How the local commits the pull replays change the files the first of them changes.
    enum class Picks {
        Plain,          // the first adds local-1.txt, which nothing else changes
        ChangedAgain,   // a later one changes the first one's shared.txt again
        PutBack,        // a later one puts the first one's other.txt back as it was
    };

    // A clone behind the server with two local commits, the first of which cannot be signed: the
    // rebasing pull stops before it, nothing unmerged, its changes staged.
    Repo stopping(const std::string& name, const char* backend, Picks picks) {
        Repo work = behind(name);
        work.write("local-1.txt", "1\n");
        if (picks == Picks::ChangedAgain) work.write("shared.txt", "base\none\n");
        if (picks == Picks::PutBack) work.write("other.txt", "other\nchanged by one\n");
        work.commit("local one");
        work.write("shared.txt", "base\nlocal\n");
        if (picks == Picks::PutBack) work.write("other.txt", "other\n");
        work.write("added.txt", "added by a local commit\n");
        work.write("build.log", "committed log\n");
        work.commit("local two");
        test::write_file(work.path() / ".git" / "info" / "exclude", "build.log\n");
        work.write("notes.txt", "the user's notes\n");
        const fs::path signer = sandbox.root() / ("signer-" + work.path().filename().string());
        executable(signer, "exit 1\n");
        work.git({"config", "commit.gpgSign", "true"});
        work.git({"config", "gpg.program", signer.string()});
        work.git({"config", "rebase.backend", backend});
        return work;
    }

    // Changes made before the pull that the pull's autostash carries, beside an entry the user
    // stashed earlier, which must stay as it is.
    static void autostashed(const Repo& work) {
        work.write("shared.txt", "base\nlocal\nstashed by the user\n");
        work.git({"stash", "push", "-q", "-m", "the user's own"});
        work.git({"config", "rebase.autoStash", "true"});
        work.write("other.txt", "other\nbefore the pull\n");
    }
};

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
        EXPECT_NE(twin.git({"diff", "--cached", "--name-only"}), "");
        twin.git({"rebase", "--abort"});

        ASSERT_FALSE(pulled.has_value());
        EXPECT_TRUE(pulled.error().starts_with("拉取失败：拉取失败 · 变基中途停止，已撤销\n\n原因：")) << pulled.error();
        const Back back = back_in(work);
        EXPECT_EQ(back, back_in(twin));
        EXPECT_EQ(back.branch, "refs/heads/main");
        EXPECT_EQ(back.head, local_tip);
        EXPECT_FALSE(back.in_operation);
        if (c.autostash) {
            EXPECT_EQ(work.read("other.txt"), "other\nbefore the pull\n");
            EXPECT_EQ(work.git({"stash", "list", "--format=%gs"}), "On main: the user's own\n");
        }
    }
}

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
        remote_testing::before_take_back([&] {
            work.write(c.save.path, c.save.bytes);
            ++saves;
        });

        auto pulled = run_remote(work.path().string(), "origin", "main", identity);
        git_alone(twin, pull_args("origin", "main"));
        ASSERT_TRUE(rebase_in_progress(twin.path()));
        twin.write(c.save.path, c.save.bytes);

        EXPECT_EQ(saves, 1);
        expect_kept(work, {c.save, {Kept::Untracked, "notes.txt", "the user's notes\n"}});
        ASSERT_FALSE(pulled.has_value());
        expect_no_secret(pulled.error());
        if (c.named) {
            EXPECT_NE(pulled.error().find(c.named), std::string::npos) << pulled.error();
        }
        const Left stopped_with_save = left_in(twin);
        if (c.expect == Expect::Kept) {
            EXPECT_TRUE(pulled.error().starts_with("拉取失败：拉取暂停 · 变基中途停止，修改已保留\n\n原因：")) << pulled.error();
            EXPECT_NE(pulled.error().find("git rebase --abort，它会丢弃这些修改"), std::string::npos) << pulled.error();
            EXPECT_EQ(left_in(work), stopped_with_save);
        }

        // git's abort at the same moment.
        const bool aborted = command_output_with_env_timeout(twin.path(), {"rebase", "--abort"}, {}, kGitTimeout)->success();
        const bool lost = !fs::exists(twin.path() / c.save.path) || twin.read(c.save.path) != c.save.bytes;
        EXPECT_EQ(lost, c.git_abort_loses);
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
            EXPECT_EQ(back, back_in(twin));
            continue;
        }
        EXPECT_TRUE(pulled.error().starts_with("拉取失败：拉取暂停 · 变基已撤销，本地修改仍在 stash 中\n\n原因：")) << pulled.error();
        EXPECT_NE(pulled.error().find("git stash pop stash@{0}"), std::string::npos) << pulled.error();
        // The autostash whole in the list above the user's own entry; the abort put it back over the save.
        EXPECT_EQ(work.git({"stash", "list", "--format=%gs"}), "autostash\nOn main: the user's own\n");
        EXPECT_EQ(work.git({"show", "stash@{0}:other.txt"}), "other\nbefore the pull\n");
        EXPECT_EQ(twin.read("other.txt"), "other\nbefore the pull\n");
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
         {{"b"}, {}, {}, false, {}, {}},
         {"拉取期间有文件被修改", "撤销这次变基会丢弃下列未提交的内容", "\n未暂存的修改：b\n建议："}},
        {"an untracked file in the way", "error: The following untracked working tree files would be overwritten by merge:",
         {{}, {}, {"n.txt"}, false, {}, {}},
         {"同名的未跟踪文件", "\n撤销变基时会被覆盖的未跟踪或已忽略文件：n.txt\n"}},
        {"the time-out, many files", "Git 操作超过 120 秒，已停止以避免界面一直等待。", many,
         {"程序停止了 Git", "f0、f1、f2、f3、f4、f5、f6、f7、f8、f9 等 12 个文件\n", "Git 操作超过 120 秒"}},
        {"state not readable", "error: gpg failed to sign the data", unchecked,
         {"Git 无法写入复制的提交", "程序无法核对撤销这次变基是否会丢弃未提交的内容（变基没有记录它的起点（orig-head））"}},
        {"autostash in the rebase", "something else", stashed,
         {"原因见下方 Git 错误", "\n已暂存的修改：a.txt\n", "由 Git 保存在这次变基中"}},
        {"a filter program that cannot run", std::string(kMissingLfsSmudge), {{"b"}, {}, {}, false, {}, {}},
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
        EXPECT_NE(d.message.find("gpg failed to sign"), std::string::npos) << d.message;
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

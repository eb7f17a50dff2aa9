#pragma once
// What the tests of a pull whose rebase stops stand on: a clone behind the server with local
// commits, its twin in which git alone does the same pull, and what a pull leaves, comparable
// across the twins.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "git/operation_state.h"
#include "git/pull_stop.h"
#include "git/remote.h"
#include "git/runner.h"
#include "support/remote_harness.h"
#include "support/work_state.h"

namespace velto {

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

inline void PrintTo(const Left& l, std::ostream* os) {
    *os << "tree " << l.tree << "\nindex\n" << l.index << "status\n" << l.status << "mid-rebase " << l.mid_rebase
        << "\nstash\n" << l.stash << "files";
    for (const auto& [path, bytes] : l.files) *os << "\n  " << path << ": " << ::testing::PrintToString(bytes);
}

inline Left left_in(const Repo& repo) {
    Left l{repo.git_line({"rev-parse", "HEAD^{tree}"}), repo.git({"ls-files", "-s"}),
           repo.git({"status", "--porcelain=2", "--untracked-files=all", "--ignored"}), test::work_files(repo.path()),
           rebase_in_progress(repo.path()), repo.git({"stash", "list", "--format=%gs"})};
    if (!l.stash.empty()) l.stash += repo.git({"stash", "show", "-p", "--binary", "stash@{0}"});
    return l;
}

// A hook's process that writes its pid and then waits to be ended: alive until the time-out ends it.
inline bool waits(const fs::path& pid_file) {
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

inline void expect_kept(const Repo& repo, const std::vector<Kept>& kept) {
    for (const auto& k : kept) {
        SCOPED_TRACE(k.path);
        EXPECT_EQ(repo.read(k.path), k.bytes);
        if (k.kind == Kept::Staged) {
            EXPECT_EQ(repo.git({"show", std::string(":") + k.path}), k.bytes);
        }
        if (k.kind == Kept::Untracked) {
            EXPECT_EQ(repo.git({"ls-files", "--", k.path}), "");
        }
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

    // `behind` with two local commits: the first adds local-1.txt; the second changes shared.txt
    // and adds added.txt and build.log, a name the clone then ignores.
    Repo ahead_and_behind(const std::string& name) {
        Repo work = behind(name);
        work.commit_file("local-1.txt", "1\n", "local one");
        work.write("shared.txt", "base\nlocal\n");
        work.write("added.txt", "added by a local commit\n");
        work.write("build.log", "committed log\n");
        work.commit("local two");
        test::write_file(work.path() / ".git" / "info" / "exclude", "build.log\n");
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

    using Setup = std::function<void(const Repo&)>;

    // The hook git's sequencer runs for every pick: its first run makes the user's change, as an
    // editor saving a file while the pull runs would.
    Setup on_first_pick(const std::string& change) const {
        return [this, change](const Repo& work) {
            executable(work.path() / ".git" / "hooks" / "prepare-commit-msg",
                       "[ -e .git/changed ] && exit 0\n: > .git/changed\n" + change + "\n");
        };
    }

    // A signing program that fails, after the user's change, until the user makes it work again (a
    // card unlocked, an agent with its pinentry back: ".git/signing-works" exists), then signs as
    // gpg does.
    Setup unsigned_pick(const std::string& change) const {
        return [this, change](const Repo& work) {
            const fs::path signer = sandbox.root() / ("signer-" + work.path().filename().string());
            executable(signer,
                       "if [ -e .git/signing-works ]; then\n"
                       "  cat > /dev/null\n"
                       "  printf '\\n[GNUPG:] SIG_CREATED D 1 8 00 0 0\\n' >&2\n"
                       "  printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nfake\\n-----END PGP SIGNATURE-----\\n'\n"
                       "  exit 0\nfi\n" + change + "\nexit 1\n");
            work.git({"config", "commit.gpgSign", "true"});
            work.git({"config", "gpg.program", signer.string()});
        };
    }

    // The time-out ends the pull while the hook of the first pick waits, after the user's change.
    Setup held_pick(const std::string& change) const {
        return [this, change](const Repo& work) {
            executable(work.path() / ".git" / "hooks" / "prepare-commit-msg",
                       change + "\necho $$ > .git/hook.pid.new && mv .git/hook.pid.new .git/hook.pid\nexec sleep 600\n");
        };
    }

    std::string upstream_tip;
};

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

inline void PrintTo(const Back& b, std::ostream* os) {
    *os << b.branch << " " << b.head << " ORIG_HEAD " << b.orig_head << "\nindex\n" << b.index << "status\n" << b.status
        << "stash\n" << b.stash << "left: " << b.leftovers << "\nin operation " << b.in_operation << "\nfiles";
    for (const auto& [path, bytes] : b.files) *os << "\n  " << path << ": " << ::testing::PrintToString(bytes);
}

inline Back back_in(const Repo& repo) {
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

// The pull was taken back and says so, and the clone stands where git's own abort left its twin:
// on the branch, at the local commit, with no operation under way.
inline void expect_back_as_twin(const Result<SnapshotPtr>& pulled, const Repo& work, const Repo& twin,
                                const std::string& local_tip) {
    ASSERT_FALSE(pulled.has_value());
    EXPECT_TRUE(pulled.error().starts_with("拉取失败：拉取失败 · 变基中途停止，已撤销\n\n原因：")) << pulled.error();
    const Back back = back_in(work);
    EXPECT_EQ(back, back_in(twin));
    EXPECT_EQ(back.branch, "refs/heads/main");
    EXPECT_EQ(back.head, local_tip);
    EXPECT_FALSE(back.in_operation);
}

// Clears the take-back hook when a row ends, however it ends.
struct HookReset {
    ~HookReset() { pull_stop_testing::before_take_back(nullptr); }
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
        unsigned_pick(":")(work);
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

}  // namespace velto

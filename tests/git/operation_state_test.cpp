// Whether an operation is under way, beside git's own status in the same repository: each row is a
// state real git left (or, where git leaves none by itself, a leftover made by hand), and for each
// the judgement must be the one the long `git status` prints.
#include "git/operation_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::Repo;

// git run as a user runs it in a terminal; the steps that stop at a conflict exit non-zero.
test::ProcessRun git_run(const Repo& repo, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", repo.path().string(), "-c", "core.editor=true"});
    test::ProcessOptions options;
    options.env = {{"LC_ALL", "C"}};
    return test::run_process(args, options);
}

void git_stops(const Repo& repo, std::vector<std::string> args) {
    const test::ProcessRun run = git_run(repo, args);
    ASSERT_NE(run.exit_code, 0) << "git went through where it should have stopped:\n" << run.out << run.err;
}

void git_ok(const Repo& repo, std::vector<std::string> args) {
    const test::ProcessRun run = git_run(repo, args);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
}

// What git's status says is under way: the one operation its state section names first, and a
// bisect, which it names beside any other.
struct Judgement {
    std::string operation;  // "merge", "am", "rebase", "cherry-pick", "revert" or ""
    bool bisect = false;
    bool operator==(const Judgement&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Judgement& j) {
    return os << "{" << (j.operation.empty() ? "none" : j.operation) << (j.bisect ? ", bisect" : "") << "}";
}

Judgement git_status_judgement(const Repo& repo) {
    const test::ProcessRun run = git_run(repo, {"status"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    struct Line {
        const char* start;
        const char* operation;
    };
    static constexpr Line kLines[] = {
        {"You have unmerged paths.", "merge"},
        {"All conflicts fixed but you are still merging.", "merge"},
        {"You are in the middle of an am session.", "am"},
        {"You are currently rebasing", "rebase"},
        {"You are currently editing a commit while rebasing", "rebase"},
        {"You are currently editing a commit during a rebase", "rebase"},
        {"You are currently splitting a commit", "rebase"},
        {"You are currently cherry-picking commit", "cherry-pick"},
        {"Cherry-pick currently in progress.", "cherry-pick"},
        {"You are currently reverting commit", "revert"},
        {"Revert currently in progress.", "revert"},
        {"You are currently bisecting", "bisect"},
    };
    Judgement j;
    std::string_view rest = run.out;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        for (const Line& l : kLines) {
            if (!line.starts_with(l.start)) continue;
            if (std::string_view(l.operation) == "bisect") {
                j.bisect = true;
            } else if (j.operation.empty()) {
                j.operation = l.operation;
            }
        }
    }
    return j;
}

// The same in the program's terms: the first of the operations in the order git's status names them.
Judgement judgement(const OperationState& s) {
    Judgement j;
    j.operation = s.merge ? "merge" : s.am ? "am" : s.rebase ? "rebase" : s.cherry_pick ? "cherry-pick" : s.revert ? "revert" : "";
    j.bisect = s.bisect;
    return j;
}

// main: base (f, g) → m1 (f) → m2 (f). side, from base: s1 (f, against m1), s2 (g, applies
// anywhere). topic, from base: t1 (f, against main).
struct Forked {
    Repo repo;
    std::string base, m1, m2, s1, s2, t1;
};

Forked forked(const fs::path& dir) {
    Repo repo = Repo::init(dir);
    repo.write("g", "g\n");
    const std::string base = repo.commit_file("f", "base\n", "base");
    const std::string m1 = repo.commit_file("f", "m1\n", "m1");
    const std::string m2 = repo.commit_file("f", "m2\n", "m2");
    repo.git({"checkout", "-q", "-b", "side", base});
    const std::string s1 = repo.commit_file("f", "s1\n", "s1");
    const std::string s2 = repo.commit_file("g", "s2\n", "s2");
    repo.git({"checkout", "-q", "-b", "topic", base});
    const std::string t1 = repo.commit_file("f", "t1\n", "t1");
    repo.git({"checkout", "-q", "main"});
    return {std::move(repo), base, m1, m2, s1, s2, t1};
}

fs::path git_dir(const Repo& repo) { return repo.git_line({"rev-parse", "--absolute-git-dir"}); }

class OperationStateTest : public test::SandboxTest {};

TEST_F(OperationStateTest, JudgesEachStateAsGitStatusDoes) {
    struct Case {
        const char* name;
        std::function<void(Forked&)> arrange;
        Judgement expected;
        // A file the state must hold, to show the row is the situation it names (a leftover kept).
        const char* left_behind = nullptr;
    };
    const Case cases[] = {
        {"nothing under way", [](Forked&) {}, {}},
        {"a merge stopped at a conflict", [](Forked& w) { git_stops(w.repo, {"merge", "side"}); }, {"merge"}},
        {"a merge whose conflicts are resolved but not committed",
         [](Forked& w) {
             git_stops(w.repo, {"merge", "side"});
             w.repo.write("f", "resolved\n");
             git_ok(w.repo, {"add", "f"});
         },
         {"merge"}},
        {"a rebase stopped at a conflict",
         [](Forked& w) {
             w.repo.checkout("topic");
             git_stops(w.repo, {"rebase", "main"});
         },
         {"rebase"}},
        {"a rebase of the apply backend stopped at a conflict",
         [](Forked& w) {
             w.repo.checkout("topic");
             git_stops(w.repo, {"rebase", "--apply", "main"});
         },
         {"rebase"}},
        {"an interactive rebase stopped to edit a commit",
         [](Forked& w) {
             git_ok(w.repo, {"-c", "sequence.editor=sed -i -e 1s/^pick/edit/", "rebase", "-i", w.base});
         },
         {"rebase"}},
        {"a patch series stopped",
         [](Forked& w) {
             const fs::path patch = w.repo.path().parent_path() / "s1.patch";
             test::write_file(patch, w.repo.git({"format-patch", "-1", "--stdout", w.s1}));
             git_stops(w.repo, {"am", patch.string()});
         },
         {"am"}},
        {"a cherry-pick stopped at a conflict", [](Forked& w) { git_stops(w.repo, {"cherry-pick", w.s1}); },
         {"cherry-pick"}},
        {"a sequence of cherry-picks stopped at a conflict",
         [](Forked& w) { git_stops(w.repo, {"cherry-pick", w.s2, w.s1, w.t1}); }, {"cherry-pick"}},
        {"a sequence of cherry-picks whose stopped pick was thrown away",
         [](Forked& w) {
             git_stops(w.repo, {"cherry-pick", w.s1, w.s2});
             git_ok(w.repo, {"reset", "-q", "--merge"});
         },
         {"cherry-pick"}, "sequencer/todo"},
        {"a revert stopped at a conflict", [](Forked& w) { git_stops(w.repo, {"revert", "--no-edit", w.m1}); },
         {"revert"}},
        {"a sequence of reverts whose stopped revert was thrown away",
         [](Forked& w) {
             git_stops(w.repo, {"revert", "--no-edit", w.m1, w.m2});
             git_ok(w.repo, {"reset", "-q", "--merge"});
         },
         {"revert"}, "sequencer/todo"},
        {"a bisect under way", [](Forked& w) { git_ok(w.repo, {"bisect", "start", w.m2, w.base}); }, {"", true}},
        {"a merge stopped during a bisect",
         [](Forked& w) {
             git_ok(w.repo, {"bisect", "start"});
             git_stops(w.repo, {"merge", "side"});
         },
         {"merge", true}},

        // What an ended operation leaves behind.
        {"a rebase whose conflict was resolved and continued",
         [](Forked& w) {
             w.repo.checkout("topic");
             git_stops(w.repo, {"rebase", "main"});
             w.repo.write("f", "resolved\n");
             git_ok(w.repo, {"add", "f"});
             git_ok(w.repo, {"rebase", "--continue"});
         },
         {}, "REBASE_HEAD"},
        {"a sequence of cherry-picks continued to its end",
         [](Forked& w) {
             git_stops(w.repo, {"cherry-pick", w.s2, w.s1});
             w.repo.write("f", "resolved\n");
             git_ok(w.repo, {"add", "f"});
             git_ok(w.repo, {"cherry-pick", "--continue"});
         },
         {}},
        {"a bisect that was reset",
         [](Forked& w) {
             git_ok(w.repo, {"bisect", "start", w.m2, w.base});
             git_ok(w.repo, {"bisect", "reset"});
         },
         {}},
        {"a merge that was aborted",
         [](Forked& w) {
             git_stops(w.repo, {"merge", "side"});
             git_ok(w.repo, {"merge", "--abort"});
         },
         {}},
        // git leaves none of the following by itself in any way tried; each is made by hand, as a
        // crash or another program could leave it.
        {"an empty sequencer folder", [](Forked& w) { fs::create_directory(git_dir(w.repo) / "sequencer"); }, {},
         "sequencer"},
        {"a sequencer list whose first line names no pick or revert",
         [](Forked& w) {
             test::write_file(git_dir(w.repo) / "sequencer/todo", "revert\npicked " + w.s1 + " s1\n");
         },
         {}, "sequencer/todo"},
        {"a bisect's start file without its log",
         [](Forked& w) { test::write_file(git_dir(w.repo) / "BISECT_START", "main\n"); }, {}, "BISECT_START"},
        {"a cherry-pick ref that names nothing",
         [](Forked& w) { test::write_file(git_dir(w.repo) / "CHERRY_PICK_HEAD", "not an id\n"); }, {},
         "CHERRY_PICK_HEAD"},
        {"a branch named like the cherry-pick ref", [](Forked& w) { w.repo.branch("CHERRY_PICK_HEAD"); }, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Forked w = forked(sandbox.dir("case-" + std::to_string(n++)) / "repo");
        c.arrange(w);
        if (::testing::Test::HasFatalFailure()) return;
        if (c.left_behind) {
            ASSERT_TRUE(fs::exists(git_dir(w.repo) / c.left_behind)) << c.left_behind;
        }

        const Judgement git_says = git_status_judgement(w.repo);
        EXPECT_EQ(git_says, c.expected) << "git's own status no longer says what the row expects";
        auto state = operation_state(w.repo.path());
        ASSERT_TRUE(state.has_value()) << state.error();
        EXPECT_EQ(judgement(*state), git_says);
    }
}

// A linked work tree has its own operations: a rebase stopped in one is none of the other's. Its
// places lie in the main repository's folder, here one whose name holds a line break and a byte
// that is not UTF-8, as git prints them.
TEST_F(OperationStateTest, EachWorkTreeHasItsOwnOperations) {
    Forked w = forked(sandbox.dir("main\nfolder \xe4") / "repo");
    const fs::path linked = sandbox.dir("linked") / "tree";
    w.repo.git({"worktree", "add", "-q", linked.string(), "topic"});
    Repo other(linked);
    git_stops(other, {"rebase", "main"});

    auto in_linked = operation_state(linked);
    ASSERT_TRUE(in_linked.has_value()) << in_linked.error();
    EXPECT_TRUE(in_linked->rebase);
    EXPECT_EQ(judgement(*in_linked), git_status_judgement(other));

    auto in_main = operation_state(w.repo.path());
    ASSERT_TRUE(in_main.has_value()) << in_main.error();
    EXPECT_FALSE(in_main->any());
    EXPECT_EQ(judgement(*in_main), git_status_judgement(w.repo));
}

// What cannot be looked at is a message, never "nothing under way"; and a FIFO where git keeps a
// list is not waited on.
TEST_F(OperationStateTest, WhatCannotBeAskedIsAMessageNotANo) {
    const fs::path plain = sandbox.dir("plain");
    auto outside = operation_state(plain);
    ASSERT_FALSE(outside.has_value());
    EXPECT_TRUE(outside.error().starts_with("Git 命令失败：")) << outside.error();

    Forked w = forked(sandbox.dir("fifo") / "repo");
    fs::create_directory(git_dir(w.repo) / "sequencer");
    ASSERT_EQ(::mkfifo((git_dir(w.repo) / "sequencer/todo").c_str(), 0600), 0);
    auto fifo = operation_state(w.repo.path());
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error(), "无法检查 Git 操作状态。");
}

}  // namespace
}  // namespace velto

// The roll-back engine against real repositories: every refusal leaves refs, index and working
// tree as they were; only the backup branch and the reset write; changes made from outside at the
// two risky moments are caught and reported for what they are.
#include "history/rollback.h"

#include <functional>

#include "git/backup_branch.h"
#include "history/rollback_support.h"
#include "support/process.h"
#include "support/remote_harness.h"

namespace velto::test {
namespace {

namespace rb = native_rollback;
using native_rollback_testing::Moment;

// The tests compare most messages as whole strings, so a change to the engine's wording has to be
// repeated here. Texts that several cases expect have a constant; the others stand beside their
// case.
constexpr const char* kNotRoot = "必须从该仓库的根目录回退，不能使用子目录或其他工作区。";
constexpr const char* kBusy = "仓库正在合并、变基、拣选、二分或执行其他 Git 操作，请先完成或取消该操作。";
constexpr const char* kDirty =
    "工作区不干净：请先自行提交或保存已暂存、未暂存及未跟踪文件，再重新发起回退。velto 不会自动删除或暂存它们。";
constexpr const char* kNotCommitId = "必须选择有效的完整提交 ID，不能使用分支名、缩写或命令参数。";
constexpr const char* kMoved = "确认期间分支或 HEAD 已发生变化，回退已取消；请刷新仓库后重试。";

// git that is expected to stop half-way (a conflict leaves the operation in progress).
void git_may_fail(const Repo& repo, std::vector<std::string> args) {
    // Puts the program and the folder in front, so {"cherry-pick", id} runs as git -C <root>
    // cherry-pick id.
    args.insert(args.begin(), {"git", "-C", repo.path().string()});
    // The exit status is dropped on purpose, because a stop on a conflict is the wanted outcome.
    // If the command went through instead, the case would notice by getting a different answer
    // from prepare.
    run_process(args);
}

// Hooks clear themselves at the end of a test, whatever it did.
struct ScopedHook {
    ScopedHook(Moment m, std::function<void()> hook) : moment(m) { native_rollback_testing::set_hook(m, std::move(hook)); }
    // The hooks used here refer to local variables of a test. One left installed past the end of
    // its scope would run on objects that are gone, so the destructor clears the same moment the
    // constructor set.
    ~ScopedHook() { native_rollback_testing::set_hook(moment, nullptr); }
    Moment moment;
};

class Rollback : public SandboxTest {};

// ---- refusals before anything is written -------------------------------------------------------

struct World {
    // What a case may bend before prepare runs: the repository itself or one of the three
    // arguments. expect_refusals fills in values that would be accepted, so a case changes just
    // what it is about.
    History h;
    fs::path open;         // the path handed to prepare
    std::string target;    // the target handed to prepare
    // Cases put their NAME=value list in here, so an override is tested without changing the
    // environment of the test process, which the helper git runs also depend on.
    rb::Environment env;   // the program's own environment
};

// One row of a refusal table: setup spoils a repository that could be rolled back, and expected is
// the message prepare must then give.
struct RefusalCase {
    const char* name;
    std::function<void(World&)> setup;
    std::string expected;
    // Set where git's own output follows the message and just the beginning can be fixed, as for
    // the unknown object.
    bool prefix_only = false;
};

// Runs tables of refusals. Besides the message, it compares a full snapshot from before and after
// prepare, so a refusal that wrote a ref or touched the index or a file fails as well.
class RollbackRefusal : public Rollback {
protected:
    // Each row in a repository of its own; prepare refuses and nothing has changed.
    void expect_refusals(const std::vector<RefusalCase>& cases) {
        int n = 0;
        for (const RefusalCase& c : cases) {
            SCOPED_TRACE(c.name);
            // The repository sits one level down, as in case-0/repo, so that setups can put a
            // patch, a clone or a linked worktree beside it in case-0. There they neither count as
            // untracked files nor meet those of another case.
            World w{three_commits(sandbox.dir("case-" + std::to_string(n++)) / "repo"), {}, {}, {}};
            w.open = w.h.repo.path();
            // "first" is an ancestor two commits behind the tip and would be accepted, so a
            // refusal comes from what setup does next.
            w.target = w.h.first;
            c.setup(w);
            // Taken after setup, whose own changes are part of the starting state. Taken earlier,
            // nearly every case would report them as changes made by prepare.
            const RepoState before = capture(w.h.repo);
            auto plan = rb::prepare(w.open.string(), w.target, w.env);
            // A plan where a refusal was due leaves this function at once, so the remaining rows
            // of the table do not run.
            ASSERT_FALSE(plan.has_value());
            if (c.prefix_only) {
                EXPECT_TRUE(plan.error().starts_with(c.expected)) << plan.error();
            } else {
                EXPECT_EQ(plan.error(), c.expected);
            }
            const RepoState after = capture(w.h.repo);
            EXPECT_EQ(before, after) << describe(before, after);
        }
    }
};

TEST_F(RollbackRefusal, UnsafeRepositoryStates) {
    expect_refusals({
        {"detached HEAD", [](World& w) { w.h.repo.git({"checkout", "-q", "--detach"}); },
         "当前为游离 HEAD，不能回退本地分支。"},
        {"unborn branch",
         [](World& w) {
             // An orphan checkout keeps the old index and files, which would then all count as
             // staged. The rm that follows empties both, leaving the missing commit as the one
             // thing wrong.
             w.h.repo.git({"checkout", "-q", "--orphan", "fresh"});
             w.h.repo.git({"rm", "-r", "-q", "-f", "."});
         },
         "当前分支还没有提交，不能回退。"},
        {"staged change",
         [](World& w) {
             w.h.repo.write("a.txt", "staged\n");
             w.h.repo.git({"add", "a.txt"});
         },
         kDirty},
        {"unstaged change", [](World& w) { w.h.repo.write("a.txt", "edited\n"); }, kDirty},
        {"untracked file", [](World& w) { w.h.repo.write("new.txt", "new\n"); }, kDirty},
        {"submodule with a new commit",
         [](World& w) {
             Repo sub = Repo::init(w.h.repo.path().parent_path() / "submodule-source");
             sub.commit_file("s.txt", "s\n", "sub");
             // Git refuses to clone submodules over the file protocol by default, so it is allowed
             // for this one command. The source repository lies outside the work tree.
             w.h.repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.path().string(), "sub"});
             w.h.repo.commit("add sub");
             // The superproject is clean once "add sub" is committed. This commit moves the
             // submodule's HEAD away from the id recorded there, which makes the entry "sub"
             // modified although no file of the superproject itself was edited.
             Repo(w.h.repo.path() / "sub").commit_file("s.txt", "moved\n", "inside");
         },
         kDirty},
        {"merge in progress",
         [](World& w) {
             w.h.repo.git({"checkout", "-q", "-b", "side"});
             w.h.repo.commit_file("side.txt", "side\n", "side");
             w.h.repo.git({"checkout", "-q", "main"});
             // Without --no-ff the merge would just fast-forward, and without --no-commit it would
             // finish. Stopped here, side.txt is also staged, so the expected kBusy shows that an
             // operation in progress is reported ahead of a dirty tree.
             w.h.repo.git({"merge", "-q", "--no-ff", "--no-commit", "side"});
         },
         kBusy},
        {"cherry-pick in progress",
         [](World& w) {
             // The branch starts at "second", where a.txt still reads "one". Its change to
             // "picked" therefore conflicts with "three" on main and the cherry-pick stops. The
             // revert case below stops likewise: undoing "first" would delete a.txt, which "third"
             // has changed.
             w.h.repo.git({"checkout", "-q", "-b", "pick", w.h.second});
             const std::string pick = w.h.repo.commit_file("a.txt", "picked\n", "pick");
             w.h.repo.git({"checkout", "-q", "main"});
             git_may_fail(w.h.repo, {"cherry-pick", pick});
         },
         kBusy},
        {"revert in progress", [](World& w) { git_may_fail(w.h.repo, {"revert", "--no-edit", w.h.first}); }, kBusy},
        {"patch application in progress",
         [](World& w) {
             const fs::path patch = w.h.repo.path().parent_path() / "bad.patch";
             // The patch expects a.txt to hold "nothing", but the file holds "three". git am
             // cannot apply it and stops with its state directory in place and no tracked file
             // touched, so the operation is the sole reason to refuse.
             write_file(patch, "From 0000000000000000000000000000000000000000 Mon Sep 17 00:00:00 2001\n"
                               "From: A <a@example.com>\nSubject: [PATCH] bad\n\n---\n"
                               "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-nothing\n+x\n");
             git_may_fail(w.h.repo, {"am", patch.string()});
         },
         kBusy},
        {"rebase stopped on a commit",
         [](World& w) {
             git_may_fail(w.h.repo, {"-c", "sequence.editor=sed -i -e 1s/^pick/edit/", "rebase", "-q", "-i", w.h.first});
         },
         "当前为游离 HEAD，不能回退本地分支。"},
        {"bisect in progress", [](World& w) { w.h.repo.git({"bisect", "start"}); }, kBusy},
        {"index.lock", [](World& w) { w.h.repo.write(".git/index.lock", ""); }, kBusy},
        {"HEAD.lock", [](World& w) { w.h.repo.write(".git/HEAD.lock", ""); }, kBusy},
        {"sparse checkout", [](World& w) { w.h.repo.git({"config", "core.sparseCheckout", "true"}); },
         "稀疏检出仓库暂不支持安全回退。"},
        {"skip-worktree entry", [](World& w) { w.h.repo.git({"update-index", "--skip-worktree", "keep.txt"}); },
         "存在 assume-unchanged 或 skip-worktree 文件，请先取消这些标记。"},
        {"assume-unchanged entry", [](World& w) { w.h.repo.git({"update-index", "--assume-unchanged", "keep.txt"}); },
         "存在 assume-unchanged 或 skip-worktree 文件，请先取消这些标记。"},
    });
}

TEST_F(RollbackRefusal, OverridesAndOtherPlaces) {
    // GIT_COMMON_DIR comes first in the second row's list, yet the message must name
    // GIT_WORK_TREE: the order of the check decides, not that of the environment. A variable set
    // to nothing, as in GIT_INDEX_FILE=, still counts as an override.
    expect_refusals({
        {"GIT_DIR set", [](World& w) { w.env.entries = std::vector<std::string>{"PATH=/usr/bin", "GIT_DIR=/elsewhere"}; },
         "检测到 GIT_DIR 环境覆盖，请从普通环境启动 velto 后再回退。"},
        {"GIT_WORK_TREE before GIT_COMMON_DIR",
         [](World& w) { w.env.entries = std::vector<std::string>{"GIT_COMMON_DIR=/x", "GIT_WORK_TREE=/y"}; },
         "检测到 GIT_WORK_TREE 环境覆盖，请从普通环境启动 velto 后再回退。"},
        {"GIT_INDEX_FILE set, even empty", [](World& w) { w.env.entries = std::vector<std::string>{"GIT_INDEX_FILE="}; },
         "检测到 GIT_INDEX_FILE 环境覆盖，请从普通环境启动 velto 后再回退。"},
        {"GIT_COMMON_DIR set", [](World& w) { w.env.entries = std::vector<std::string>{"GIT_COMMON_DIR=/x"}; },
         "检测到 GIT_COMMON_DIR 环境覆盖，请从普通环境启动 velto 后再回退。"},
        {"subdirectory", [](World& w) { w.open = w.h.repo.path() / "dir"; }, kNotRoot},
        {"linked worktree",
         [](World& w) {
             const fs::path linked = w.h.repo.path().parent_path() / "linked";
             w.h.repo.git({"worktree", "add", "-q", "-b", "other", linked.string()});
             // Just the path handed to prepare moves. The snapshots go on reading the main
             // repository, whose refs the linked worktree shares.
             w.open = linked;
         },
         kNotRoot},
        {"bare repository",
         [](World& w) {
             const fs::path bare = w.h.repo.path().parent_path() / "bare.git";
             w.h.repo.git({"clone", "-q", "--bare", w.h.repo.path().string(), bare.string()});
             w.open = bare;
         },
         "裸仓库不能执行工作区回退。"},
        {"missing folder", [](World& w) { w.open = w.h.repo.path() / "gone"; }, "仓库目录已不存在。"},
    });
}

TEST_F(RollbackRefusal, TargetsOtherThanAnAncestorCommit) {
    // The first four rows fail on the form of the text alone, even "^" after a valid id, which git
    // itself would resolve. The last row has the form of a full id but names no object, so the
    // refusal there carries git's own error.
    expect_refusals({
        {"short id", [](World& w) { w.target = w.target.substr(0, 12); }, kNotCommitId},
        {"branch name", [](World& w) { w.target = "main"; }, kNotCommitId},
        {"option", [](World& w) { w.target = "-x"; }, kNotCommitId},
        {"id with a suffix", [](World& w) { w.target += "^"; }, kNotCommitId},
        {"tag object",
         [](World& w) {
             w.h.repo.git({"tag", "-a", "v1", "-m", "v1", w.h.first});
             // An annotated tag is an object with an id of its own. That id passes the check of
             // its form and leads to "first", but it names a tag and must be refused as such.
             w.target = w.h.repo.rev("refs/tags/v1");
         },
         "目标必须是提交对象本身的完整 ID。"},
        {"HEAD itself", [](World& w) { w.target = w.h.third; }, "该版本已经是当前本地分支版本，无需回退。"},
        {"commit of another branch",
         [](World& w) {
             w.h.repo.git({"checkout", "-q", "-b", "side", w.h.first});
             // This commit exists in the object store and has a full id, yet it is not in main's
             // history. Switching back to main afterwards matters, because on "side" it would be
             // HEAD itself and get another message.
             w.target = w.h.repo.commit_file("side.txt", "side\n", "side");
             w.h.repo.git({"checkout", "-q", "main"});
         },
         "只能回退到当前本地分支的祖先提交，不能回退到未拉取或其他分叉上的提交。"},
        {"unknown object", [](World& w) { w.target = std::string(39, '0') + "1"; }, "Git 命令失败：", true},
    });
}

// The target tracks `tracked`; the tip no longer does and ignores `rule`; then `mine` appears.
RefusalCase ignored_in_the_way(const char* name, const std::string& tracked, const std::string& rule,
                               const std::string& mine) {
    // The lambda captures by value, so the case owns its strings and does not depend on the
    // arguments once it is returned.
    return {name,
            [=](World& w) {
                // With "build/x", "Build/" and "Build/x": the target tracks build/x, the tip drops
                // it and ignores Build/, and then Build/x appears. Status stays clean because the
                // file is ignored, so the collision check is what has to find it.
                w.target = w.h.repo.commit_file(tracked, "tracked\n", "track " + tracked);
                w.h.repo.git({"rm", "-q", "-r", tracked});
                w.h.repo.commit_file(".gitignore", rule + "\n", "ignore " + rule);
                w.h.repo.write(mine, "mine\n");
            },
            "被忽略的文件与目标版本冲突：" + mine + "。请先自行备份并移开该文件，velto 不会覆盖它。"};
}

TEST_F(RollbackRefusal, IgnoredFilesInTheTargetsWay) {
    // The rows cover the three ways to collide: the same path in another case, a file where the
    // target needs a folder, and a file inside a folder where the target needs a file. The message
    // must name the path as it stands in the work tree.
    expect_refusals({
        ignored_in_the_way("ignored file where the target has a file of another case", "build/x", "Build/", "Build/x"),
        ignored_in_the_way("ignored file where the target has a folder", "out/a.txt", "Out", "Out"),
        ignored_in_the_way("ignored file below a file of the target", "a", "a/", "a/b"),
    });
}

// A name that is not UTF-8 (here Latin-1, as archives from elsewhere bring them) in any listing
// the checks read: the roll-back cannot compare such names with the target's safely and refuses.
TEST_F(RollbackRefusal, NamesThatAreNotUtf8AnywhereTheChecksLook) {
    constexpr const char* kUnreadable = "文件名包含无法安全识别的编码，已拒绝回退。";
    // The byte e9 opens a multi-byte sequence in UTF-8, and the dot after it cannot continue one,
    // so the name is invalid. The dot also ends the hex escape; a hex digit there would be read as
    // part of it.
    const std::string latin1 = "caf\xe9.txt";
    expect_refusals({
        {"tracked at the tip", [=](World& w) { w.h.repo.commit_file(latin1, "tracked\n", "latin-1"); }, kUnreadable},
        {"ignored in the work tree",
         [=](World& w) {
             // Every .txt file is ignored except those the history tracks, which leaves the
             // Latin-1 name as the one ignored file. It shows up in the ignored listing and not as
             // untracked, which would give kDirty.
             w.h.repo.commit_file(".gitignore", "*.txt\n!a.txt\n!keep.txt\n!dir/b.txt\n", "ignore");
             w.h.repo.write(latin1, "mine\n");
         },
         kUnreadable},
        {"only in the target's tree, with an ignored file beside",
         [=](World& w) {
             w.target = w.h.repo.commit_file(latin1, "tracked\n", "latin-1");
             w.h.repo.git({"rm", "-q", "--", latin1});
             w.h.repo.commit_file(".gitignore", "*.log\n", "ignore");
             // build.log collides with nothing. It puts an entry in the list of ignored files, so
             // that there is something to compare with the target's tree, where the unreadable
             // name is found.
             w.h.repo.write("build.log", "mine\n");
         },
         kUnreadable},
    });
}

TEST_F(Rollback, TargetsThatAreNoFullIdNeverReachGit) {
    History h = three_commits(sandbox.dir("repo"));
    ArgvLog log(sandbox);
    for (const std::string& target : {h.first.substr(0, 12), std::string("main"), std::string("-x")}) {
        SCOPED_TRACE(target);
        log.clear();
        auto plan = rb::prepare(h.repo.path().string(), target);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error(), kNotCommitId);
        // Also keeps the loop below from passing on an empty log.
        EXPECT_GT(log.runs().size(), 0u);  // the repository was checked first
        for (const auto& argv : log.runs()) {
            // Looks for the target anywhere inside an argument, so one joined to an option or a
            // ref name would be found too. The path of the sandbox must therefore not contain
            // "main" or "-x", as prepare works on that path.
            for (std::size_t i = 1; i < argv.size(); ++i) EXPECT_EQ(argv[i].find(target), std::string::npos) << argv[i];
        }
    }
}

// ---- plans ------------------------------------------------------------------------------------

TEST_F(Rollback, PlanHoldsTheObservedRepositoryTwice) {
    History h = three_commits(sandbox.dir("repo"));
    // An ignored file the target does not touch is no obstacle.
    h.repo.commit_file(".gitignore", "*.log\n", "ignore logs");
    h.repo.write("dir/run.log", "log\n");
    std::string upper = h.first;
    // Upper-case hex digits are accepted, and the plan must still hold the id as git writes it:
    // plan->target is compared with the lower-case h.first below.
    for (char& ch : upper) {
        if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
    }
    auto plan = rb::prepare(h.repo.path().string(), upper);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->repo, fs::canonical(h.repo.path()));
    EXPECT_EQ(plan->git_dir, fs::canonical(h.repo.path() / ".git"));
    EXPECT_EQ(plan->branch, "main");
    EXPECT_EQ(plan->head, h.repo.head());
    EXPECT_EQ(plan->target, h.first);
    EXPECT_EQ(plan->subject, "first");
    // The commits after "first" are "second", "third" and "ignore logs", hence 3.
    EXPECT_EQ(plan->distance, 3u);
    EXPECT_TRUE(native_branch_tree::is_rollback_backup_branch(plan->backup_branch)) << plan->backup_branch;
    // A new plan carries each of these values twice. revalidate refuses a plan whose two sets
    // differ, so a field added to one set needs its counterpart, a line here and an edit in the
    // revalidate test.
    EXPECT_EQ(plan->confirmed_repo, plan->repo);
    EXPECT_EQ(plan->confirmed_branch, plan->branch);
    EXPECT_EQ(plan->confirmed_head, plan->head);
    EXPECT_EQ(plan->confirmed_target, plan->target);
    EXPECT_EQ(plan->confirmed_subject, plan->subject);
    EXPECT_EQ(plan->confirmed_backup_branch, plan->backup_branch);
    EXPECT_EQ(plan->confirmed_distance, plan->distance);
}

TEST_F(Rollback, AFolderNameWithALineBreakIsStillReadAsItsRoot) {
    // git's answers about the folder come a line each; a name holding a line break is asked about
    // one question at a time instead.
    History h = three_commits(sandbox.dir("line\nbreak"));
    auto plan = rb::prepare(h.repo.path().string(), h.first);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->repo, fs::canonical(h.repo.path()));
    EXPECT_EQ(plan->git_dir, fs::canonical(h.repo.path() / ".git"));
    EXPECT_EQ(plan->distance, 2u);
    EXPECT_TRUE(rb::revalidate(*plan)) << rb::revalidate(*plan).error();
}

TEST_F(Rollback, BackupNamesCountWithinTheRun) {
    History h = three_commits(sandbox.dir("repo"));
    // The counter is shared by the whole process and earlier tests may have moved it. Starting
    // from 0 makes the next two names end in -0- and -1- plus the id.
    rb::NEXT_BACKUP.store(0);
    auto a = rb::prepare(h.repo.path().string(), h.first);
    auto b = rb::prepare(h.repo.path().string(), h.first);
    ASSERT_TRUE(a && b);
    // The name ends in the first eight digits of the current tip, the commit the backup preserves,
    // and not in those of the target.
    const std::string tail = h.third.substr(0, 8);
    EXPECT_TRUE(a->backup_branch.ends_with("-0-" + tail)) << a->backup_branch;
    EXPECT_TRUE(b->backup_branch.ends_with("-1-" + tail)) << b->backup_branch;
    EXPECT_TRUE(native_branch_tree::is_rollback_backup_branch(a->backup_branch));
    EXPECT_TRUE(native_branch_tree::is_rollback_backup_branch(b->backup_branch));

    // The name contains the time as a count since the epoch, so a clock one second before it gives
    // an error and no negative number.
    auto before_epoch = rb::backup_name(std::chrono::system_clock::time_point(std::chrono::seconds(-1)), 0, h.third);
    ASSERT_FALSE(before_epoch);
    EXPECT_EQ(before_epoch.error(), "系统时间异常，无法创建备份分支名称。");
    // The count is in nanoseconds: 1234 ns with counter 7 gives rollback-1234-7-. Building the
    // time point from nanoseconds compiles only where system_clock ticks at least that finely.
    EXPECT_EQ(*rb::backup_name(std::chrono::system_clock::time_point(std::chrono::nanoseconds(1234)), 7, h.third),
              "velto-backup/rollback-1234-7-" + tail);
}

TEST_F(Rollback, RevalidateRefusesAPlanWhoseCopiesDiffer) {
    History h = three_commits(sandbox.dir("repo"));
    auto plan = rb::prepare(h.repo.path().string(), h.first);
    ASSERT_TRUE(plan);
    using Edit = std::function<void(rb::RollbackPlan&)>;
    // Each edit changes one field on one side, in either set, and even a single added space must
    // be noticed. The list type is spelled out because every lambda has its own type and none
    // could be deduced.
    for (const Edit& edit : std::initializer_list<Edit>{
             [](rb::RollbackPlan& p) { p.branch = "other"; },
             [](rb::RollbackPlan& p) { p.confirmed_target = p.head; },
             [](rb::RollbackPlan& p) { p.subject += " "; },
             [](rb::RollbackPlan& p) { p.confirmed_backup_branch += "x"; },
             [](rb::RollbackPlan& p) { ++p.distance; },
             [](rb::RollbackPlan& p) { p.confirmed_repo = "/"; },
         }) {
        rb::RollbackPlan changed = *plan;
        edit(changed);
        auto valid = rb::revalidate(changed);
        ASSERT_FALSE(valid);
        EXPECT_EQ(valid.error(), "回退确认信息已改变，请取消并重新选择目标版本。");
    }
    // The untouched plan still passes, so the refusals above came from the edits and not from the
    // repository.
    EXPECT_TRUE(rb::revalidate(*plan));
}

// ---- execution ----------------------------------------------------------------------------------

TEST_F(Rollback, OnlyTheBackupBranchAndTheBranchTipChange) {
    for (bool backup : {true, false}) {
        SCOPED_TRACE(backup ? "with backup" : "without backup");
        History h = three_commits(sandbox.dir(backup ? "with" : "without"));
        auto plan = rb::prepare(h.repo.path().string(), h.first);
        ASSERT_TRUE(plan) << plan.error();
        // The snapshot from before is turned into the expected result by hand below. Because the
        // ref maps are compared whole, any further ref created, moved or lost would fail the test.
        RepoState expected = capture(h.repo);

        auto done = rb::execute(*plan, "main", h.first, backup);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(done->repo, plan->repo);
        EXPECT_EQ(done->previous_head, h.third);
        EXPECT_EQ(done->target, h.first);
        EXPECT_EQ(done->backup_branch, backup ? std::optional(plan->backup_branch) : std::nullopt);

        RepoState after = capture(h.repo);
        expected.refs["refs/heads/main"] = h.first;
        if (backup) expected.refs["refs/heads/" + plan->backup_branch] = h.third;
        EXPECT_EQ(expected.refs, after.refs);
        EXPECT_EQ(expected.head_file, after.head_file);
        // dir/b.txt came with "second" and must be gone. capture lists folders too, with a slash
        // at the end, so a leftover empty "dir/" would also show as a difference.
        EXPECT_EQ(after.files, (std::map<std::string, std::string>{{"a.txt", "one\n"}, {"keep.txt", "kept\n"}}));
        // The index has to differ from its earlier bytes after the reset, so it is checked through
        // status: empty output means that HEAD, index and files agree.
        EXPECT_EQ(h.repo.git({"status", "--porcelain"}), "");
        // The backup tracks nothing, so nothing of it points at a remote.
        if (backup) {
            // git config exits with status 1 when nothing matches, which is the good case here, so
            // the command is run directly and its output alone is checked.
            EXPECT_EQ(run_process({"git", "-C", h.repo.path().string(), "config", "--get-regexp", "^branch\\."}).out, "");
        }
    }
}

TEST_F(Rollback, TypedBranchAndTargetMustRepeatThePlan) {
    History h = three_commits(sandbox.dir("repo"));
    auto plan = rb::prepare(h.repo.path().string(), h.first);
    ASSERT_TRUE(plan);
    const RepoState before = capture(h.repo);
    // "main " shows that typed input is not trimmed. h.second is a full id of a real ancestor, yet
    // not the one in the plan, so being a valid target is not enough.
    for (auto [branch, target] : {std::pair<std::string, std::string>{"main ", h.first}, {"main", h.second}}) {
        auto done = rb::execute(*plan, branch, target, true);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), "输入的分支名或完整提交 ID 不匹配，没有执行回退。");
    }
    EXPECT_EQ(before, capture(h.repo));
}

TEST_F(Rollback, ChangesFromOutsideAtTheRiskyMomentsAreCaught) {
    // Holds references only, so it is good for the duration of one check call. Comparing
    // after_hook with after separates what the outside change did from what execute did.
    struct Outcome {
        const History& h;
        const rb::RollbackPlan& plan;
        const Result<rb::RollbackResult>& done;
        const RepoState& after_hook;  // the repository as the outside change left it
        const RepoState& after;
    };
    struct Case {
        const char* name;
        Moment moment;
        bool backup;
        std::function<void(const History&)> act;
        std::function<void(const Outcome&)> check;
    };
    // For failures after the backup was made: the branch must hold the old tip, and the error must
    // name repository, branch and commit so the user can find it again. Call it after asserting
    // that done is an error, since it reads the error text.
    const auto backup_kept = [](const Outcome& o) {
        EXPECT_EQ(o.after.refs.at("refs/heads/" + o.plan.backup_branch), o.h.third);
        EXPECT_NE(o.done.error().find("原版本的本地备份分支已保留在仓库 " + o.plan.repo.string() + "：" +
                                      o.plan.backup_branch + "（提交 " + o.h.third + "）。"),
                  std::string::npos)
            << o.done.error();
    };
    const Case cases[] = {
        {"commit before the backup", Moment::BeforeBackup, true,
         [](const History& h) { h.repo.commit_file("late.txt", "late\n", "late"); },
         [](const Outcome& o) {
             ASSERT_FALSE(o.done);
             EXPECT_EQ(o.done.error(), kMoved);
             EXPECT_EQ(o.after_hook, o.after) << describe(o.after_hook, o.after);
         }},
        {"branch switched before the backup", Moment::BeforeBackup, true,
         [](const History& h) { h.repo.git({"checkout", "-q", "-b", "elsewhere"}); },
         [](const Outcome& o) {
             // The new branch points at the same commit as main, so the id of HEAD has not
             // changed. Only a comparison of the branch name can notice this.
             ASSERT_FALSE(o.done);
             EXPECT_EQ(o.done.error(), kMoved);
             EXPECT_EQ(o.after_hook, o.after) << describe(o.after_hook, o.after);
         }},
        {"commit before the reset", Moment::BeforeReset, true,
         [](const History& h) { h.repo.commit_file("late.txt", "late\n", "late"); },
         [&](const Outcome& o) {
             ASSERT_FALSE(o.done);
             const std::string late = o.after_hook.refs.at("refs/heads/main");
             EXPECT_TRUE(o.done.error().starts_with("操作期间仓库发生其他变更，不能确认回退结果；请刷新并检查仓库。\n"))
                 << o.done.error();
             // The backup was made before the late commit and holds "third", so it does not lead
             // to that commit. The error must end with its id, which the hook's snapshot supplies.
             EXPECT_TRUE(o.done.error().ends_with("\n回退前的实际提交：" + late)) << o.done.error();
             EXPECT_EQ(o.done.error().find("本地回退完成"), std::string::npos);
             backup_kept(o);
         }},
        {"edit of a file the target changes", Moment::BeforeReset, true,
         [](const History& h) { h.repo.write("a.txt", "edited\n"); },
         [&](const Outcome& o) {
             ASSERT_FALSE(o.done);
             EXPECT_TRUE(o.done.error().starts_with("回退未正常结束，结果需刷新并检查仓库状态后确认：Git 命令失败："))
                 << o.done.error();
             // a.txt differs between "third" and "first", so git refuses the reset over the edit.
             // Both the edit and the branch tip must survive.
             EXPECT_EQ(o.after.files.at("a.txt"), "edited\n");
             EXPECT_EQ(o.after.refs.at("refs/heads/main"), o.h.third);
             backup_kept(o);
         }},
        {"edit of a file the target leaves alone", Moment::BeforeReset, true,
         [](const History& h) { h.repo.write("keep.txt", "edited\n"); },
         [](const Outcome& o) {
             ASSERT_TRUE(o.done) << o.done.error();
             // keep.txt is the same in both commits, so the reset has no reason to touch it: the
             // edit stays while a.txt goes back to "one".
             EXPECT_EQ(o.after.files.at("keep.txt"), "edited\n");
             EXPECT_EQ(o.after.files.at("a.txt"), "one\n");
             EXPECT_EQ(o.after.refs.at("refs/heads/main"), o.h.first);
         }},
        {"index.lock before the reset", Moment::BeforeReset, true,
         [](const History& h) { h.repo.write(".git/index.lock", ""); },
         [&](const Outcome& o) {
             ASSERT_FALSE(o.done);
             EXPECT_TRUE(o.done.error().starts_with("回退未正常结束，结果需刷新并检查仓库状态后确认：")) << o.done.error();
             EXPECT_EQ(o.after.refs.at("refs/heads/main"), o.h.third);
             backup_kept(o);
         }},
        {"index.lock before the reset, no backup", Moment::BeforeReset, false,
         [](const History& h) { h.repo.write(".git/index.lock", ""); },
         [](const Outcome& o) {
             ASSERT_FALSE(o.done);
             EXPECT_TRUE(o.done.error().ends_with("\n本次未创建备份分支；如已回退，原提交可能无法再找回。")) << o.done.error();
             // With no backup made and the reset blocked by the lock, execute must leave no trace
             // at all.
             EXPECT_EQ(o.after_hook, o.after) << describe(o.after_hook, o.after);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        History h = three_commits(sandbox.dir("case-" + std::to_string(n++)));
        auto plan = rb::prepare(h.repo.path().string(), h.first);
        ASSERT_TRUE(plan) << plan.error();
        RepoState after_hook;
        // Declared after h and after_hook, which it refers to, so it is destroyed before them at
        // the end of each round. The snapshot is taken right after the outside change; if the hook
        // never ran, it would stay empty and the comparisons with it would fail.
        ScopedHook hook(c.moment, [&] {
            c.act(h);
            after_hook = capture(h.repo);
        });
        auto done = rb::execute(*plan, plan->branch, plan->target, c.backup);
        const RepoState after = capture(h.repo);
        c.check(Outcome{h, *plan, done, after_hook, after});
    }
}

// ---- no remote, no hooks -----------------------------------------------------------------------

class RollbackRemote : public RemoteTest {};

TEST_F(RollbackRemote, NoRemoteIsAskedAndNoHookRuns) {
    Repo repo = work_clone("work");
    const std::string base = repo.head();
    repo.commit_file("a.txt", "a\n", "local one");
    repo.commit_file("a.txt", "b\n", "local two");
    // Marker hooks in both places git looks for them.
    const fs::path marker_dir = sandbox.dir("hook-markers");
    const fs::path hooks = sandbox.dir("configured-hooks");
    for (const fs::path& folder : {repo.path() / ".git" / "hooks", hooks}) {
        // Creating the backup and resetting both update refs, which would run
        // reference-transaction if hooks were active. The markers are written to both folders, so
        // it does not matter which one git would use.
        for (const char* name : {"post-checkout", "reference-transaction", "post-rewrite", "pre-auto-gc"}) {
            write_file(folder / name, "#!/bin/sh\necho ran >> '" + (marker_dir / name).string() + "'\n");
            // Git skips hooks that are not executable, and the marker check would then pass
            // without proving anything.
            fs::permissions(folder / name, fs::perms::owner_all, fs::perm_options::replace);
        }
    }
    repo.git({"config", "core.hooksPath", hooks.string()});
    // Counted after the clone, which makes requests of its own; from here on the number must not
    // grow.
    const std::size_t requests = server->requests().size();
    argv_log->clear();

    auto plan = native_rollback::prepare(repo.path().string(), base);
    ASSERT_TRUE(plan) << plan.error();
    auto done = native_rollback::execute(*plan, plan->branch, plan->target, true);
    ASSERT_TRUE(done) << done.error();
    // Copied before repo.head() below, whose own git run lacks the prefix that the loop demands.
    const auto runs = argv_log->runs();
    EXPECT_EQ(repo.head(), base);

    EXPECT_EQ(server->requests().size(), requests);
    EXPECT_TRUE(fs::is_empty(marker_dir));
    std::size_t git_runs = 0;
    for (const auto& argv : runs) {
        const std::string program = fs::path(argv.at(0)).filename().string();
        EXPECT_EQ(program, "git") << "git started " << program;
        if (program != "git") continue;
        ++git_runs;
        // Every run behind the full hardening prefix.
        ASSERT_GE(argv.size(), 8u);
        // Compares the seven arguments after the program name exactly and in order, so an option
        // added to the prefix or moved within it has to be changed here too.
        EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 8),
                  (std::vector<std::string>{"--no-replace-objects", "-c", "core.fsmonitor=false", "-c",
                                            "core.untrackedCache=false", "-c", "core.hooksPath=/dev/null"}));
    }
    // A lower bound, so that the loop cannot pass because the log recorded little or nothing.
    EXPECT_GT(git_runs, 20u);
}

// ---- the collision rule alone ----------------------------------------------------------------------

TEST(IgnoredCollision, ComparesPathsAndFoldersWithoutCase) {
    struct Case {
        const char* name;
        std::vector<std::string> ignored;
        std::vector<std::string> tree;
        // The collision is reported in the spelling of the ignored entry, not in that of the
        // target's tree.
        std::optional<std::string> expected;
    };
    // Paths are compared by whole components: "buildx" does not lie below "build", while "a/b"
    // lies below the file "a". For {"z", "B", "A"} against {"a", "b"} the answer is "B", because
    // the order of the ignored list decides and neither the alphabet nor the tree does.
    const Case cases[] = {
        {"nothing ignored", {}, {"a"}, std::nullopt},
        {"same file, other case", {"Build/x"}, {"build/x"}, "Build/x"},
        {"ignored file where the target has a folder", {"BUILD"}, {"build/a/b.txt"}, "BUILD"},
        {"ignored file at an inner folder of the target", {"build/A"}, {"build/a/b.txt"}, "build/A"},
        {"ignored file below a target file", {"x.log", "a/b"}, {"a"}, "a/b"},
        {"deep below a target file", {"a/b/c/d"}, {"a/b"}, "a/b/c/d"},
        {"beside the target's files", {"Build/y", "other/a"}, {"build/x", "a"}, std::nullopt},
        {"a folder prefix is no file", {"buildx"}, {"build/x"}, std::nullopt},
        {"first collision in git's order", {"z", "B", "A"}, {"a", "b"}, "B"},
        {"non-ASCII case", {"Ärger/x"}, {"ärger/x"}, "Ärger/x"},
        {"nested repository listed as a folder", {"vendor/"}, {"vendor/lib.c"}, "vendor/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(native_rollback::first_ignored_collision(c.ignored, c.tree), c.expected);
    }
}

TEST(BackupCollision, ATakenNameOrFolderBlocksTheBackup) {
    const std::string name = "velto-backup/rollback-1-0-abcdef12";
    struct Case {
        const char* name;
        std::vector<std::string> branches;
        bool blocked;
    };
    // Git treats ref names as paths, so a branch "velto-backup" rules out any branch below it, and
    // a branch below the new name rules out the name itself. Names that merely share leading
    // characters, such as "velto-backupx", are no obstacle.
    const Case cases[] = {
        {"free", {"main", "velto-backup/rollback-1-1-abcdef12"}, false},
        {"a branch named like the folder", {"main", "velto-backup"}, true},
        {"the same name", {name}, true},
        {"a branch below the name", {name + "/x"}, true},
        {"a longer name beside it", {name + "x", "velto-backupx"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto refusal = native_rollback::backup_collision(name, c.branches);
        EXPECT_EQ(refusal.has_value(), c.blocked);
        // The beginning is checked because it tells the user that no roll-back was carried out;
        // the reason after it may vary.
        if (refusal) {
            EXPECT_TRUE(refusal->starts_with("未能创建本地备份分支，没有执行回退：")) << *refusal;
        }
    }
}

}  // namespace
}  // namespace velto::test

// The push dialog's state: what load reads and refuses, the undo and strategy answers.
#include <gtest/gtest.h>

#include "push/selective_push.h"
#include "push_fixture.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace native_selective_push;
using test::Repo;

// Checks the decisions the push dialog takes between opening and pushing: which snapshots it
// accepts, which commits and targets it lists, which commits can be undone, and whether a set of
// ticks can go up as it is or needs copies. Tests on PushModel work on real clones and mostly take
// a snapshot, hand it to PushDialog::load and examine the result; a few go on to undo or push. The
// plain tests feed hand-made commits and targets to the same functions, to reach shapes that are
// awkward to build in git.
class PushModel : public test::PushTest {};

// Keeps the order of the targets, so comparing the result checks the sorting as well as the
// membership.
std::vector<std::string> names_of(const std::vector<PushTarget>& targets) {
    std::vector<std::string> out;
    for (const auto& t : targets) out.push_back(t.name);
    return out;
}

// The repository stays the same throughout, with A, B and C on top of base, while each row spoils
// a copy of its snapshot. Load therefore meets a snapshot that disagrees with git, and the row
// says whether it refuses, drops part of the dialog or reads the truth from the repository.
TEST_F(PushModel, LoadFromSnapshotsGitCannotProduce) {
    clone_work();
    commit_abc();
    const SnapshotPtr real = snap();
    ASSERT_TRUE(real);
    ASSERT_EQ(real->ahead, 3u);
    // Compared again after the last row: loading, refused or not, must leave the work clone as it
    // was.
    const test::RepoState before = test::state_of(*work);

    struct Case {
        const char* name;
        std::function<void(Snapshot&)> edit;
        std::string message;  // empty: the dialog opens
        std::size_t commits = 0;
        bool selection = false;
        std::vector<std::string> targets = {"origin/main"};
        // A row that ends early takes these defaults, so a row without targets expects origin/main
        // both listed and ticked.
        std::vector<std::string> ticked = {"origin/main"};
    };
    const Case cases[] = {
        {"no HEAD", [](Snapshot& s) { s.head.reset(); }, "当前仓库还没有提交，无法推送。"},
        {"detached", [](Snapshot& s) { s.branch = "(detached)"; }, "请先切换到本地分支，再打开推送。"},
        {"no branch header", [](Snapshot& s) { s.branch.clear(); }, "请先切换到本地分支，再打开推送。"},
        {"ahead and behind unknown", [](Snapshot& s) { s.ab_known = false; }, "", 0, false},
        {"unknown and without upstream", [](Snapshot& s) { s.ab_known = false; s.upstream.reset(); }, "", 0, false,
         {"origin/main"}, {}},
        {"ahead 0", [](Snapshot& s) { s.ahead = 0; }, "", 0, false},
        {"ahead without upstream", [](Snapshot& s) { s.upstream.reset(); }, "当前分支没有有效的远程跟踪目标。"},
        {"count differs from ahead", [](Snapshot& s) { s.ahead = 2; }, "待推送提交数量已变化，请刷新后重新打开推送框。"},
        {"behind", [](Snapshot& s) { s.behind = 1; }, "", 3, false},
        {"the whole section", [](Snapshot&) {}, "", 3, true},
        {"target names and byte order",
         [](Snapshot& s) {
             // The first seven names must not become targets: a remote or branch part that is
             // empty or starts with a dash, no slash at all, or a line break inside. The other
             // five are listed with origin/main in byte order, so "Z" (0x5A) comes before "a"
             // (0x61), and the Chinese name, whose first byte is 0xE4, comes last.
             for (const char* n : {"-r/x", "r/-x", "r/", "/x", "plain", "r/a\nb", "r/a\rb", "origin/Z", "origin/a",
                                   "b/x", "origin/中", "origin/main/deep"}) {
                 // All the names share one valid oid, so only the name can decide whether a target
                 // is listed.
                 s.remote_branches[n] = RemoteBranch{s.remote_branches.at("origin/main").oid};
             }
         },
         "", 3, true, {"b/x", "origin/Z", "origin/a", "origin/main", "origin/main/deep", "origin/中"}},
        // The log of the snapshot's range runs before the upstream is read; a stale one is run again.
        {"the snapshot saw the upstream one commit later", [this](Snapshot& s) { s.remote_branches["origin/main"].oid = id_a; },
         "", 3, true},
        {"the snapshot names no commit of the upstream", [](Snapshot& s) { s.remote_branches.erase("origin/main"); }, "", 3,
         true, {}, {}},
        {"upstream among several, only it ticked",
         [](Snapshot& s) { s.remote_branches["origin/dev"] = s.remote_branches.at("origin/main"); }, "", 3, true,
         {"origin/dev", "origin/main"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row keeps one row's edit out of the next.
        Snapshot s = *real;
        c.edit(s);
        auto dialog = PushDialog::load(s);
        if (!c.message.empty()) {
            ASSERT_FALSE(dialog);
            EXPECT_EQ(dialog.error(), c.message);
            continue;
        }
        ASSERT_TRUE(dialog) << dialog.error();
        EXPECT_EQ(dialog->commits.size(), c.commits);
        // Base is expected even where the snapshot puts origin/main at A or leaves it out, so the
        // value has to come from the repository's own ref. Rows that list no commits expect no oid
        // either.
        EXPECT_EQ(dialog->upstream_oid, c.commits > 0 ? std::optional<std::string>(base) : std::nullopt);
        EXPECT_EQ(dialog->selection.has_value(), c.selection);
        EXPECT_EQ(names_of(dialog->targets), c.targets);
        EXPECT_EQ(names_of(dialog->selected_targets()), c.ticked);
        EXPECT_FALSE(dialog->undo_target);
        EXPECT_FALSE(dialog->confirm_targets);
        // Commits are listed oldest first; undo and strategy both rely on that order.
        if (c.commits == 3) {
            EXPECT_EQ(dialog->commits[0].id, id_a);
            EXPECT_EQ(dialog->commits[2].id, id_c);
            EXPECT_EQ(dialog->commits[1].parents, std::vector<std::string>{id_a});
            EXPECT_EQ(dialog->commits[1].subject, "B");
        }
        // This also holds for the row whose snapshot has no origin/main: its target list is empty,
        // yet the selection still knows its remote, branch and both ends of the range.
        if (c.selection) {
            EXPECT_EQ(dialog->selection->upstream, "origin/main");
            EXPECT_EQ(dialog->selection->remote, "origin");
            EXPECT_EQ(dialog->selection->remote_branch, "main");
            EXPECT_EQ(dialog->selection->remote_oid, base);
            EXPECT_EQ(dialog->selection->head_oid, id_c);
            EXPECT_EQ(dialog->selection->commits.size(), 3u);
            EXPECT_FALSE(dialog->selection->plan);
        }
    }
    EXPECT_EQ(test::state_of(*work), before);
}

// The branch tracks local main, so the snapshot truthfully reports an upstream and three commits
// ahead. No remote stands behind that upstream, so load drops it, and with it the commit list and
// the selection, instead of refusing to open.
TEST_F(PushModel, ALocalUpstreamCountsAsNoneAndTheTargetsStillPush) {
    clone_work();
    work->git({"switch", "-q", "-c", "feature"});
    work->git({"branch", "-q", "-u", "main"});
    commit_abc();
    const SnapshotPtr s = snap();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->upstream, std::optional<std::string>("main"));
    ASSERT_EQ(s->ahead, 3u);
    auto dialog = PushDialog::load(*s);
    ASSERT_TRUE(dialog) << dialog.error();
    EXPECT_FALSE(dialog->upstream);
    EXPECT_FALSE(dialog->upstream_oid);
    EXPECT_TRUE(dialog->commits.empty());
    EXPECT_FALSE(dialog->selection);
    // The target list comes from the remote branches and survives without an upstream; only the
    // automatic tick is lost.
    EXPECT_EQ(names_of(dialog->targets), std::vector<std::string>{"origin/main"});
    EXPECT_TRUE(dialog->selected_targets().empty());

    // Ticked by hand, the target takes the current branch's head whatever the names are: feature's
    // C lands on the server's main.
    dialog->targets[0].selected = true;
    auto pushed = push_to_targets(std::move(*dialog), identity);
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(server_ref("refs/heads/main"), id_c);
    EXPECT_EQ(work->git_line({"rev-parse", "refs/remotes/origin/main"}), id_c);
}

// A selection needs at least two outgoing commits, as with a single one there is nothing to choose
// between.
TEST_F(PushModel, OneOutgoingCommitGetsNoSelectionAndTheLogRunsOnceWhenNothingMoved) {
    clone_work();
    work->commit_file("a.txt", "a\n", "A");
    auto one = PushDialog::load(*snap());
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->commits.size(), 1u);
    EXPECT_FALSE(one->selection);

    work->commit_file("b.txt", "b\n", "B");
    const SnapshotPtr s = snap();
    // Cleared after the snapshot is taken, so that only the git calls of load itself are counted.
    argv_log->clear();
    auto two = PushDialog::load(*s);
    ASSERT_TRUE(two) << two.error();
    ASSERT_TRUE(two->selection);
    EXPECT_EQ(argv_log->count_with({"log"}), 1u);
}

TEST_F(PushModel, FullNamesWhereGitsShortFormsWouldMislead) {
    clone_work();
    commit_abc();
    // A tag named like the branch makes "symbolic-ref --short HEAD" say "heads/main"; a local branch
    // named like the tracking branch makes the short upstream "remotes/origin/main".
    work->git({"tag", "main", id_a});
    work->git({"branch", "origin/main", base});
    auto dialog = PushDialog::load(*snap());
    ASSERT_TRUE(dialog) << dialog.error();
    EXPECT_EQ(dialog->upstream, "origin/main");
    EXPECT_EQ(dialog->commits.size(), 3u);
    ASSERT_TRUE(dialog->selection);
    // A dialog that was just loaded must pass the check made before an undo, even with these
    // misleading names around.
    EXPECT_TRUE(ensure_undo_state(fs::canonical(work->path()), *dialog)) << ensure_undo_state(work->path(), *dialog).error();

    auto undone = undo_unpushed_commit(*dialog, id_c, identity);
    ASSERT_TRUE(undone) << undone.error();
    // The full ref name matters here: git resolves a plain "main" to the tag first, which would
    // give A.
    EXPECT_EQ(work->rev("refs/heads/main"), id_b);
}

TEST(ObjectIds, FortyOrSixtyFourLowerCaseHexDigits) {
    EXPECT_TRUE(is_object_id(std::string(40, 'a')));
    EXPECT_TRUE(is_object_id(std::string(64, '0')));
    // One digit short of and one beyond each valid length, then the right length with an
    // upper-case digit or with a letter outside hex, and the empty string.
    for (const std::string& bad : {std::string(39, 'a'), std::string(41, 'a'), std::string(63, 'a'),
                                  std::string(65, 'a'), std::string(40, 'A'), std::string(39, 'a') + "g", std::string()}) {
        EXPECT_FALSE(is_object_id(bad)) << bad;
    }
}

PushCommit commit(std::string id, std::vector<std::string> parents) { return {std::move(id), std::move(parents), "s", false}; }

// Taking out commit i means putting the later ones back on its parent. So i needs exactly one
// parent, and each commit after it must have its predecessor as its only parent. In the merge
// list, index 0 fails because m follows it and index 1 because it is m itself, while index 2
// passes since nothing before it matters. A root commit fails for want of a parent to go back to.
TEST(ReplayableAfter, EveryLaterCommitMustSitOnThePreviousOne) {
    const std::string r = std::string(40, '0'), x = std::string(40, 'e');
    const std::vector<PushCommit> linear = {commit("a", {r}), commit("b", {"a"}), commit("c", {"b"})};
    const std::vector<PushCommit> merge_after = {commit("a", {r}), commit("m", {"a", x}), commit("c", {"m"})};
    const std::vector<PushCommit> fork_after = {commit("a", {r}), commit("b", {r}), commit("c", {"b"})};
    const std::vector<PushCommit> rooted = {commit("a", {}), commit("b", {"a"})};
    struct Case {
        const char* name;
        const std::vector<PushCommit>* list;
        std::vector<bool> expected;  // per index, then one past the end
    } cases[] = {
        {"linear", &linear, {true, true, true, false}},
        {"a merge after", &merge_after, {false, false, true, false}},
        {"a fork after", &fork_after, {false, true, true, false}},
        {"a root commit", &rooted, {false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled by hand, without load, the dialog must still give the same answers as the free
        // function.
        PushDialog dialog;
        dialog.commits = *c.list;
        // The expected list is one longer than the commits, so the last round asks about an index
        // past the end, which must answer false.
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(replayable_after(*c.list, i), c.expected[i]) << i;
            EXPECT_EQ(dialog.can_undo_commit(i), c.expected[i]) << i;
        }
    }
}

// Load stores one answer per commit in undoable, and these must agree with a fresh calculation.
// The history is A and X, joined by the merge M, then C, so index 2 is the merge and index 3 is C,
// which has one parent and nothing after it.
TEST_F(PushModel, UndoAnswersAreWorkedOutOnceAtLoad) {
    clone_work();
    id_a = work->commit_file("a.txt", "a\n", "A");
    work->branch("side", base);
    work->checkout("side");
    work->commit_file("x.txt", "x\n", "X");
    work->checkout("main");
    work->merge("side", "M");
    id_c = work->commit_file("c.txt", "c\n", "C");
    auto dialog = PushDialog::load(*snap());
    ASSERT_TRUE(dialog) << dialog.error();
    ASSERT_EQ(dialog->commits.size(), 4u);
    ASSERT_EQ(dialog->undoable.size(), 4u);
    // Runs one past the last commit, where undoable has no entry to read.
    for (std::size_t i = 0; i <= dialog->commits.size(); ++i) {
        EXPECT_EQ(dialog->can_undo_commit(i), replayable_after(dialog->commits, i)) << i;
    }
    EXPECT_TRUE(dialog->can_undo_commit(3));
    EXPECT_FALSE(dialog->can_undo_commit(2));  // the merge
}

// Ticks that include every outgoing ancestor of their newest commit can be pushed as that commit
// itself: A and B give B, and A, X and M give M, merge included. A gap forces copies, so A and C
// without B is a replay. A merge cannot be copied, so M and C without A and X is refused, while A
// and C without M is still a replay.
TEST_F(PushModel, StrategyDirectReplayOrRefusal) {
    clone_work();
    // R – A – M – C on main, M merging X (made on R); and a linear R – A – B – C in a second clone.
    id_a = work->commit_file("a.txt", "a\n", "A");
    work->branch("side", base);
    work->checkout("side");
    const std::string x = work->commit_file("x.txt", "x\n", "X");
    work->checkout("main");
    const std::string m = work->merge("side", "M");
    id_c = work->commit_file("c.txt", "c\n", "C");
    auto merged = load();
    ASSERT_TRUE(merged.selection);

    Repo linear_repo = work_clone("linear");
    const std::string la = linear_repo.commit_file("a.txt", "a\n", "A");
    const std::string lb = linear_repo.commit_file("b.txt", "b\n", "B");
    const std::string lc = linear_repo.commit_file("c.txt", "c\n", "C");
    auto linear_snap = snapshot(fs::canonical(linear_repo.path()));
    ASSERT_TRUE(linear_snap);
    auto linear = PushDialog::load(**linear_snap);
    ASSERT_TRUE(linear && linear->selection);

    struct Case {
        const char* name;
        // Points into the dialogs loaded above, which must outlive the table.
        const PushSelectionDialog* selection;
        std::vector<std::string> ticked;
        std::string expected;  // an id, "replay", or the message
    };
    const std::string merge_message = "所选提交包含合并提交，无法单独复制。请改选其祖先提交，或使用“全部推送”。";
    const Case cases[] = {
        {"A and B: B itself", &*linear->selection, {la, lb}, lb},
        {"A alone: A itself", &*linear->selection, {la}, la},
        {"all three: C itself", &*linear->selection, {la, lb, lc}, lc},
        {"C alone: copies", &*linear->selection, {lc}, "replay"},
        {"A and C: copies", &*linear->selection, {la, lc}, "replay"},
        {"B and C: copies", &*linear->selection, {lb, lc}, "replay"},
        {"nothing ticked", &*linear->selection, {}, "请至少选择一个提交。"},
        {"a merge inside the oldest run", &*merged.selection, {id_a, x, m}, m},
        {"a merge in a replay", &*merged.selection, {m, id_c}, merge_message},
        {"a replay without the merge", &*merged.selection, {id_a, id_c}, "replay"},
    };
    argv_log->clear();
    // Choosing a strategy must not contact the server, so the request count has to be the same
    // after all the rows.
    const std::size_t requests = server->requests().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PushSelectionDialog sel = *c.selection;
        for (auto& commit : sel.commits) {
            // Sets the tick of every commit either way, so nothing depends on what load ticked.
            commit.selected = std::find(c.ticked.begin(), c.ticked.end(), commit.id) != c.ticked.end();
        }
        auto answer = sel.strategy();
        // The answer has three outcomes: a failure carries the message, an empty success means
        // copies are needed, and a value is the id to push directly.
        const std::string got = !answer ? answer.error() : *answer ? **answer : "replay";
        EXPECT_EQ(got, c.expected);
    }
    EXPECT_EQ(server->requests().size(), requests);
}

// Any number of ticked branches is fine as long as they share a remote; the result is that
// remote's name or the reason there is none.
TEST(SelectedRemote, OneRemoteOrTheReason) {
    PushDialog dialog;
    dialog.targets = {{"origin/main", "origin", "main", "x", false},
                      {"origin/dev", "origin", "dev", "x", false},
                      {"fork/main", "fork", "main", "x", false}};
    struct Case {
        const char* name;
        std::vector<bool> ticks;
        std::string expected;
    } cases[] = {
        {"none", {false, false, false}, "请先选择至少一个远程分支。"},
        {"one", {false, true, false}, "origin"},
        {"two of one remote", {true, true, false}, "origin"},
        {"two remotes", {true, false, true}, "一次推送只能选择同一个远程仓库中的分支。请分次推送不同远程仓库。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The dialog is shared by the rows, so each one writes all three ticks; otherwise
        // origin/dev from an earlier row would still be ticked in the last.
        for (std::size_t i = 0; i < c.ticks.size(); ++i) dialog.targets[i].selected = c.ticks[i];
        auto remote = dialog.selected_remote();
        EXPECT_EQ(remote ? *remote : remote.error(), c.expected);
    }
}

}  // namespace
}  // namespace velto

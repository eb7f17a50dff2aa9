// The history page's model and table: which commits a scope and a search show, how a search lays
// out its lanes, the column widths, what a row and its menu offer, and the commit detail's texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "ui/fonts.h"
#include "app/headless_imgui.h"
#include "git/snapshot.h"
#include "history/history_model.h"
#include "history/history_view.h"
#include "support/process.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"

namespace velto::test {
namespace {

namespace view = native_history_view;
using native_branch_tree::BranchScope;

// Takes the scope and search as the page would hold them and passes no earlier model, so the rows
// are built from nothing. Tests that check how a new model follows an old one call
// history_model::build directly and pass the old model where this passes nullptr.
history_model::ModelPtr model_of(const SnapshotPtr& snap, BranchScope scope, bool remote, std::string_view search) {
    return history_model::build(snap, {snap->commits, std::move(scope), remote, history_model::normalize_search(search)},
                                nullptr);
}

// The model's rows are indices into the snapshot's commit list, so `snap` has to be the snapshot
// the model was built from; another one would give wrong subjects or an index out of range. The
// subjects are copied into strings in row order.
std::vector<std::string> subjects(const Snapshot& snap, const history_model::Model& m) {
    std::vector<std::string> out;
    for (std::uint32_t r : m.rows()) out.emplace_back(snap.commits[r].subject);
    return out;
}

// A log text in the snapshot's format, newest first.
struct Fake {
    // `parents` holds full ids separated by spaces and is empty for a root commit; `author` is
    // written as "Name <mail>", so a search can match either part.
    std::string id, parents, author, subject;
};
// Joins four fields per commit with \x1f and ends the record with \x1e, then lets
// CommitList::parse read it like a real log. `heads` maps branch names to tip ids. HEAD, the
// current branch, remote branches and push state are left unset; a test that needs them fills them
// in on a copy.
SnapshotPtr fake_snapshot(const std::vector<Fake>& commits, std::map<std::string, std::string> heads) {
    std::string log;
    int n = 0;
    for (const Fake& c : commits) {
        // The literal is split after \x1f because a hex escape takes in as many hex digits as
        // follow, and the year's digits would become part of it. The minute is 10 + n % 50, which
        // stays at two digits: commit 0 gets 09:10, commit 49 gets 09:59 and commit 50 gets 09:10
        // again. The dates therefore do not give the order; the position in the log does.
        log += c.id + "\x1f" + c.parents + "\x1f" + c.author + "\x1f" "2024-05-01T09:" + std::to_string(10 + n++ % 50) +
               ":00+00:00\x1f" + c.subject + "\x1e";
    }
    auto snap = std::make_shared<Snapshot>();
    snap->root = "/fake";
    snap->commits = CommitList::parse(std::move(log));
    for (auto& [name, tip] : heads) {
        snap->local_branches.push_back(name);
        snap->local_heads[name] = tip;
    }
    std::sort(snap->local_branches.begin(), snap->local_branches.end());
    return snap;
}

// Pads the decimal number with 'a' to the 40 characters of a full commit id, so hex_id(12) is 38
// times 'a' and then "12". Digits and padding cannot be confused, so different numbers give
// different ids. A 64-bit number has at most 20 digits, so the subtraction cannot wrap.
std::string hex_id(std::size_t i) {
    std::string s = std::to_string(i);
    return std::string(40 - s.size(), 'a') + s;
}

class HistoryRows : public SandboxTest {};

TEST_F(HistoryRows, ScopeRemoteSwitchAndSearch) {
    // main: base ← m1; feature: base ← f1 (by ALICE); origin/only: base ← r1, fetched, never local.
    Repo remote = Repo::init(sandbox.dir("remote"));
    remote.commit_file("a.txt", "a", "base");
    remote.branch("only");
    remote.checkout("only");
    remote.commit_file("r.txt", "r", "r1");
    // The clone checks out the branch the remote's HEAD names, so the remote goes back to main
    // first; otherwise the clone would start on "only" and have it as a local branch, which the
    // cases without remotes rule out.
    remote.checkout("main");
    Repo repo = Repo::clone(remote.path().string(), sandbox.dir("work"));
    // The identity applies to commits made after it is set. f1 is therefore Alice's and m1 Bob's,
    // while base keeps the author it had in the remote, so a search for Alice can single out f1.
    repo.git({"config", "user.name", "Alice Doe"});
    repo.git({"config", "user.email", "alice@x"});
    repo.branch("feature");
    repo.checkout("feature");
    repo.commit_file("f.txt", "f", "f1");
    repo.checkout("main");
    repo.git({"config", "user.name", "Bob"});
    repo.git({"config", "user.email", "bob@y"});
    repo.commit_file("m.txt", "m", "m1");
    auto snap = snapshot(repo.path());
    ASSERT_TRUE(snap) << snap.error();

    struct Case {
        const char* name;
        BranchScope scope;
        bool remote;
        const char* search;
        std::vector<std::string> rows;  // subjects, sorted
    } cases[] = {
        {"all with remotes", BranchScope::all(), true, "", {"base", "f1", "m1", "r1"}},
        {"all without remotes", BranchScope::all(), false, "", {"base", "f1", "m1"}},
        {"one local branch", BranchScope::local("feature"), false, "", {"base", "f1"}},
        {"one remote branch", BranchScope::remote("origin/only"), true, "", {"base", "r1"}},
        {"a search in capitals matches the e-mail", BranchScope::all(), true, "  ALICE@X ", {"f1"}},
        {"a search in capitals matches the name", BranchScope::all(), true, "DOE", {"f1"}},
        {"spaces show everything", BranchScope::all(), false, "   ", {"base", "f1", "m1"}},
        {"a scope without its branch shows nothing", BranchScope::local("gone"), true, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = model_of(*snap, c.scope, c.remote, c.search);
        auto got = subjects(**snap, *m);
        // Sorted because the cases are about which commits are shown, not their order: commits on
        // separate branches made within the same second have no order worth relying on.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.rows);
        EXPECT_TRUE(m->shows(**snap));
    }
    // A scope naming an unknown branch does not exist, and neither does a remote branch while
    // remotes are switched off, although its ref has been fetched.
    EXPECT_FALSE(BranchScope::local("gone").exists(**snap, true));
    EXPECT_FALSE(BranchScope::remote("origin/only").exists(**snap, false));
}

TEST_F(HistoryRows, EmptyRepositoryHasNoRows) {
    Repo repo = Repo::init(sandbox.dir("empty"));
    auto snap = snapshot(repo.path());
    ASSERT_TRUE(snap) << snap.error();
    auto m = model_of(*snap, BranchScope::all(), true, "");
    // A repository without a commit is still a readable snapshot. The model must then be empty
    // with zero lanes, not fail or keep one lane open.
    EXPECT_TRUE(m->rows().empty());
    EXPECT_EQ(m->lanes().width(), 0u);
}

// Compares the layout of the whole history with that of one author's commits. Hiding commits
// breaks the direct parent links between the shown ones, and a layout that gave each break a lane
// of its own would become wider than the full graph.
TEST(HistorySearch, LaysOutShownRowsWithoutWideningTheGraph) {
    struct Case {
        const char* name;
        std::size_t commits;
        std::size_t side_branches;  // one-commit branches forking from spread-out old commits
    } cases[] = {
        {"two authors alternating in a line", 2000, 0},
        {"many one-commit branches at old commits", 4000, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Fake> commits;
        std::map<std::string, std::string> heads;
        // Side branches are the newest commits, as fetched pull-request heads are.
        for (std::size_t b = 0; b < c.side_branches; ++b) {
            // Side ids start at 1,000,000, well clear of the main line's 0 to 3,999, so the two
            // groups cannot share an id.
            const std::string id = hex_id(1000000 + b);
            // Spreads the forks evenly from the root towards the top. With 4,000 commits and 300
            // branches, b = 0 forks from commit 3,999 and b = 299 from 3,999 - 3,985 = 14. As the
            // side commits come first in the log, their lanes stay open until those old commits
            // are reached.
            const std::size_t fork = c.commits - 1 - (b * (c.commits - 1)) / std::max<std::size_t>(c.side_branches, 1);
            commits.push_back({id, hex_id(fork), b % 2 ? "Alice <a@x>" : "Bob <b@y>", "side"});
            heads["pr/" + std::to_string(b)] = id;
        }
        for (std::size_t i = 0; i < c.commits; ++i) {
            // Commit i has i + 1 as its parent and the last one has none, which makes a single
            // line with 0 as its tip. Authors alternate, so in a plain line no two of Alice's
            // commits are parent and child.
            commits.push_back({hex_id(i), i + 1 < c.commits ? hex_id(i + 1) : "", i % 2 ? "Alice <a@x>" : "Bob <b@y>",
                               "line"});
        }
        heads["main"] = hex_id(0);
        auto snap = fake_snapshot(commits, heads);
        auto all = model_of(snap, BranchScope::all(), true, "");
        auto alice = model_of(snap, BranchScope::all(), true, "alice");
        // Alice has the odd numbers in both groups, so with even counts she has exactly half:
        // 1,000 of 2,000 in the first case, 2,150 of 4,300 in the second.
        EXPECT_EQ(alice->rows().size(), (c.commits + c.side_branches) / 2);
        EXPECT_LE(alice->lanes().width(), all->lanes().width());
        // In a plain line the hidden commits between Alice's must not open further lanes: her
        // 1,000 rows have to stay in a single one.
        if (c.side_branches == 0) {
            EXPECT_EQ(alice->lanes().width(), 1u);
        }
        // Lanes grow with the rows and their changes, not with rows × width.
        EXPECT_LT(all->lanes().bytes(), 64 * (c.commits + c.side_branches) + 16 * all->lanes().width() * 64);
        // Every shown row has a lane on screen: the rows rebuilt from the layout are the rows.
        GraphWindow window;
        window.load(alice->lanes(), 0, alice->lanes().size());
        // Checks every 97th row. `before` holds the commit ids the lanes are waiting for as they
        // enter the row, so the entry at the row's own lane must be the id of the commit shown
        // there. The assertion on the lane comes first because it guards that index.
        for (std::size_t r = 0; r < alice->lanes().size(); r += 97) {
            const GraphRow row = window[r];
            ASSERT_LT(row.lane, row.before.size());
            EXPECT_EQ(row.before[row.lane], snap->commits[alice->rows()[r]].hash);
        }
    }
}

// The widths are listed from left to right: index 0 is the graph, 1 the message, 2 the date and 4
// the commit id. Of the stored widths 100 + 140 + 82 + 125 + 55 = 502 in 800, the spare 298 goes
// to the message, which becomes 438.
TEST(ColumnWidths, DefaultsStoredAndDragged) {
    struct Case {
        const char* name;
        std::optional<view::ColumnWidths> stored;
        float avail;
        view::ColumnWidths want;
    } cases[] = {
        {"narrow: the message keeps 230", std::nullopt, 600 - 16, {84, 230, 118, 210, 68}},
        {"stored raised to minimums, message takes the rest", view::ColumnWidths{100, 140, 82, 125, 55}, 800,
         {100, 438, 82, 125, 55}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto w = view::frame_widths(c.stored, view::graph_bounds(1, c.avail), c.avail);
        EXPECT_EQ(w, c.want);
    }
    // The default columns need 710 while the narrow case offers 584: the table then becomes wider
    // than its room instead of squeezing the message below 230.
    EXPECT_FLOAT_EQ(84 + 230 + 118 + 210 + 68, 710);

    // The start widths for each drag; they add up to 796. A drag moves width between the columns
    // beside the divider, so pulling the graph from 100 down to 84 gives the message 316, and
    // cutting the date from 118 to 82 gives its right neighbour 246. The exception is a graph that
    // still has lanes to show once the message is down to 150: from there the table itself grows,
    // to 2,546 in the case with 2,000.
    const view::ColumnWidths start{100, 300, 118, 210, 68};
    struct Drag {
        const char* name;
        view::GraphBounds graph;
        int divider;
        float delta;
        view::ColumnWidths want;
    } drags[] = {
        {"graph stops at its minimum", {84, 84}, 0, -500, {84, 316, 118, 210, 68}},
        {"a graph at every lane does not widen", {84, 100}, 0, 500, {100, 300, 118, 210, 68}},
        {"message gives up to 150, the sum stays", {84, 250}, 0, 500, {250, 150, 118, 210, 68}},
        {"past the message's minimum the table widens up to every lane", {84, 2000}, 0, 5000,
         {2000, 150, 118, 210, 68}},
        {"narrowing a widened graph gives the message its room back", {84, 2000}, 0, -16, {84, 316, 118, 210, 68}},
        {"date stops at 82", {84, 84}, 2, -500, {100, 300, 82, 246, 68}},
        {"commit stops at 55", {84, 84}, 3, 500, {100, 300, 118, 223, 55}},
    };
    for (const Drag& d : drags) {
        SCOPED_TRACE(d.name);
        const auto w = view::moved_widths(start, d.divider, d.delta, d.graph);
        EXPECT_EQ(w, d.want);
    }
}

// The upper bounds fit 16 per lane plus 24, with 84 as the floor: 10 lanes give 184 and 1,869 give
// 29,928. The lower bound is that width too, until it passes 40 % of the table, 560 of 1,400. In a
// table of 150 the 40 % would be 60, so the floor of 84 takes over.
TEST(ColumnWidths, AWideGraphStartsAtFortyPercentAndWidensToEveryLane) {
    struct Case {
        const char* name;
        std::size_t lanes;
        float avail;
        std::optional<view::ColumnWidths> stored;
        float least, most, used;  // the bounds and this frame's graph width
    } cases[] = {
        {"one lane", 1, 1400, std::nullopt, 84, 84, 84},
        {"a few lanes fit: every lane", 10, 1400, std::nullopt, 184, 184, 184},
        {"1,869 lanes: 40 % of the table", 1869, 1400, std::nullopt, 560, 29928, 560},
        {"a narrow table never below 84", 1869, 150, std::nullopt, 84, 29928, 84},
        {"a stored narrow graph is raised to 40 %", 1869, 1400, view::ColumnWidths{100, 300, 118, 210, 68}, 560,
         29928, 560},
        {"a graph widened by hand stays", 1869, 1400, view::ColumnWidths{5000, 150, 118, 210, 68}, 560, 29928, 5000},
        {"a stored graph wider than its lanes is kept", 3, 1400, view::ColumnWidths{5000, 150, 118, 210, 68}, 84, 84,
         5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bounds = view::graph_bounds(c.lanes, c.avail);
        EXPECT_FLOAT_EQ(bounds.least, c.least);
        EXPECT_FLOAT_EQ(bounds.most, c.most);
        const auto w = view::frame_widths(c.stored, bounds, c.avail);
        // A stored graph width is raised to the lower bound but not cut to the upper one: 100
        // becomes 560 with 1,869 lanes, while 5,000 stays 5,000 with three lanes whose upper bound
        // is 84.
        EXPECT_FLOAT_EQ(w[0], c.used);
        // The columns together fill the table or run past it, so no gap is left at the right edge.
        EXPECT_GE(w[0] + w[1] + w[2] + w[3] + w[4], c.avail);
    }
}

// ---- The table drawn headless

class Table : public ::testing::Test {
protected:
    // The observer set by observe() holds a pointer to this fixture and has to go before the
    // members it writes to. The column widths outlive a test as well: without the reset, the
    // widths stored by a drag would be the starting widths of the next test.
    ~Table() override {
        fonts::set_text_observer(nullptr);
        view::write_columns({});
    }
    // Draws one frame with the selection given as an index and turns it into the commit's id,
    // which is what the table takes. Use frame_with when the snapshot changes between frames,
    // because an index then means another commit while the id stays the same. A pointer at (-1,
    // -1) is outside the window and hovers nothing.
    view::TableAction frame(const Snapshot& snap, const history_model::Model* m, ImVec2 pointer, bool left, bool right,
                            std::optional<std::size_t> selection = std::nullopt, bool show_remote = true,
                            bool busy = false, const std::function<void()>& before = {}) {
        std::optional<std::string_view> id;
        if (selection) id = snap.commits[*selection].hash;
        return frame_with(snap, m, pointer, left, right, id, show_remote, busy, before);
    }
    view::TableAction frame_with(const Snapshot& snap, const history_model::Model* m, ImVec2 pointer, bool left,
                                 bool right, std::optional<std::string_view> selection, bool show_remote = true,
                                 bool busy = false, const std::function<void()>& before = {}) {
        // Cleared for each frame, so shown() and where() speak of the last frame drawn and not of
        // text that has since gone.
        texts.clear();
        view::TableAction out;
        // gui.frame takes the left button alone, so the right one is written into ImGui's input
        // state beforehand.
        ImGui::GetIO().MouseDown[1] = right;
        gui.frame(pointer, left, [&] {
            // A fixed place and size let a position read in one frame be clicked in the next.
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(1200, 700));
            ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
            // Runs inside the open window, for ImGui calls such as closing popups that need a
            // frame in progress.
            if (before) before();
            out = view::history_table(snap, m, selection, show_remote, busy, true);
            ImGui::End();
        });
        return out;
    }
    // Compares the whole text: a label that was shortened to fit, or text drawn as part of a
    // longer string, does not count as shown.
    bool shown(std::string_view text) const {
        return std::any_of(texts.begin(), texts.end(), [&](const auto& t) { return t.first == text; });
    }
    // Gives the position of the first drawing of `text` in the last frame, or nothing if it was
    // not drawn. Tests dereference it directly for text they know to be there, and use subjects
    // that occur once when they mean to click a particular row.
    std::optional<ImVec2> where(std::string_view text) const {
        for (const auto& t : texts) {
            if (t.first == text) return t.second;
        }
        return std::nullopt;
    }
    // Has to be called before the frames whose text a test reads; without it `texts` stays empty.
    // The text is copied because the view it arrives in is not kept beyond the call.
    void observe() {
        fonts::set_text_observer([this](std::string_view t, ImVec2 p) { texts.emplace_back(std::string(t), p); });
    }
    // Left- or right-clicks at `at` over two frames (press, release), then one frame at rest.
    view::TableAction click(const Snapshot& snap, const history_model::Model* m, ImVec2 at, bool right,
                            std::optional<std::size_t> selection = std::nullopt, bool busy = false) {
        view::TableAction got;
        // Collects what the three frames report, since a selection, a menu choice or a roll-back
        // may come at the press or at the release. A frame without a result does not erase an
        // earlier one. `select` is an optional within an optional: the outer one says that a row
        // was chosen, the inner one holds the commit id or is empty for the working tree.
        auto keep = [&](view::TableAction a) {
            if (a.select) got.select = a.select;
            if (a.rollback) got.rollback = a.rollback;
            if (a.undo) got.undo = a.undo;
        };
        keep(frame(snap, m, at, false, false, selection, true, busy));
        keep(frame(snap, m, at, !right, right, selection, true, busy));
        keep(frame(snap, m, at, false, false, selection, true, busy));
        return got;
    }
    HeadlessImGui gui{ImVec2(1400, 900)};
    std::vector<std::pair<std::string, ImVec2>> texts;
};

TEST_F(Table, BadgesLabelsAndMenus) {
    // c3 ← c2 ← c1; c3 is HEAD and unpushed, c2 is to pull, c1 carries five branches.
    std::vector<Fake> commits = {{hex_id(3), hex_id(2), "A <a@x>", "third"},
                                 {hex_id(2), hex_id(1), "A <a@x>", "second"},
                                 {hex_id(1), "", "A <a@x>", "first"}};
    std::map<std::string, std::string> heads = {{"main", hex_id(3)}};
    for (const char* name : {"b1", "b2-with-a-longer-name", "b3", "b4", "b5"}) heads[name] = hex_id(1);
    auto base = fake_snapshot(commits, heads);
    // The shared snapshot is copied to get one that can be edited, here to add HEAD, the current
    // branch, the push and pull state and a remote branch.
    auto snap = std::make_shared<Snapshot>(*base);
    snap->head = hex_id(3);
    snap->branch = "main";
    snap->incoming.local_only.insert(hex_id(3));
    snap->incoming.remote_only.insert(hex_id(2));
    snap->remote_branches["origin/main"] = RemoteBranch{hex_id(3)};
    auto m = model_of(snap, BranchScope::all(), true, "");
    observe();
    frame(*snap, m.get(), ImVec2(-1, -1), false, false);
    // Drawn twice because ImGui may need a frame to settle sizes and scrollbars. As the texts are
    // cleared in between, the checks see the second frame alone.
    frame(*snap, m.get(), ImVec2(-1, -1), false, false);
    EXPECT_TRUE(shown("未推送"));
    EXPECT_TRUE(shown("未拉取"));
    EXPECT_TRUE(shown("origin/main"));
    EXPECT_TRUE(shown("main"));
    // Labels end by 45 % of the message column.
    EXPECT_TRUE(shown("b1"));
    EXPECT_TRUE(shown("b2-with-a-longer-name"));
    EXPECT_FALSE(shown("b5"));
    // Header texts start 6 pixels inside their column, so taking 6 off gives the column's left
    // edge. The message column's width is the distance from its edge to the date's.
    const float c1 = where("提交说明 / 分支")->x - 6;
    const float message = where("日期")->x - 6 - c1;
    for (const auto& [text, at] : texts) {
        // Picks out the branch labels: their names begin with "b", and the longest has 21
        // characters. A label starts 9 pixels left of its text, so its right end is that start
        // plus label_width. The last 3 pixels are tolerance.
        if (text.starts_with("b") && text.size() <= 25) {
            EXPECT_LE(at.x - 6 - 3 + view::label_width(text), c1 + 0.45f * message + 3) << text;
        }
    }
    // The same model is drawn with remotes switched off, which shows that the table itself drops
    // the remote label and keeps the local one.
    frame(*snap, m.get(), ImVec2(-1, -1), false, false, std::nullopt, false);
    EXPECT_FALSE(shown("origin/main"));
    EXPECT_TRUE(shown("main"));

    struct Case {
        const char* name;
        const char* subject;
        bool busy;
        bool undo_offered;
        const char* reason;  // under the roll-back entry, or empty when it is enabled
    } cases[] = {
        {"HEAD, unpushed", "third", false, true, "当前本地分支已经位于此版本。"},
        {"HEAD while busy", "third", true, true, "仓库正在执行操作，请完成后再试。"},
        {"to pull", "second", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        frame(*snap, m.get(), ImVec2(-1, -1), false, false);
        const ImVec2 at = *where(c.subject);
        auto action = click(*snap, m.get(), ImVec2(at.x + 4, at.y + 4), true, std::nullopt, c.busy);
        ASSERT_TRUE(action.select && *action.select);
        EXPECT_EQ(snap->commits[*view::find_commit(*snap, m.get(), **action.select)].subject, c.subject);
        // The menu opened by the right click stays open without the pointer, so this frame's texts
        // include its entries. Undo is listed while busy too; what changes is the reason under the
        // roll-back entry.
        frame(*snap, m.get(), ImVec2(-1, -1), false, false, std::nullopt, true, c.busy);
        EXPECT_EQ(shown("撤销提交"), c.undo_offered);
        EXPECT_TRUE(shown("本地仓库回退此版本"));
        if (*c.reason) {
            EXPECT_TRUE(shown(c.reason));
        }
        if (!*c.reason) {
            EXPECT_FALSE(shown("当前本地分支已经位于此版本。"));
            const ImVec2 entry = *where("本地仓库回退此版本");
            // The entry is enabled when no reason is shown, so clicking it must return the commit
            // the menu was opened on. Here that is hex_id(2), although the frame is given no
            // selection.
            auto chosen = click(*snap, m.get(), ImVec2(entry.x + 4, entry.y + 4), false);
            EXPECT_EQ(chosen.rollback, std::optional<std::string>(hex_id(2)));
        } else if (c.undo_offered && !c.busy) {
            const ImVec2 entry = *where("撤销提交");
            auto chosen = click(*snap, m.get(), ImVec2(entry.x + 4, entry.y + 4), false);
            EXPECT_EQ(chosen.undo, std::optional<std::string>(hex_id(3)));
            EXPECT_FALSE(chosen.rollback);
        }
        ImGui::CloseCurrentPopup();
        // Closes the popups left open from inside a frame. An open menu would otherwise carry over
        // and let the next case find entries that belong to this one.
        frame(*snap, m.get(), ImVec2(-1, -1), false, false, std::nullopt, true, false,
              [] { ImGui::ClosePopupsOverWindow(nullptr, false); });
    }

    // The working-tree row: its text, an empty selection and no menu.
    frame(*snap, m.get(), ImVec2(-1, -1), false, false);
    const ImVec2 wt = *where("本地工作区");
    auto action = click(*snap, m.get(), ImVec2(wt.x + 4, wt.y + 4), true);
    EXPECT_FALSE(action.select);
    frame(*snap, m.get(), ImVec2(-1, -1), false, false);
    EXPECT_FALSE(shown("本地仓库回退此版本"));
    // Commit 0 is selected beforehand, so the left click is a real change. The result must be
    // present but hold no id: the outer optional is set and the inner one is empty, which means
    // the working tree was chosen.
    action = click(*snap, m.get(), ImVec2(wt.x + 4, wt.y + 4), false, std::size_t{0});
    ASSERT_TRUE(action.select);
    EXPECT_FALSE(*action.select);
}

// Positions are floats, which hold whole numbers exactly up to 2^24, about 16.8 million. A million
// rows of 17 pixels already reach further, so rounding would first show at the last row, as a row
// that cannot be scrolled to or a click that lands on its neighbour.
TEST_F(Table, LastOfAMillionRowsIsReachableAndClickable) {
    const std::size_t n = 1000000;
    std::vector<Fake> commits;
    commits.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        commits.push_back({hex_id(i), i + 1 < n ? hex_id(i + 1) : "", "A <a@x>", i + 1 == n ? "the root" : "c"});
    }
    auto snap = fake_snapshot(commits, {{"main", hex_id(0)}});
    auto m = model_of(snap, BranchScope::all(), true, "");
    observe();
    // Scroll the rows' area to its end with the wheel, then find the root row.
    for (int i = 0; i < 4 && !shown("the root"); ++i) {
        // The wheel acts on the area under the pointer, hence the pointer at (400, 400). It is set
        // again for each try, and the loop ends as soon as the root's text is drawn.
        ImGui::GetIO().MouseWheel = -1e7f;
        frame(*snap, m.get(), ImVec2(400, 400), false, false);
    }
    ImGui::GetIO().MouseWheel = 0;
    // One more frame with the wheel at rest, so the position read next is where the row stays for
    // the click.
    frame(*snap, m.get(), ImVec2(400, 400), false, false);
    ASSERT_TRUE(shown("the root"));
    const ImVec2 at = *where("the root");
    auto action = click(*snap, m.get(), ImVec2(at.x + 4, at.y + 4), false);
    ASSERT_TRUE(action.select && *action.select);
    EXPECT_EQ(**action.select, hex_id(n - 1));
}

TEST_F(Table, AGraphThousandsOfLanesWideDrawsOnlyWhatIsOnScreen) {
    // 3,000 one-commit branches, newest, each forking from its own old commit: 3,000 open lanes.
    std::vector<Fake> commits;
    std::map<std::string, std::string> heads{{"main", hex_id(0)}};
    const std::size_t line = 6000, sides = 3000;
    for (std::size_t b = 0; b < sides; ++b) {
        // Branch b forks from commit 5,999 - 2b, from 5,999 down to 1, so no two share a parent.
        // Shared parents could let lanes merge and keep the graph narrower than the 3,000 lanes
        // this test needs.
        commits.push_back({hex_id(100000 + b), hex_id(line - 1 - 2 * b), "A <a@x>", "side"});
        heads["pr/" + std::to_string(b)] = hex_id(100000 + b);
    }
    for (std::size_t i = 0; i < line; ++i) commits.push_back({hex_id(i), i + 1 < line ? hex_id(i + 1) : "", "A <a@x>", "c"});
    auto snap = fake_snapshot(commits, heads);
    auto m = model_of(snap, BranchScope::all(), true, "");
    ASSERT_GE(m->lanes().width(), sides);
    std::size_t vertices = 0;
    frame(*snap, m.get(), ImVec2(-1, -1), false, false);
    // Drawn by hand instead of through frame(), because the vertices have to be read within the
    // frame, after End() has finished the table. ImGui keeps a draw list for each window and
    // indices count within a list, so the largest list matters and not the sum.
    gui.frame(ImVec2(-1, -1), false, [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1200, 700));
        ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
        view::history_table(*snap, m.get(), std::nullopt, true, false, true);
        ImGui::End();
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) vertices = std::max<std::size_t>(vertices, w->DrawList->VtxBuffer.Size);
    });
    // Without culling one screen of rows holds millions of vertices; 16-bit indices hold 2^16.
    EXPECT_GT(vertices, 1000u);
    EXPECT_LT(vertices, 65536u);
}

// ---- The table over a real repository whose history changes under the pointer

ImGuiWindow* table_area(const char* name) {
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        std::string_view n = w->Name;
        const auto slash = n.rfind('/');
        if (slash != std::string_view::npos && n.substr(slash + 1).starts_with(name)) return w;
    }
    return nullptr;
}

class RepoTable : public Table {
protected:
    SnapshotPtr read(const Repo& repo) {
        auto s = snapshot(repo.path());
        // Throws because gtest's ASSERT macros need a function that returns void; the exception
        // fails the test with the reason attached.
        if (!s) throw std::runtime_error(s.error());
        return *s;
    }
    // The snapshot with `id` among the commits still to push, so its menu offers "撤销提交".
    static SnapshotPtr unpushed(const SnapshotPtr& s, const std::string& id) {
        auto copy = std::make_shared<Snapshot>(*s);
        copy->incoming.local_only.insert(id);
        return copy;
    }
    void close_menus(const Snapshot& snap, const history_model::Model* m) {
        frame(snap, m, ImVec2(-1, -1), false, false, std::nullopt, true, false,
              [] { ImGui::ClosePopupsOverWindow(nullptr, false); });
    }
    Sandbox sandbox;
};

// Checks that a menu or a held button belongs to a commit and not to a screen position. Each
// history change is tried with both menu entries and with a button release, 15 runs in all, each
// in a repository of its own so that one run's change cannot reach the next.
TEST_F(RepoTable, AMenuOrAClickActsOnItsCommitOrOnNothing) {
    enum class Pick { Rollback, Undo, Release };
    struct Case {
        const char* name;
        std::function<void(const Repo&)> change;  // made while X's menu is open or the button held on X
        BranchScope scope;                        // of the model after the change
        const char* search;
        bool x_gone;  // the history no longer has X
    } cases[] = {
        {"a commit made above X", [](const Repo& r) { r.commit_empty("above"); }, BranchScope::all(), "", false},
        {"a branch above X deleted", [](const Repo& r) { r.git({"branch", "-D", "side"}); }, BranchScope::all(), "",
         false},
        {"X gone", [](const Repo& r) { r.git({"reset", "-q", "--hard", "main~2"}); }, BranchScope::all(), "", true},
        {"the scope changed to a branch without X", [](const Repo&) {}, BranchScope::local("side"), "", false},
        {"the author search changed", [](const Repo&) {}, BranchScope::all(), "nobody", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (Pick pick : {Pick::Rollback, Pick::Undo, Pick::Release}) {
            SCOPED_TRACE(std::string(c.name) + (pick == Pick::Rollback ? " / 回退" : pick == Pick::Undo ? " / 撤销" : " / release"));
            // main: base ← x ← y; side: base ← s1, the newest, so it stands above X.
            Repo repo = Repo::init(sandbox.dir("repo" + std::to_string(n++)));
            repo.commit_empty("base");
            const std::string x = repo.commit_empty("x");
            repo.commit_empty("y");
            // main~2 is base at this point, so side starts below X. The checkout of main further
            // down matters too: git refuses to delete a branch that is checked out, and one case
            // deletes side.
            repo.branch("side", "main~2");
            repo.checkout("side");
            repo.commit_empty("s1");
            repo.checkout("main");
            const auto before = unpushed(read(repo), x);
            const auto m1 = model_of(before, BranchScope::all(), true, "");
            observe();
            frame(*before, m1.get(), ImVec2(-1, -1), false, false);
            const ImVec2 at = *where("x");
            const ImVec2 on_x(at.x + 4, at.y + 4);
            // For a release the button goes down on X and stays down while the history changes.
            // For the two menu entries a full right click opens the menu and must report X as
            // selected.
            if (pick == Pick::Release) {
                frame(*before, m1.get(), on_x, false, false);
                frame(*before, m1.get(), on_x, true, false);
            } else {
                const auto opened = click(*before, m1.get(), on_x, true);
                ASSERT_EQ(opened.select, std::optional<std::optional<std::string>>(x));
            }

            c.change(repo);
            // After the reset no branch reaches X, but its object is still in the repository. X
            // being gone thus means gone from the history, and an action on it would not be
            // stopped by a missing object.
            EXPECT_EQ(repo.git_line({"cat-file", "-t", x}), "commit");
            const auto after = unpushed(read(repo), x);
            // Passes m1 as the earlier model, which the table needs to keep its place when the
            // rows change.
            const auto m2 = history_model::build(
                after, {after->commits, c.scope, true, history_model::normalize_search(c.search)}, m1);
            const bool held = pick == Pick::Release;
            // One frame still over the rows before, then the new model.
            frame(*after, m1.get(), on_x, held, false);
            frame(*after, m2.get(), on_x, held, false);

            view::TableAction got;
            if (held) {
                got = frame(*after, m2.get(), on_x, false, false);
            } else {
                const char* entry = pick == Pick::Rollback ? "本地仓库回退此版本" : "撤销提交";
                frame(*after, m2.get(), ImVec2(-1, -1), false, false);
                // The menu stays open as long as the history has X, even when the new scope or
                // search no longer shows its row. It closes when X itself is gone.
                EXPECT_EQ(shown(entry), !c.x_gone);
                if (auto e = where(entry)) got = click(*after, m2.get(), ImVec2(e->x + 4, e->y + 4), false);
            }
            // Whatever came of it reached X; X gone, nothing came of it.
            if (got.select) {
                EXPECT_EQ(*got.select, std::optional<std::string>(x));
            }
            if (got.rollback) {
                EXPECT_EQ(*got.rollback, x);
            }
            if (got.undo) {
                EXPECT_EQ(*got.undo, x);
            }
            // A release with X still in the history has no required outcome here, because the
            // pointer may now be over another row. The checks above just demand that a selection,
            // if there is one, is X.
            if (c.x_gone) {
                EXPECT_FALSE(got.select || got.rollback || got.undo);
            } else if (pick == Pick::Rollback) {
                EXPECT_EQ(got.rollback, std::optional<std::string>(x));
            } else if (pick == Pick::Undo) {
                EXPECT_EQ(got.undo, std::optional<std::string>(x));
            }
            close_menus(*after, m2.get());

            // A press on X and a release on X where the new rows put it is still a click on X.
            if (held && !c.x_gone) {
                // Goes back to the old rows and presses on X afresh, since the release above ended
                // the first press. The new rows then arrive with the button down, and the pointer
                // follows X before letting go. Where the scope or search hides X, there is no
                // position to follow and the step is skipped.
                frame(*before, m1.get(), ImVec2(-1, -1), false, false);
                frame(*before, m1.get(), on_x, false, false);
                frame(*before, m1.get(), on_x, true, false);
                frame(*after, m2.get(), on_x, true, false);
                if (auto now = where("x")) {
                    const ImVec2 moved(now->x + 4, now->y + 4);
                    frame(*after, m2.get(), moved, true, false);
                    got = frame(*after, m2.get(), moved, false, false);
                    EXPECT_EQ(got.select, std::optional<std::optional<std::string>>(x));
                }
            }
        }
    }
}

TEST_F(RepoTable, ANewModelKeepsTheRowsThePlaceAndTheSelection) {
    // 20,000 commits on main and, newest of all, one on a branch of its own.
    Repo repo = Repo::init(sandbox.dir("long"));
    const int count = 20000;
    std::string stream;
    for (int i = 0; i < count; ++i) {
        const std::string subject = "commit " + std::to_string(i);
        // One commit in git's fast-import format; making 20,000 of them one process at a time
        // would take far longer. Commit i gets mark i + 1, so "from :i" names its predecessor, and
        // commit 0 has no "from" because it is the root. The data line must give the message's
        // exact length in bytes, or git would misread what follows.
        stream += "commit refs/heads/main\nmark :" + std::to_string(i + 1) + "\ncommitter A <a@x> " +
                  std::to_string(1600000000 + 60 * i) + " +0000\ndata " + std::to_string(subject.size()) + "\n" +
                  subject + "\n";
        if (i > 0) stream += "from :" + std::to_string(i) + "\n";
        stream += "\n";
    }
    // The last main commit is dated 1,601,199,940, so this date makes "gone" the newest of all and
    // puts it above main's rows.
    stream += "commit refs/heads/gone\ncommitter A <a@x> 1690000000 +0000\ndata 4\ngone\nfrom :" +
              std::to_string(count) + "\n\n";
    ProcessOptions options;
    options.input = stream;
    options.cwd = repo.path().string();
    options.timeout = std::chrono::milliseconds(120000);
    const auto imported = run_process({"git", "fast-import", "--quiet"}, options);
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    // fast-import moves the branch without touching the index or the files; the reset brings them
    // in line with main.
    repo.git({"reset", "-q", "--hard", "main"});

    const auto before = read(repo);
    const auto m1 = model_of(before, BranchScope::all(), true, "");
    ASSERT_EQ(m1->rows().size(), count + 1u);
    observe();
    frame(*before, m1.get(), ImVec2(-1, -1), false, false);
    ImGuiWindow* rows = table_area("history-table-y");
    ASSERT_TRUE(rows);
    // The scroll position takes effect when the window is next begun, which is why frames follow
    // before anything is read.
    ImGui::SetScrollY(rows, 5000 * view::ROW_HEIGHT);
    frame(*before, m1.get(), ImVec2(-1, -1), false, false);
    frame(*before, m1.get(), ImVec2(-1, -1), false, false);

    // The first commit on screen, and a commit further down as the selection.
    auto commits_on_screen = [&] {
        std::vector<std::pair<std::string, float>> out;
        for (const auto& [text, at] : texts) {
            if (text.starts_with("commit ")) out.emplace_back(text, at.y);
        }
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        return out;
    };
    const auto seen = commits_on_screen();
    ASSERT_GT(seen.size(), 10u);
    const auto [first, first_y] = seen.front();
    // The working tree is row 0, "gone" row 1 and commit 19,999 row 2, so row 5,000 is commit
    // 20,001 - 5,000 = 15,001.
    EXPECT_EQ(first, "commit " + std::to_string(count - 5000 + 1));  // row 5,000 holds this one (after "gone")
    const auto [chosen, chosen_y] = seen[5];
    const auto id_of = [](const Snapshot& s, std::string_view subject) {
        for (const Commit& c : s.commits) {
            if (c.subject == subject) return std::string(c.hash);
        }
        return std::string();
    };
    const std::string selection = id_of(*before, chosen);
    // The one selected row's fill spans the selected commit's text. The first lane has the fill's
    // colour too: only the fill reaches the date column.
    const float date_x = where("日期")->x;
    // Finds the top and bottom of the fill among the drawn vertices and checks that `y` lies
    // between them. The height limit rejects two selected rows. With no such vertex, `lo` stays
    // far above `hi` and the result is false.
    auto selected_row_at = [&](float y) {
        float lo = 1e9f, hi = -1e9f;
        for (const ImDrawVert& v : rows->DrawList->VtxBuffer) {
            if (v.col == IM_COL32(43, 119, 203, 255) && v.pos.x > date_x) {
                lo = std::min(lo, v.pos.y);
                hi = std::max(hi, v.pos.y);
            }
        }
        return lo <= y && y <= hi && hi - lo <= view::ROW_HEIGHT + 1;
    };
    // The selection is kept as an id from here on: the commits added below shift the indices, and
    // the same index would then name another commit.
    frame_with(*before, m1.get(), ImVec2(-1, -1), false, false, selection);
    EXPECT_TRUE(selected_row_at(chosen_y));

    // Three rows come in at the top and one goes, so the rows on screen move down by two in the
    // list. To keep the same commit at the same height, the table has to scroll by two rows
    // itself.
    for (int i = 0; i < 3; ++i) repo.commit_empty("new " + std::to_string(i));
    repo.git({"branch", "-D", "gone"});
    const auto after = read(repo);
    const auto m2 = history_model::build(after, {after->commits, BranchScope::all(), true, ""}, m1);
    ASSERT_EQ(m2->rows().size(), count + 3u);

    struct Step {
        const char* name;
        const history_model::Model* model;
    } steps[] = {
        {"the new snapshot, its model still building", m1.get()},
        {"the new model", m2.get()},
        {"a frame later", m2.get()},
    };
    for (const Step& s : steps) {
        // The first step draws the new snapshot with the old model, whose indices belong to the
        // old commit list. The top row, its height and the selected row must hold in each step, so
        // the view does not jump for even one frame.
        SCOPED_TRACE(s.name);
        frame_with(*after, s.model, ImVec2(-1, -1), false, false, selection);
        const auto now = commits_on_screen();
        ASSERT_GT(now.size(), 10u);
        EXPECT_EQ(now.front().first, first);
        EXPECT_FLOAT_EQ(now.front().second, first_y);
        EXPECT_TRUE(selected_row_at(chosen_y));
    }
}

TEST_F(Table, AThousandsOfLanesWideGraphLeavesTheTextInViewAndWidensToEveryLane) {
    std::vector<Fake> commits;
    std::map<std::string, std::string> heads{{"main", hex_id(0)}};
    const std::size_t line = 1200, sides = 500;
    for (std::size_t b = 0; b < sides; ++b) {
        commits.push_back({hex_id(100000 + b), hex_id(line - 1 - 2 * b), "A <a@x>", "side " + std::to_string(b)});
        heads["pr/" + std::to_string(b)] = hex_id(100000 + b);
    }
    for (std::size_t i = 0; i < line; ++i) commits.push_back({hex_id(i), i + 1 < line ? hex_id(i + 1) : "", "A <a@x>", "c"});
    auto snap = fake_snapshot(commits, heads);
    auto m = model_of(snap, BranchScope::all(), true, "");
    const float every_lane = view::graph_column_width(m->lanes().width());
    observe();
    frame(*snap, m.get(), ImVec2(-1, -1), false, false);
    frame(*snap, m.get(), ImVec2(-1, -1), false, false);
    const float table_left = where("图谱")->x - 6;
    const float table_width = 1200 - 2 * ImGui::GetStyle().WindowPadding.x;
    const float message_left = where("提交说明 / 分支")->x - 6;
    // The graph takes at most 40 % of the table at first, although its 500 side lanes would need
    // far more. The subject and short id of the newest commit show that the columns behind it are
    // on screen without scrolling.
    EXPECT_LT(message_left - table_left, 0.40f * table_width);
    EXPECT_TRUE(shown("side 0"));
    EXPECT_TRUE(shown(short_id(hex_id(100000))));

    // Drag the graph's divider right, again and again, scrolling it back into view between drags.
    const float y = where("图谱")->y + 4;
    // A drag can move the divider by 900 pixels at most, so reaching the full width takes several.
    // The loop ends once the stored width covers all lanes; the limit of 100 turns a divider that
    // is stuck into a failed check instead of an endless loop.
    for (int drag = 0; drag < 100; ++drag) {
        const auto stored = view::read_columns().widths;
        if (stored && (*stored)[0] >= every_lane) break;
        // Puts the divider about 100 pixels from the left edge, leaving room to drag it right.
        // Nothing is stored before the first drag, and the table then starts unscrolled.
        ImGui::SetScrollX(table_area("history-table-x"), stored ? (*stored)[0] - 100 : 0);
        frame(*snap, m.get(), ImVec2(-1, -1), false, false);
        const float divider = where("提交说明 / 分支")->x - 6;
        frame(*snap, m.get(), ImVec2(divider, y), false, false);
        frame(*snap, m.get(), ImVec2(divider, y), true, false);
        frame(*snap, m.get(), ImVec2(divider + 900, y), true, false);
        frame(*snap, m.get(), ImVec2(divider + 900, y), false, false);
        // Apart, as a hand is: two presses in quick succession would be a double click back to
        // the defaults.
        for (int rest = 0; rest < 24; ++rest) frame(*snap, m.get(), ImVec2(-1, -1), false, false);
    }
    const auto stored = view::read_columns().widths;
    ASSERT_TRUE(stored);
    // The last drag aims past the end and must stop exactly at the width of all lanes. The message
    // was reduced to its minimum of 150 before the table began to grow, and it stays there.
    EXPECT_FLOAT_EQ((*stored)[0], every_lane);
    EXPECT_FLOAT_EQ((*stored)[1], 150);
}

TEST(CommitDetail, Texts) {
    const std::string p1(40, '1'), p2(40, '2');
    auto snap = fake_snapshot({{hex_id(9), p1 + " " + p2, "A <a@x>", "merge"}, {hex_id(8), "", "A <a@x>", "root"}}, {});
    EXPECT_EQ(view::detail_lines(snap->commits[0])[3], "父提交：" + p1 + ", " + p2);
    EXPECT_EQ(view::detail_lines(snap->commits[1])[3], "父提交：无（根提交）");
    EXPECT_EQ(view::detail_lines(snap->commits[1])[0], "提交：" + hex_id(8));

    using native_history::CommitFile;
    // A CommitFile is given as path, status, old path, added lines, removed lines and whether it
    // is binary. The status is git's, so a rename arrives as "R100" with its similarity score, and
    // the icon must follow from the letter. Missing counts read as zero, except for a binary file,
    // which shows a word in place of numbers.
    struct Case {
        const char* name;
        CommitFile file;
        FileIconKind icon;
        const char* counts;
        const char* tooltip_end;
    } cases[] = {
        {"binary", {"a.png", "M", std::nullopt, std::nullopt, std::nullopt, true}, FileIconKind::Modified, "二进制", "二进制"},
        {"no counts add nothing", {"a.txt", "A", std::nullopt, std::nullopt, std::nullopt, false}, FileIconKind::Added,
         "+0  -0", "+0  -0"},
        {"rename", {"new.txt", "R100", "old.txt", 0u, 0u, false}, FileIconKind::Renamed, "+0  -0", "\n原路径：old.txt"},
        {"deleted", {"d.txt", "D", std::nullopt, 0u, 7u, false}, FileIconKind::Deleted, "+0  -7", "-7"},
    };
    std::vector<CommitFile> files;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(view::file_icon(c.file.status), c.icon);
        EXPECT_EQ(view::file_counts(c.file), c.counts);
        EXPECT_TRUE(view::file_tooltip(c.file).ends_with(c.tooltip_end)) << view::file_tooltip(c.file);
        files.push_back(c.file);
    }
    EXPECT_TRUE(view::file_tooltip(cases[2].file).starts_with("重命名"));
    files.push_back({"b.txt", "M", std::nullopt, 5u, 2u, false});
    // The four files above and this one make five. Missing counts add nothing, so the added lines
    // are the 5 from here and the removed ones are 7 + 2 = 9.
    EXPECT_EQ(view::detail_summary(view::detail_sums(files)), "5 个文件    +5  -9");
    EXPECT_EQ(view::detail_summary(view::detail_sums({})), "0 个文件    +0  -0");
}

}  // namespace
}  // namespace velto::test

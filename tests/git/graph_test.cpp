/*
 * Checks how commits are laid out in the lanes of a history graph, and how branch tips are listed.
 * Small histories are compared with rows written out by hand; larger ones with a plain reference
 * that keeps whole lists of lanes and so needs none of the compact storage being tested. In both
 * cases graph_rows builds the stored form, a GraphWindow loads a range of it, and rows are then
 * read from the window by their number in the full list. A load may continue from the window's
 * previous range, so the tests reuse one window on purpose.
 */
#include "git/graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "git/snapshot.h"

namespace velto {
namespace {

using Ids = std::vector<std::string>;

// One expected row: the open lanes from left to right before and after the commit, each named by
// the id it waits for. The lane is an index into before, while parent_lanes are indexes into
// after. For a merge m of a and b these are {"m"}, lane 0, parents {0, 1} and {"a", "b"}.
struct Row {
    Ids before;
    std::vector<std::size_t> parent_lanes;
    Ids after;
    std::size_t lane;
};

// The commit's lane closes and parents not yet open take its place. In "merge pushes later lanes
// to the right", m leaves lane 0 of {m, z}, a and b go in there, and z moves from 1 to 2. In
// "branches meet at a common parent", y leaves lane 1 of {base, y} and adds nothing, as base is
// already open at 0.
TEST(GraphLanes, SmallHistories) {
    struct Case {
        const char* name;
        // Parents are separated by a space; an empty string makes a root.
        std::vector<std::pair<const char*, const char*>> commits;  // id, parents
        std::vector<Row> rows;
    } cases[] = {
        {"empty list", {}, {}},
        {"linear",
         {{"c3", "c2"}, {"c2", "c1"}, {"c1", ""}},
         {{{"c3"}, {0}, {"c2"}, 0}, {{"c2"}, {0}, {"c1"}, 0}, {{"c1"}, {}, {}, 0}}},
        {"merge opens a lane right of the first parent",
         {{"m", "a b"}, {"a", "r"}, {"b", "r"}, {"r", ""}},
         {{{"m"}, {0, 1}, {"a", "b"}, 0},
          {{"a", "b"}, {0}, {"r", "b"}, 0},
          {{"r", "b"}, {0}, {"r"}, 1},
          {{"r"}, {}, {}, 0}}},
        {"merge pushes later lanes to the right",
         {{"t", "m z"}, {"m", "a b"}, {"z", ""}, {"a", ""}, {"b", ""}},
         {{{"t"}, {0, 1}, {"m", "z"}, 0},
          {{"m", "z"}, {0, 1}, {"a", "b", "z"}, 0},
          {{"a", "b", "z"}, {}, {"a", "b"}, 2},
          {{"a", "b"}, {}, {"b"}, 0},
          {{"b"}, {}, {}, 0}}},
        {"octopus",
         {{"o", "a b c"}, {"a", ""}, {"b", ""}, {"c", ""}},
         {{{"o"}, {0, 1, 2}, {"a", "b", "c"}, 0},
          {{"a", "b", "c"}, {}, {"b", "c"}, 0},
          {{"b", "c"}, {}, {"c"}, 0},
          {{"c"}, {}, {}, 0}}},
        {"two roots", {{"a", ""}, {"b", ""}}, {{{"a"}, {}, {}, 0}, {{"b"}, {}, {}, 0}}},
        {"branches meet at a common parent",
         {{"x", "base"}, {"y", "base"}, {"base", ""}},
         {{{"x"}, {0}, {"base"}, 0}, {{"base", "y"}, {0}, {"base"}, 1}, {{"base"}, {}, {}, 0}}},
        {"a later tip starts a lane at the right end",
         {{"x", "x0"}, {"y", "y0"}, {"x0", ""}, {"y0", ""}},
         {{{"x"}, {0}, {"x0"}, 0},
          {{"x0", "y"}, {1}, {"x0", "y0"}, 1},
          {{"x0", "y0"}, {}, {"y0"}, 0},
          {{"y0"}, {}, {}, 0}}},
        {"a parent outside the list stays open", {{"a", "gone"}, {"b", ""}},
         {{{"a"}, {0}, {"gone"}, 0}, {{"gone", "b"}, {}, {"gone"}, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Commit> commits;
        for (const auto& [id, parents] : c.commits) commits.push_back({id, ParentIds(parents), "", "", ""});
        GraphRows rows = graph_rows(commits);
        // A different count must stop the test here, because the loop below indexes the expected
        // rows by the same number.
        ASSERT_EQ(rows.size(), c.rows.size());
        GraphWindow window;
        window.load(rows, 0, rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(i);
            GraphRow row = window[i];
            EXPECT_EQ(row.before.to_vector(), c.rows[i].before);
            EXPECT_EQ(std::vector<std::size_t>(row.parent_lanes.begin(), row.parent_lanes.end()), c.rows[i].parent_lanes);
            EXPECT_EQ(row.after.to_vector(), c.rows[i].after);
            EXPECT_EQ(row.lane, c.rows[i].lane);
        }
    }
}

// Text alone can't show that a lane runs on from one row to the next, so the integer ids are
// compared as well. Here b waits in lane 1 through row 1, and r, opened by a in lane 0, is still
// there when its own row 3 begins.
TEST(GraphLanes, ContinuingLaneKeepsItsIntegerId) {
    std::vector<Commit> commits = {{"m", ParentIds("a b"), "", "", ""}, {"a", ParentIds("r"), "", "", ""},
                                   {"b", ParentIds("r"), "", "", ""}, {"r", ParentIds(""), "", "", ""}};
    GraphRows all = graph_rows(commits);
    GraphWindow rows;
    rows.load(all, 0, all.size());
    // Row 1 begins with the lanes row 0 ended with, by identity and not only by text.
    EXPECT_EQ(rows[0].after.id(1), rows[1].before.id(1));
    EXPECT_EQ(rows[1].before[1], "b");
    // b's lane closes into r's lane: r keeps one id from row 1 to its own row.
    EXPECT_EQ(rows[1].after.id(0), rows[3].before.id(0));
}

// The layout rule stated directly over whole lane lists: what the stored changes and checkpoints
// must give back. Keeps the rows `keep` asks for.
struct Reference {
    // Keyed by row number, since only the rows asked for are present.
    std::map<std::size_t, Row> rows;
    // The largest number of lanes open at once, counted before and after every commit, including
    // rows that aren't kept.
    std::size_t width = 0;
    // The sum of the lanes before each row, which is what storing whole rows would have to hold.
    std::uint64_t cells = 0;
};
Reference reference_layout(const std::vector<Commit>& commits, const std::function<bool(std::size_t)>& keep) {
    Reference out;
    Ids open;
    // Gives the list's size when the id isn't open; the callers use that as "absent".
    auto find = [&](const Ids& lanes, std::string_view id) {
        return static_cast<std::size_t>(std::find(lanes.begin(), lanes.end(), id) - lanes.begin());
    };
    for (std::size_t i = 0; i < commits.size(); ++i) {
        const Commit& c = commits[i];
        std::size_t lane = find(open, c.hash);
        // No earlier commit named this one as a parent, so it is a tip and starts a lane at the
        // right end.
        if (lane == open.size()) open.emplace_back(c.hash);
        out.width = std::max(out.width, open.size());
        out.cells += open.size();
        // Copied before the lanes change below, and only for kept rows, as the list can be a
        // thousand ids long.
        Row row{keep(i) ? open : Ids{}, {}, {}, lane};
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(lane));
        // New parents go in side by side from the closed lane on. A parent that is already open
        // stays where it is and doesn't advance the position, so a parent named twice gets one
        // lane.
        std::size_t at = lane;
        for (std::string_view p : c.parents) {
            if (find(open, p) == open.size()) open.insert(open.begin() + static_cast<std::ptrdiff_t>(at++), std::string(p));
        }
        out.width = std::max(out.width, open.size());
        if (!keep(i)) continue;
        // Looked up only after all insertions, because a new parent pushes the open lanes to its
        // right, which may include another parent of the same commit.
        for (std::string_view p : c.parents) row.parent_lanes.push_back(find(open, p));
        row.after = open;
        out.rows.emplace(i, std::move(row));
    }
    return out;
}

// A random history in log order: every commit's parents come later in the list, some parents are
// missing from it, some commits have no parent.
std::vector<Commit> random_history(std::mt19937& rng, std::size_t count, std::vector<std::string>& ids,
                                   std::vector<std::string>& parents) {
    // The strings live in the caller's vectors, so they outlast this function together with the
    // commits made from them.
    ids.clear();
    parents.assign(count, "");
    for (std::size_t i = 0; i < count; ++i) ids.push_back("id" + std::to_string(i));
    for (std::size_t i = 0; i < count; ++i) {
        const int n = std::uniform_int_distribution<int>(0, 9)(rng);
        // Of ten equally likely draws, one gives a root, six a single parent, two a merge and one
        // an octopus of three.
        const int kinds = n == 0 ? 0 : n < 7 ? 1 : n < 9 ? 2 : 3;
        for (int k = 0; k < kinds; ++k) {
            // Parents are drawn from at most the next 30 commits. The last commit has none after
            // it, so its parents are outside ones; testing for zero first also keeps the upper
            // bound, the count less one, from wrapping around.
            const std::size_t left = count - i - 1;
            std::string p = left == 0 || std::uniform_int_distribution<int>(0, 12)(rng) == 0
                                ? "outside" + std::to_string(i) + "-" + std::to_string(k)
                                : ids[i + 1 + std::uniform_int_distribution<std::size_t>(0, std::min<std::size_t>(left, 30) - 1)(rng)];
            parents[i] += (k ? " " : "") + p;
        }
    }
    std::vector<Commit> commits;
    for (std::size_t i = 0; i < count; ++i) commits.push_back({ids[i], ParentIds(parents[i]), "", "", ""});
    return commits;
}

void expect_same_row(const GraphRow& row, const Row& want) {
    EXPECT_EQ(row.before.to_vector(), want.before);
    EXPECT_EQ(std::vector<std::size_t>(row.parent_lanes.begin(), row.parent_lanes.end()), want.parent_lanes);
    EXPECT_EQ(row.after.to_vector(), want.after);
    EXPECT_EQ(row.lane, want.lane);
}

// A window must give the same rows however it was reached. The fixed seed makes a failure
// repeatable, and the option grows from 1 to 16 over the six rounds.
TEST(GraphLanes, AnyWindowRebuildsTheRowsOfTheWholeListRule) {
    std::mt19937 rng(7);
    std::vector<std::string> ids, parents;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const std::vector<Commit> commits = random_history(rng, 400, ids, parents);
        const Reference want = reference_layout(commits, [](std::size_t) { return true; });
        // Checkpoints close together, so windows start from many of them.
        const GraphRows rows = graph_rows(commits, GraphOptions{static_cast<std::size_t>(1 + round * 3)});
        EXPECT_EQ(rows.width(), want.width);

        GraphWindow window;
        for (int k = 0; k < 40; ++k) {
            // Forward steps (continued from the last window) and jumps (from a checkpoint).
            std::size_t first = k % 3 == 0 ? std::uniform_int_distribution<std::size_t>(0, 399)(rng)
                                           : std::min<std::size_t>(window.last() + k % 5, 399);
            // Windows hold 1 to 23 rows and end at the list's end at the latest.
            std::size_t last = std::min<std::size_t>(first + 1 + k % 23, 400);
            window.load(rows, first, last);
            for (std::size_t r = first; r < last; ++r) {
                SCOPED_TRACE(r);
                expect_same_row(window[r], want.rows.at(r));
                const GraphRow row = window[r];
                // Every lane but the commit's own lives on. continued maps its index before the
                // row to the one after it, and the integer id must be the same at both ends.
                for (std::size_t b = 0; b < row.before.size(); ++b) {
                    if (b == row.lane) continue;
                    EXPECT_EQ(row.after.id(row.continued(b)), row.before.id(b));
                }
            }
        }
    }
}

// 20,000 commits in a line and 1,000 one-commit branches dated newest, each forking from an evenly
// spaced commit of the line, as fetched pull-request heads are.
struct ManyRefs {
    std::vector<std::string> ids, parents;
    std::vector<Commit> commits;
};
// Forks are spread evenly: with 20,000 and 1,000, pull-0 forks from line-19980 and pull-999 from
// line-20. All strings are in place before the first commit is made from them.
ManyRefs many_refs(std::size_t line, std::size_t branches) {
    ManyRefs m;
    m.ids.reserve(line + branches);
    m.parents.reserve(line + branches);
    for (std::size_t b = 0; b < branches; ++b) {
        m.ids.push_back("pull-" + std::to_string(b));
        m.parents.push_back("line-" + std::to_string(line - 1 - (b + 1) * (line - 1) / (branches + 1)));
    }
    // Runs from the newest commit down to line-0, which has no parent; the test before the
    // decrement keeps the unsigned index from wrapping.
    for (std::size_t i = line; i-- > 0;) {
        m.ids.push_back("line-" + std::to_string(i));
        m.parents.push_back(i ? "line-" + std::to_string(i - 1) : "");
    }
    for (std::size_t i = 0; i < m.ids.size(); ++i) m.commits.push_back({m.ids[i], ParentIds(m.parents[i]), "", "", ""});
    return m;
}

TEST(GraphLanes, ManyLongLanesCostTheirChangesNotRowsTimesWidth) {
    const ManyRefs m = many_refs(20000, 1000);
    // Starts at the first tips, among them, around row 1000 where the line begins, within the
    // line, and at the last ten of the 21,000 rows. The window at 1000 overlaps the one at 999, so
    // a load that steps back is covered too.
    const std::vector<std::size_t> firsts = {0, 500, 999, 1000, 7000, 20990};
    const Reference want = reference_layout(m.commits, [&](std::size_t r) {
        return std::any_of(firsts.begin(), firsts.end(), [&](std::size_t f) { return r >= f && r < f + 10; });
    });
    const GraphRows rows = graph_rows(m.commits);
    EXPECT_EQ(rows.width(), want.width);
    // Each of the 1,000 branches keeps a lane open for its own fork point, and the line's newest
    // commit adds one more.
    EXPECT_EQ(want.width, 1001u);
    // Shows that the history is wide enough for the size check to mean something: at 4 bytes a
    // cell this is over 40 MB, against a limit of 1,344,000 bytes for 21,000 commits.
    EXPECT_GT(want.cells, 10'000'000u);
    // Whole rows would take 4 bytes a cell; the changes and checkpoints take a few dozen bytes a row.
    EXPECT_LT(rows.bytes(), 64 * m.commits.size());

    GraphWindow window;
    for (std::size_t first : firsts) {
        window.load(rows, first, first + 10);
        for (std::size_t r = first; r < std::min<std::size_t>(first + 10, rows.size()); ++r) {
            SCOPED_TRACE(r);
            expect_same_row(window[r], want.rows.at(r));
        }
    }
}

// Byte order puts capitals first, so Zed leads, and origin/main comes before the longer
// origin/main2. A local branch named origin/main and the remote one of that name are both listed,
// not merged.
TEST(BranchTips, LocalAndRemoteTipsInByteOrder) {
    Snapshot snap;
    snap.local_heads = {{"main", "1"}, {"b", "2"}, {"Zed", "3"}, {"origin/main", "4"}};
    snap.remote_branches = {{"origin/main", {"4"}}, {"origin/a", {"5"}}, {"origin/main2", {"1"}}};
    auto tips = branch_tips(snap);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Zed", "3"}, {"b", "2"}, {"main", "1"}, {"origin/a", "5"}, {"origin/main", "4"}, {"origin/main", "4"}, {"origin/main2", "1"}};
    EXPECT_EQ(tips, expected);
}

}  // namespace
}  // namespace velto

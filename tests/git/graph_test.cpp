#include "git/graph.h"

#include <gtest/gtest.h>

#include "git/snapshot.h"

namespace velto {
namespace {

using Ids = std::vector<std::string>;

struct Row {
    Ids before;
    std::vector<std::size_t> parent_lanes;
    Ids after;
    std::size_t lane;
};

TEST(GraphLanes, SmallHistories) {
    struct Case {
        const char* name;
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
        ASSERT_EQ(rows.size(), c.rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(i);
            GraphRow row = rows[i];
            EXPECT_EQ(row.before.to_vector(), c.rows[i].before);
            EXPECT_EQ(std::vector<std::size_t>(row.parent_lanes.begin(), row.parent_lanes.end()), c.rows[i].parent_lanes);
            EXPECT_EQ(row.after.to_vector(), c.rows[i].after);
            EXPECT_EQ(row.lane, c.rows[i].lane);
        }
    }
}

TEST(GraphLanes, ContinuingLaneKeepsItsIntegerId) {
    std::vector<Commit> commits = {{"m", ParentIds("a b"), "", "", ""}, {"a", ParentIds("r"), "", "", ""},
                                   {"b", ParentIds("r"), "", "", ""}, {"r", ParentIds(""), "", "", ""}};
    GraphRows rows = graph_rows(commits);
    // Row 1 begins with the lanes row 0 ended with, by identity and not only by text.
    EXPECT_EQ(rows[0].after.id(1), rows[1].before.id(1));
    EXPECT_EQ(rows.lane_commit(rows[1].before.id(1)), "b");
    // b's lane closes into r's lane: r keeps one id from row 1 to its own row.
    EXPECT_EQ(rows[1].after.id(0), rows[3].before.id(0));
}

TEST(BranchTips, LocalAndRemoteTipsInByteOrder) {
    Snapshot snap;
    snap.local_heads = {{"main", "1"}, {"b", "2"}, {"Zed", "3"}, {"origin/main", "4"}};
    snap.remote_branches = {{"origin/main", {"4"}}, {"origin/a", {"5"}}, {"origin/main2", {"1"}}};
    auto tips = branch_tips(snap);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Zed", "3"}, {"b", "2"}, {"main", "1"}, {"origin/a", "5"}, {"origin/main", "4"}, {"origin/main", "4"}, {"origin/main2", "1"}};
    EXPECT_EQ(tips, expected);
}

TEST(BranchTips, CommitIndexFindsEveryCommit) {
    Snapshot snap;
    snap.commits = CommitList::parse("a\x1f" "b\x1fx\x1f" "d\x1fs\x1e\nb\x1f\x1fx\x1f" "d\x1fs\x1e");
    auto index = reachable_commits(snap);
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index.at("b")->subject, "s");
    EXPECT_EQ(index.at("a"), &snap.commits[0]);
}

}  // namespace
}  // namespace velto

// The revision is all a reader compares: every way of changing a list must give it a revision no
// list with other entries has shown, and a copy may share it only while nothing changes.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "util/revisioned_list.h"

namespace velto {
namespace {

using List = RevisionedList<std::string>;

TEST(RevisionedList, EveryChangeDrawsARevisionNotSeenBefore) {
    struct Case {
        const char* name;
        std::function<void(List&)> change;
    };
    const Case cases[] = {
        {"push_back", [](List& l) { l.push_back("c"); }},
        {"erase", [](List& l) { l.erase(l.begin()); }},
        {"insert", [](List& l) { l.insert(l.begin(), "z"); }},
        {"clear", [](List& l) { l.clear(); }},
        {"edit in place", [](List& l) { l.edit()[0] = "x"; }},
        {"assigned a vector", [](List& l) { l = std::vector<std::string>{"a", "b"}; }},
        {"moved into", [](List& l) { l = List(std::vector<std::string>{"q"}); }},
    };
    std::set<std::uint64_t> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        List list(std::vector<std::string>{"a", "b"});
        const List copy = list;
        EXPECT_EQ(copy.revision(), list.revision());
        EXPECT_TRUE(seen.insert(list.revision()).second);
        c.change(list);
        EXPECT_NE(list.revision(), copy.revision());
        EXPECT_TRUE(seen.insert(list.revision()).second);
        EXPECT_EQ(copy, (std::vector<std::string>{"a", "b"}));
    }
}

TEST(RevisionedList, AMovedFromListIsEmptyWithARevisionOfItsOwn) {
    List source(std::vector<std::string>{"a"});
    const std::uint64_t before = source.revision();
    List target(std::move(source));
    EXPECT_EQ(target.revision(), before);
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): the state after a move is the point
    EXPECT_NE(source.revision(), before);
}

}  // namespace
}  // namespace velto

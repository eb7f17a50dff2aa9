/*
 * Pins down which hunk header lines are read as numbers and which are refused as a whole.
 * hunk_header takes the full line and answers old start, old count, new start and new count; range
 * reads one side of it, given the sign that side must carry. A refusal is an empty optional, so no
 * half-read header comes back.
 */
#include "worktree/diff_view_hunks.h"

#include <gtest/gtest.h>

namespace velto::native_diff_view {
namespace {

// After the side's own sign one further plus is taken, so -+5 reads as 5, but --1 and +++1 are
// refused. The closing marks must be a word of their own, which @@func isn't. 18446744073709551616
// is 2^64, one past the largest 64-bit value, and is refused, not wrapped.
TEST(HunkHeader, ParsesGitHeadersAndRejectsEverythingElse) {
    struct Case {
        const char* name;
        const char* line;
        std::optional<HunkHeader> expected;
    } cases[] = {
        {"counts omitted mean one line", "@@ -1 +1 @@", HunkHeader{1, 1, 1, 1}},
        {"empty old side of a new file", "@@ -0,0 +1,3 @@", HunkHeader{0, 0, 1, 3}},
        {"function context after the closing marks", "@@ -12,7 +12,8 @@ int main()", HunkHeader{12, 7, 12, 8}},
        {"plus sign before the numbers", "@@ -+5,+2 ++7,+1 @@", HunkHeader{5, 2, 7, 1}},
        {"runs of white space and a tab", "@@  -1,2   +3,4\t@@", HunkHeader{1, 2, 3, 4}},
        {"carriage return left from a CRLF line", "@@ -1 +1 @@\r", HunkHeader{1, 1, 1, 1}},
        {"ideographic space separates words too", "@@ -1\u3000+2 @@", HunkHeader{1, 1, 2, 1}},
        {"closing marks glued to context", "@@ -1,2 +1,2 @@func", std::nullopt},
        {"just the marks", "@@", std::nullopt},
        {"marks and a space", "@@ ", std::nullopt},
        {"letters in place of numbers", "@@ -a,b +c,d @@", std::nullopt},
        {"empty count after the comma", "@@ -1, +1 @@", std::nullopt},
        {"empty start before the comma", "@@ -,3 +1 @@", std::nullopt},
        {"sign without a number", "@@ - +1 @@", std::nullopt},
        {"doubled sign", "@@ --1 +1 @@", std::nullopt},
        {"two plus signs before a number", "@@ -1 +++1 @@", std::nullopt},
        {"start too large for the type", "@@ -18446744073709551616 +1 @@", std::nullopt},
        {"count too large for the type", "@@ -1,99999999999999999999999 +1 @@", std::nullopt},
        {"combined diff of a merge", "@@@ -1,2 -1,2 +1,3 @@@", std::nullopt},
        {"sides swapped", "@@ +1 -1 @@", std::nullopt},
        {"no closing marks", "@@ -1 +1", std::nullopt},
        {"leading space", " @@ -1 +1 @@", std::nullopt},
        {"two commas", "@@ -1,2,3 +1 @@", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hunk_header(c.line), c.expected);
    }
}

// The parentheses around HunkRange{3, 4} are needed: the macro would otherwise split its arguments
// at the comma inside the braces.
TEST(HunkRange, NeedsItsSignAndDefaultsTheCountToOne) {
    EXPECT_EQ(range("-3,4", '-'), (HunkRange{3, 4}));
    EXPECT_EQ(range("+9", '+'), (HunkRange{9, 1}));
    EXPECT_EQ(range("+0,0", '+'), (HunkRange{0, 0}));
    EXPECT_EQ(range("+3", '-'), std::nullopt);
    EXPECT_EQ(range("3", '-'), std::nullopt);
    EXPECT_EQ(range("", '-'), std::nullopt);
}

}  // namespace
}  // namespace velto::native_diff_view

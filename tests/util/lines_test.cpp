/*
 * Runs for_each_line over whole texts and compares the lines its callback receives, in order and
 * without their line ends, with the expected list.
 */
#include "util/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto {
namespace {

TEST(ForEachLine, SplitsAtLineFeedsAndDropsOnlyTheCarriageReturnBeforeOne) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> lines;
    };
    // The NUL case passes its lengths because a plain literal would end at the first NUL: 8 bytes
    // go in, and 7 come out once the line feed is gone.
    const Case cases[] = {
        {"empty text", "", {}},
        {"one line without end", "a", {"a"}},
        {"final line feed starts no further line", "a\nb\n", {"a", "b"}},
        {"last line without line feed counts", "a\nb", {"a", "b"}},
        {"only a line feed", "\n", {""}},
        {"empty lines in between are passed", "a\n\n\nb\n", {"a", "", "", "b"}},
        {"CRLF ends", "a\r\nb\r\n", {"a", "b"}},
        {"CRLF alone", "\r\n", {""}},
        {"only one carriage return goes", "a\r\r\n", {"a\r"}},
        {"carriage return inside a line stays", "a\rb\n", {"a\rb"}},
        {"last line's carriage return without line feed stays", "a\nb\r", {"a", "b\r"}},
        {"NUL separated fields stay whole", std::string("r\0id\0up\n", 8), {std::string("r\0id\0up", 7)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        // Copies the view into a string, so the comparison doesn't depend on how long the view
        // stays valid.
        for_each_line(c.text, [&](std::string_view line) { got.emplace_back(line); });
        EXPECT_EQ(got, c.lines);
    }
}

}  // namespace
}  // namespace velto

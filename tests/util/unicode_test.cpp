/*
 * Checks the Unicode text helpers against tables of UTF-8 strings: lossy decoding, trimming,
 * lower-casing and the search for control characters. The inputs sit at the borders of the Unicode
 * rules, where byte-wise or ASCII-only code would give another answer.
 */
#include "util/unicode.h"

#include <gtest/gtest.h>

namespace velto::unicode {
namespace {

// E4 B8 is a valid start of a three-byte sequence, so both bytes share one U+FFFD. After ED a
// second byte of A0 is out of range, so ED, A0 and 80 get one each; C0 can't start a sequence at
// all.
TEST(Unicode, LossyDecodingReplacesEachMaximalInvalidSubpart) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    } cases[] = {
        {"valid text unchanged", "abc 中文 ✓", "abc 中文 ✓"},
        {"lone continuation byte", "a\x80z", "a\uFFFDz"},
        {"truncated three-byte sequence is one replacement", "a\xE4\xB8z", "a\uFFFDz"},
        {"overlong encoding byte by byte", "\xC0\xAF", "\uFFFD\uFFFD"},
        {"surrogate code point", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"truncated at the end", "ok\xF0\x9F\x98", "ok\uFFFD"},
        {"a real U+FFFD stays one", "\uFFFD", "\uFFFD"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(from_utf8_lossy(c.input), c.expected);
        EXPECT_TRUE(is_valid_utf8(from_utf8_lossy(c.input)));
    }
}

// U+200B is a format character without the White_Space property, so it stays at both ends.
TEST(Unicode, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    } cases[] = {
        {"ascii blanks and line ends", " \t\r\n x y \n", "x y"},
        {"ideographic space", "\u3000名字\u3000", "名字"},
        {"no-break and narrow no-break space", "\u00A0a\u202F", "a"},
        {"zero width space is not white space", "\u200Ba\u200B", "\u200Ba\u200B"},
        {"all white space", " \u2003 ", ""},
        {"invalid bytes are kept", " \xFF ", "\xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim(c.input), c.expected);
    }
    EXPECT_EQ(trim_start("  a "), "a ");
    EXPECT_EQ(trim_end("  a "), "  a");
}

// No fixed offset works: À to à adds 32, Ā to ā adds 1, and İ grows from two bytes to three, so
// the result can't be written over the input in place.
TEST(Unicode, LowerCasingIsFullUnicode) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    } cases[] = {
        {"ascii", "README.Md", "readme.md"},
        {"latin-1", "ÀÉÎÕÜ", "àéîõü"},
        {"greek and cyrillic", "ΑΒΓ ДЖЯ", "αβγ джя"},
        {"dotted capital I becomes two code points", "İ", "i\u0307"},
        {"fullwidth letters", "ＡＢＣ", "ａｂｃ"},
        {"chinese unchanged", "提交记录", "提交记录"},
        {"alternating case block (Latin Extended-A)", "ĀĂĄ", "āăą"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_lower(c.input), c.expected);
    }
    EXPECT_EQ(ascii_lower("ÀBC"), "Àbc");
}

// U+0085 is a control character although UTF-8 gives it two bytes. U+200B (Cf) and U+2028 (Zl) are
// invisible but belong to other categories.
TEST(Unicode, ControlCharactersAreCategoryCc) {
    EXPECT_TRUE(has_control("a\tb"));
    EXPECT_TRUE(has_control("a\x7F"));
    EXPECT_TRUE(has_control("a\u0085"));
    EXPECT_FALSE(has_control("名字 \u200B\u2028"));
}

}  // namespace
}  // namespace velto::unicode

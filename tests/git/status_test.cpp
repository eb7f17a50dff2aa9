/*
 * Feeds parse_status text in the NUL-terminated form of git's porcelain v2 status and checks the
 * headers, file entries and paths that come back. The tests join hand-written pieces through one
 * helper, parse the joined text and compare the result. Names are compared as raw bytes; the
 * decoded form is checked separately through display().
 */
#include "git/status.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace velto {
namespace {

// Ends each piece with a NUL, the last one too, so an empty piece becomes a lone NUL and a
// rename's source path is simply the next piece.
std::string z(std::initializer_list<std::string> pieces) {
    std::string out;
    for (const auto& p : pieces) {
        out += p;
        out += '\0';
    }
    return out;
}

// The prefixes end in a space, so a path can be appended directly, even one that starts with a
// space. Counting the leading type character, eight fields come before the path here, nine in the
// rename and ten in the unmerged entry.
const std::string kOrdinary = "1 .M N... 100644 100644 100644 1111111 2222222 ";
const std::string kRename = "2 R. N... 100644 100644 100644 1111111 2222222 R100 ";
const std::string kUnmerged = "u UU N... 100644 100644 100644 100644 1111111 2222222 3333333 ";

TEST(StatusParser, HeadersGiveBranchUpstreamAndCounts) {
    struct Case {
        const char* name;
        std::string text;
        std::string branch;
        std::optional<std::string> upstream;
        // Both are magnitudes: the minus sign before the behind count is not kept, so +7 -9 gives
        // 7 and 9.
        std::uint32_t ahead, behind;
    } cases[] = {
        {"empty text", "", "", std::nullopt, 0, 0},
        {"counts", z({"# branch.oid abc", "# branch.head main", "# branch.upstream origin/main", "# branch.ab +3 -0"}),
         "main", "origin/main", 3, 0},
        {"word that is no number gives 0", z({"# branch.ab +x -2"}), "", std::nullopt, 0, 2},
        {"one word keeps the counts", z({"# branch.ab +1"}), "", std::nullopt, 0, 0},
        {"no upstream header", z({"# branch.head topic"}), "topic", std::nullopt, 0, 0},
        {"detached", z({"# branch.head (detached)"}), "(detached)", std::nullopt, 0, 0},
        {"last header wins and values are trimmed", z({"# branch.head a", "# branch.head  b ", "# branch.ab +1 -1", "# branch.ab +7 -9"}),
         "b", std::nullopt, 7, 9},
        {"white space runs between the words", z({"# branch.ab +4 \t -5"}), "", std::nullopt, 4, 5},
        // Beside "caf\xef\xbf\xbd", which is what the first decodes to, only the bytes tell them apart.
        {"names keep git's bytes", z({"# branch.head caf\xe9", "# branch.upstream origin/caf\xe9"}), "caf\xe9",
         "origin/caf\xe9", 0, 0},
        {"a trailing U+0085 is part of the name", z({"# branch.head dev\u0085", "# branch.upstream up/dev\u0085"}),
         "dev\u0085", "up/dev\u0085", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ParsedStatus s = parse_status(c.text);
        EXPECT_EQ(s.branch, c.branch);
        EXPECT_EQ(s.upstream, c.upstream);
        EXPECT_EQ(s.ahead, c.ahead);
        EXPECT_EQ(s.behind, c.behind);
        EXPECT_TRUE(s.files.empty());
    }
}

TEST(StatusParser, EntriesGiveLetterAndFlags) {
    auto entry = [](const std::string& xy) { return "1 " + xy + " N... 100644 100644 100644 1111111 2222222 f"; };
    struct Case {
        const char* name;
        std::string piece;
        const char* status;
        // A letter other than a dot sets the flag of its side, index first, so .D is unstaged only
        // and MD is both. One status letter covers both sides: D wins over M, and A wins over M.
        // Unmerged entries ignore this and count as unstaged only.
        bool staged, unstaged;
    } cases[] = {
        {"M then D", entry("MD"), "d", true, true},
        {"A then M", entry("AM"), "a", true, true},
        {"A then dot", entry("A."), "a", true, false},
        {"dot then D", entry(".D"), "d", false, true},
        {"type change", entry(".T"), "m", false, true},
        {"R then dot", "2 R. N... 100644 100644 100644 1111111 2222222 R100 f", "r", true, false},
        {"copy counts as change", "2 C. N... 100644 100644 100644 1111111 2222222 C100 f", "m", true, false},
        {"unmerged whatever its XY", "u AA N... 100644 100644 100644 100644 1111111 2222222 3333333 f", "c", false, true},
        {"untracked", "? f", "a", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The extra piece is the source path that rename and copy entries need; behind the other
        // entries it is a stray, so only the first file is checked.
        ParsedStatus s = parse_status(z({c.piece, "orig"}));
        ASSERT_FALSE(s.files.empty());
        EXPECT_EQ(s.files[0].path, "f");
        EXPECT_EQ(s.files[0].status, c.status);
        EXPECT_EQ(s.files[0].staged, c.staged);
        EXPECT_EQ(s.files[0].unstaged, c.unstaged);
    }
}

TEST(StatusParser, PathsWithSpacesComeBackWhole) {
    // Six pieces give five files, because the rename takes the piece after it as its source.
    // Splitting must stop where the path begins, or "con flict.txt" would be cut at its space.
    ParsedStatus s = parse_status(z({kOrdinary + " lead and trail ", kRename + "new name.txt", "old name.txt",
                                     kUnmerged + "con flict.txt", "? un tracked .txt", "1 .M N... 100644 100644 100644 1 2 tab\there"}));
    ASSERT_EQ(s.files.size(), 5u);
    EXPECT_EQ(s.files[0].path, " lead and trail ");
    EXPECT_EQ(s.files[1].path, "new name.txt");
    EXPECT_EQ(s.files[1].orig_path, "old name.txt");
    EXPECT_EQ(s.files[2].path, "con flict.txt");
    EXPECT_EQ(s.files[3].path, "un tracked .txt");
    EXPECT_EQ(s.files[4].path, "tab\there");
}

TEST(StatusParser, PathsKeepGitsBytesAndDecodeOnlyForDisplay) {
    // Latin-1 and GBK names from archives made elsewhere: the bytes name the file, the display
    // shows U+FFFD for each invalid sequence.
    ParsedStatus s = parse_status(z({"# branch.head caf\xe9", kOrdinary + "caf\xe9.txt", "? caf\xe8.txt",
                                     kRename + "\xd6\xd0\xce\xc4.txt", "\xbe\xc9.txt", "? 中文.txt"}));
    EXPECT_EQ(s.branch, "caf\xe9");
    struct Case {
        const char* name;
        std::string path, display;
        std::optional<std::string> orig;
    } cases[] = {
        {"Latin-1", "caf\xe9.txt", "caf\uFFFD.txt", std::nullopt},
        {"differs from the first only in an invalid byte", "caf\xe8.txt", "caf\uFFFD.txt", std::nullopt},
        {"GBK rename from a GBK name", "\xd6\xd0\xce\xc4.txt", "\uFFFD\uFFFD\uFFFD\uFFFD.txt", "\xbe\xc9.txt"},
        {"UTF-8 draws as it is", "中文.txt", "中文.txt", std::nullopt},
    };
    ASSERT_EQ(s.files.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(s.files[i].path, cases[i].path);
        // The byte e9 becomes one U+FFFD; none of the four GBK bytes forms a valid sequence with
        // its neighbour, so each gives its own.
        EXPECT_EQ(s.files[i].display(), cases[i].display);
        EXPECT_EQ(s.files[i].orig_path, cases[i].orig);
    }
    // Two rows, two identities, one look.
    EXPECT_NE(s.files[0], s.files[1]);
}

TEST(StatusParser, RenamedEntryConsumesOrigPath) {
    // Each source path reads like a piece of its own. Parsed separately, the first two would add a
    // third file and the last would set the branch to x.
    for (const std::string orig : {"? looks untracked", "1 .M N... 100644 100644 100644 1 2 looks ordinary", "# branch.head x"}) {
        SCOPED_TRACE(orig);
        ParsedStatus s = parse_status(z({kRename + "new", orig, "? after"}));
        ASSERT_EQ(s.files.size(), 2u);
        EXPECT_EQ(s.files[0], (RepoFile{"new", "r", true, false, orig}));
        EXPECT_EQ(s.files[1].path, "after");
        EXPECT_EQ(s.branch, "");
    }
    // A rename entry too short to give a file still takes its source path with it.
    ParsedStatus s = parse_status(z({"2 R. N... 100644", "? not an entry", "? real"}));
    // Two files here would mean that the piece after the short rename was read as an untracked
    // entry.
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files[0].path, "real");
}

TEST(StatusParser, MalformedAndOtherPiecesAreSkipped) {
    // The ordinary entry stops before its second object id and has no path, so it gives no file,
    // unlike the rename at the end, whose fields before the path are complete.
    ParsedStatus s = parse_status(z({"1 .M N... 100644 100644 100644 1111111", "! ignored.txt", "# branch.oid (initial)",
                                     "something else", "", "2 R. N... 100644 100644 100644 1 2 R100", "src"}));
    // The rename has eight parts but no path in the ninth: it gives a file with an empty path.
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files[0].path, "");
    EXPECT_EQ(s.files[0].orig_path, "src");
}

}  // namespace
}  // namespace velto

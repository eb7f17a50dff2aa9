/*
 * Feeds hand-built log text to CommitList::parse and checks the commits that come out. A record's
 * fields are split by 0x1f and the record is ended by 0x1e; records without a hash or with too few
 * fields give no commit. Parsed fields are views into the text that was handed over, except in
 * records whose invalid UTF-8 had to be repaired. The last test builds a log of several megabytes
 * and compares every commit with a list made alongside it.
 */
#include "git/commit_log.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

// The newline comes after the 0x1e, so it lands in front of the next record's hash and the parser
// has to trim it there.
std::string record(std::string hash, std::string parents, std::string author, std::string date, std::string subject) {
    return hash + "\x1f" + parents + "\x1f" + author + "\x1f" + date + "\x1f" + subject + "\x1e\n";
}

TEST(CommitLog, RecordsBecomeCommitsInLogOrder) {
    // Only the first four separators split a record, so the second subject keeps its own 0x1f
    // bytes. The record with an empty hash and the two-field "too few" are dropped, which leaves
    // three commits from five records.
    std::string text = record("m1", "p1 p2", "张伟 <z@example.com>", "2024-01-02T03:04:05+08:00", "合并分支  ") +
                       record("p1", "", "A <a@example.com>", "2024-01-01T00:00:00Z", "sub\x1fject with\x1fseparators") +
                       record("", "x", "skipped", "no hash", "") + "too\x1f" "few\x1e" + record("p2", "p1", "B <b>", "d", "");
    CommitList list = CommitList::parse(text);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].hash, "m1");
    EXPECT_EQ(list[0].parents.to_vector(), (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(list[0].author, "张伟 <z@example.com>");
    EXPECT_EQ(list[0].date, "2024-01-02T03:04:05+08:00");
    EXPECT_EQ(list[0].subject, "合并分支");
    EXPECT_TRUE(list[1].parents.empty());
    EXPECT_EQ(list[1].subject, "sub\x1fject with\x1fseparators");
    EXPECT_EQ(list[2].hash, "p2");
    EXPECT_EQ(list[2].subject, "");
    EXPECT_EQ(list[2].parents.size(), 1u);
}

TEST(CommitLog, TrimsUnicodeWhiteSpaceAtRecordEnds) {
    // The literal is cut after some \x1f escapes because a following "a" or "d" would be read as
    // another hex digit of the escape.
    CommitList list = CommitList::parse("\n\u3000h\x1f\x1f" "a\x1f" "d\x1fsubject\u3000 \x1e");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].hash, "h");
    EXPECT_EQ(list[0].subject, "subject");
}

TEST(CommitLog, InvalidUtf8IsReplaced) {
    // 0xff can't occur in UTF-8, and 0xc3 opens a two-byte sequence that the space doesn't
    // complete. Each turns into one U+FFFD, and the space after it must survive.
    CommitList list = CommitList::parse(record("h", "", "Bad \xff name <b>", "d", "ok \xc3 end"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].author, "Bad \uFFFD name <b>");
    EXPECT_EQ(list[0].subject, "ok \uFFFD end");
}

TEST(CommitLog, OnlyRecordsWithBrokenBytesAreCopied) {
    // Records 0 and 2 are sound, 1 and 3 broken. The lone 0xc3 stands right before its record's
    // 0x1e, so the repair must not swallow the terminator; the last record has none at all.
    std::string text = record("a1", "b2", "Alice <a@x>", "d1", "first") + record("b2", "c3", "Jos\xe9 <j@x>", "d2", "s\xc3") +
                       record("c3", "", "Carol <c@x>", "d3", "third") + "d4\x1f\x1f" "Dan\xff <d@x>\x1f" "d4\x1flast";
    // Taken before the move: a string this long lives on the heap, and moving it hands over the
    // same bytes.
    const char* bytes = text.data();
    const std::size_t size = text.size();
    CommitList list = CommitList::parse(std::move(text));
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[1].author, "Jos\uFFFD <j@x>");
    EXPECT_EQ(list[1].subject, "s\uFFFD");
    EXPECT_EQ(list[1].parents.to_vector(), (std::vector<std::string>{"c3"}));
    EXPECT_EQ(list[3].author, "Dan\uFFFD <d@x>");
    EXPECT_EQ(list[3].subject, "last");
    // The sound records still point into the bytes as read.
    for (std::size_t i : {0u, 2u}) {
        SCOPED_TRACE(i);
        EXPECT_GE(list[i].author.data(), bytes);
        EXPECT_LT(list[i].author.data(), bytes + size);
    }
    EXPECT_EQ(list[2].author, "Carol <c@x>");
}

// A history of hundreds of megabytes is read in pieces side by side: whatever the pieces' bounds,
// every record reads as it would alone, in log order, the broken ones repaired and the skipped
// ones skipped, the last one unended.
TEST(CommitLog, ALogReadInPiecesGivesEveryRecordInOrder) {
    struct Expected {
        std::string hash, parents, author, subject;
    };
    std::vector<Expected> expected;
    std::string text;
    const int records = 60000;  // ~10 MB: several pieces on any machine with more than one core
    for (int i = 0; i < records; ++i) {
        const std::string n = std::to_string(i);
        const std::string hash = std::string(40 - n.size(), 'a') + n;
        const std::string parents = i + 1 < records ? hash + " " + n : "";
        // 97 and 101 share no factor, so a record is both broken and skipped only at multiples of
        // 9797, record 0 among them.
        const bool broken = i % 97 == 0;
        const bool skipped = i % 101 == 0;
        const std::string author = broken ? "Jos\xe9 " + n + " <j@x>" : "作者 " + n + " <a@x>";
        const std::string subject = "修订：第 " + n + " 章的说明，还有一些用来把记录撑到接近两百字节的文字" + (broken ? "\xc3" : "");
        std::string one = record(skipped ? "" : hash, parents, author, "2024-01-01T00:00:00Z", subject);
        // Erases the 0x1e and the newline after it. Record 59999 is neither skipped nor broken, so
        // it must still show up as the last commit.
        if (i + 1 == records) one.erase(one.find('\x1e'));
        text += one;
        if (!skipped) {
            expected.push_back({hash, parents, broken ? "Jos\uFFFD " + n + " <j@x>" : author,
                                broken ? subject.substr(0, subject.size() - 1) + "\uFFFD" : subject});
        }
    }
    ASSERT_GT(text.size(), std::size_t(8) << 20);
    CommitList list = CommitList::parse(std::move(text));
    ASSERT_EQ(list.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (list[i].hash == expected[i].hash && list[i].parents.text() == expected[i].parents &&
            list[i].author == expected[i].author && list[i].subject == expected[i].subject && list[i].date == "2024-01-01T00:00:00Z") {
            continue;
        }
        // Stops at the first mismatch, since one lost record would shift all the later ones and
        // flood the output.
        ADD_FAILURE() << "commit " << i << " reads as " << list[i].hash << " / " << list[i].author << " / " << list[i].subject;
        break;
    }
}

}  // namespace
}  // namespace velto

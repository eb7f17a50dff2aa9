/*
 * Runs untracked_diff on files made in a sandbox folder and compares the whole returned text, or
 * the error text where the call has to fail. Regular text files and symbolic links come back as a
 * new-file diff, whose header is checked against the header() helper or against git's own output.
 * Binary content, pipes, sockets, nested repositories and files above the size limit come back as
 * a Chinese message, which still counts as success. A missing path and a plain folder are the
 * inputs expected to fail.
 */
#include "git/untracked_diff.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "support/repo_builder.h"
#include "support/sandbox.h"

namespace velto {
namespace {

class UntrackedDiff : public test::SandboxTest {
protected:
    std::filesystem::path root = sandbox.dir("repo");
};

// Gives the four header lines for a name that needs no quoting; the caller appends the hunk.
// header("link", "120000") is the symbolic link form. A name git would quote cannot use it, so the
// backslash case spells its header out.
std::string header(const std::string& path, const std::string& mode = "100644") {
    return "diff --git a/" + path + " b/" + path + "\nnew file mode " + mode + "\n--- /dev/null\n+++ b/" + path + "\n";
}

// Several cases reuse the name "f", so each relies on write_file replacing the content left by the
// case before. Expected literals are split after \xff because a hex escape would take the
// following b as one more digit.
TEST_F(UntrackedDiff, ContentBecomesANewFileDiff) {
    struct Case {
        const char* name;
        // The path is relative to root and is kept as raw bytes, so it need not be valid UTF-8.
        std::string path, content, expected;
    } cases[] = {
        {"two lines", "dir/a b.txt", "one\ntwo\n", header("dir/a b.txt") + "@@ -0,0 +1,2 @@\n+one\n+two\n"},
        {"no final line feed", "f", "one\ntwo", header("f") + "@@ -0,0 +1,2 @@\n+one\n+two\n"},
        {"CRLF line ends", "f", "one\r\ntwo\r\n", header("f") + "@@ -0,0 +1,2 @@\n+one\n+two\n"},
        {"empty file", "f", "", header("f") + "@@ -0,0 +1,0 @@\n(empty file)\n"},
        {"blank lines count", "f", "\n\n", header("f") + "@@ -0,0 +1,2 @@\n+\n+\n"},
        // The lines are the file's bytes, as git's own diff of it: the diff view decodes them.
        {"invalid UTF-8 kept as it is", "中文.txt", "a\xff" "b\n", header("中文.txt") + "@@ -0,0 +1,1 @@\n+a\xff" "b\n"},
        {"name that is not UTF-8", "caf\xe9.txt", "\xd6\xd0\n", header("caf\xe9.txt") + "@@ -0,0 +1,1 @@\n+\xd6\xd0\n"},
        // A backslash is a byte of the name, never a folder separator: quoted as git quotes it.
        {"backslash in a name", "back\\slash", "x\n",
         "diff --git \"a/back\\\\slash\" \"b/back\\\\slash\"\nnew file mode 100644\n--- /dev/null\n"
         "+++ \"b/back\\\\slash\"\n@@ -0,0 +1,1 @@\n+x\n"},
        {"NUL byte", "bin", std::string("ab\0cd", 5), "未跟踪二进制文件：bin（5 字节）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(root / c.path, c.content);
        auto diff = untracked_diff(root, c.path);
        // ASSERT_TRUE leaves the whole test, so the cases after a failing one do not run.
        ASSERT_TRUE(diff) << diff.error();
        EXPECT_EQ(*diff, c.expected);
    }
}

// Only the "diff --git" and "+++" lines are compared. The rest differs by design: git adds an
// index line and writes a one-line hunk as "+1", where untracked_diff writes "+1,1".
TEST_F(UntrackedDiff, HeaderQuotesNamesAsGitDoesForTrackedFiles) {
    // git's own header for the same file once it is staged is the reference.
    test::Repo repo = test::Repo::init(sandbox.dir("quoted"));
    for (const std::string name : {"new\nline.txt", "tab\there", "quote\"d", "bell\x01", "del\x7f", "中文\t名", "plain 名",
                                   "caf\xe9.txt", "\xd6\xd0\xce\xc4 \xe6\xb7\xb7.txt",
                                   // A GBK character whose second byte is a backslash, and a plain one.
                                   "\x81\x5c.txt", "back\\slash"}) {
        SCOPED_TRACE(name);
        test::write_file(repo.path() / name, "x\n");
        auto diff = untracked_diff(repo.path(), name);
        ASSERT_TRUE(diff) << diff.error();
        // Staging comes after the call above, so that untracked_diff sees the file while it is
        // still untracked.
        repo.git({"add", "--", name});
        // core.quotePath=false keeps bytes above 0x7f unescaped, and the explicit prefixes stop a
        // user's diff settings from changing "a/" and "b/".
        const std::string staged = repo.git({"-c", "core.quotePath=false", "diff", "--cached", "--src-prefix=a/",
                                             "--dst-prefix=b/", "--", name});
        // Takes the name out of the index again and leaves the file on disk.
        repo.git({"rm", "-q", "--cached", "--", name});
        auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
        auto plus_line = [](const std::string& text) {
            // The match starts at the line feed before "+++", so the line itself begins at at + 1
            // and runs up to the next line feed.
            std::size_t at = text.find("\n+++ ");
            std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
            // git ends a name holding a space with a tab there; the landed header never did.
            if (line.ends_with('\t')) line.pop_back();
            return line;
        };
        EXPECT_EQ(first_line(*diff), first_line(staged));
        EXPECT_EQ(plus_line(*diff), plus_line(staged));
    }
}

TEST_F(UntrackedDiff, SymbolicLinkShowsItsTarget) {
    // The expected hunk holds this text exactly as stored in the link, not resolved against root.
    std::filesystem::create_symlink("../somewhere/target file", root / "link");
    auto diff = untracked_diff(root, "link");
    ASSERT_TRUE(diff) << diff.error();
    EXPECT_EQ(*diff, header("link", "120000") + "@@ -0,0 +1,1 @@\n+../somewhere/target file\n");
    // A dangling link is no failure either: git tracks the link, not what it names.
    std::filesystem::create_symlink(root / "nothing", root / "dangling");
    EXPECT_TRUE(untracked_diff(root, "dangling"));
}

TEST_F(UntrackedDiff, SpecialFilesAreNeverOpened) {
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    auto fifo = untracked_diff(root, "pipe");  // opening it for reading would block here
    ASSERT_TRUE(fifo);
    EXPECT_EQ(*fifo, "未跟踪文件 pipe 是命名管道，不是普通文件，不显示内容。");

    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock = (root / "sock").string();
    // Strictly less leaves room for the closing NUL, which the zeroed addr already provides.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    // bind is what creates the socket's entry in the folder; close does not remove it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto socket = untracked_diff(root, "sock");
    ::close(fd);
    ASSERT_TRUE(socket);
    EXPECT_EQ(*socket, "未跟踪文件 sock 是套接字，不是普通文件，不显示内容。");

    // Making a device node needs a privilege that ordinary users lack, so this part runs only
    // where mknod succeeds.
    if (::mknod((root / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
        auto device = untracked_diff(root, "null");
        ASSERT_TRUE(device);
        EXPECT_EQ(*device, "未跟踪文件 null 是字符设备，不是普通文件，不显示内容。");
    }
}

TEST_F(UntrackedDiff, NestedRepositoryIsNamedForWhatItIs) {
    // git lists another repository's work tree as one untracked folder, "inner/".
    test::Repo outer = test::Repo::init(root);
    test::Repo inner = test::Repo::init(root / "inner");
    inner.commit_file("x.txt", "x\n", "inner");
    // Pins the exact path passed below, with its trailing slash. Even with --untracked-files=all
    // git does not go into the inner repository to list x.txt.
    ASSERT_EQ(outer.git({"status", "--porcelain", "--untracked-files=all"}), "?? inner/\n");
    auto diff = untracked_diff(root, "inner/");
    ASSERT_TRUE(diff) << diff.error();
    EXPECT_EQ(*diff, "未跟踪文件夹 inner/ 是一个嵌套的 Git 仓库：它的文件由它自己的仓库管理，这里不显示内容。");
}

TEST_F(UntrackedDiff, FileAboveTheLimitIsNotRead) {
    std::filesystem::path big = root / "big.bin";
    test::write_file(big, "");
    // Growing the file fills it with zero bytes, so no content has to be written. The limit of
    // 8388608 plus one gives the 8388609 in the message.
    std::filesystem::resize_file(big, kUntrackedDiffLimit + 1);
    auto diff = untracked_diff(root, "big.bin");
    ASSERT_TRUE(diff);
    EXPECT_EQ(*diff, "未跟踪文件 big.bin 过大（8388609 字节），超过 8388608 字节的文件不显示内容。");

    std::filesystem::resize_file(big, kUntrackedDiffLimit);  // exactly at the limit is still shown
    auto at_limit = untracked_diff(root, "big.bin");
    ASSERT_TRUE(at_limit);
    // The file is all NUL bytes, so being read shows as the binary message instead of the size
    // message.
    EXPECT_EQ(*at_limit, "未跟踪二进制文件：big.bin（8388608 字节）");
}

// The error text goes to the user, so the byte \xe9 of the name appears there as U+FFFD, whereas a
// diff header keeps the raw byte.
TEST_F(UntrackedDiff, UnreadableFilesFail) {
    std::filesystem::create_directories(root / "folder");
    struct Case {
        const char* name;
        std::string path, expected;
    } cases[] = {
        {"missing", "gone.txt", "无法读取未跟踪文件 gone.txt：No such file or directory"},
        {"folder", "folder", "无法读取未跟踪文件 folder：Is a directory"},
        {"missing, named in Latin-1", "caf\xe9.txt", "无法读取未跟踪文件 caf\uFFFD.txt：No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto diff = untracked_diff(root, c.path);
        ASSERT_FALSE(diff);
        EXPECT_EQ(diff.error(), c.expected);
    }
}

}  // namespace
}  // namespace velto

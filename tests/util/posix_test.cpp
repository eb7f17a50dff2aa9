#include "util/posix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "support/sandbox.h"

namespace velto {
namespace {

namespace fs = std::filesystem;

// Files other programs own are read whole only when they are what they claim: a FIFO with no
// writer, a device that never ends or a file past the bound answers at once, and never blocks.
TEST(ReadRegularFile, ReadsOnlyBoundedRegularFilesAndNeverBlocks) {
    test::Sandbox sandbox;
    const fs::path dir = sandbox.dir("files");
    test::write_file(dir / "small", "one line\n");
    test::write_file(dir / "empty", "");
    test::write_file(dir / "large", std::string(100, 'x'));
    fs::create_symlink(dir / "small", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        fs::path file;
        std::optional<std::string> bytes;  // none: missing
        int error;                         // 0: read
    } cases[] = {
        {"a small file", dir / "small", "one line\n", 0},
        {"an empty file", dir / "empty", "", 0},
        {"a link to a small file", dir / "link", "one line\n", 0},
        {"a missing file", dir / "missing", std::nullopt, 0},
        {"a dangling link", dir / "dangling", std::nullopt, 0},
        {"below a file", dir / "small" / "below", std::nullopt, 0},
        {"a file past the bound", dir / "large", std::nullopt, EFBIG},
        {"a FIFO with no writer", dir / "fifo", std::nullopt, EINVAL},
        {"a device that never ends", "/dev/zero", std::nullopt, EINVAL},
        {"a folder", dir, std::nullopt, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_regular_file(c.file, 64);
        if (c.error != 0) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), c.error);
            continue;
        }
        ASSERT_TRUE(read.has_value()) << system_error_text(read.error());
        EXPECT_EQ(*read, c.bytes);
    }
}

}  // namespace
}  // namespace velto

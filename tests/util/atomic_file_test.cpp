#include "util/atomic_file.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <random>
#include <string>
#include <thread>

#include "support/sandbox.h"

namespace velto::atomic_file {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class AtomicFileTest : public test::SandboxTest {};

TEST_F(AtomicFileTest, WritesOwnerOnlyFileAndCreatesFolders) {
    fs::path target = sandbox.root() / "a" / "b" / "store.json";
    ASSERT_TRUE(write(target, "内容", target.string() + ".tmp", TempMode::Exclusive).has_value());
    EXPECT_EQ(read_file(target), "内容");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

TEST_F(AtomicFileTest, StaleTemporaryIsTruncatedOrRefusedAndRemoved) {
    fs::path target = sandbox.root() / "store.json";
    fs::path temp = sandbox.root() / "store.json.tmp";
    write_file(target, "old");

    write_file(temp, "a much longer stale content");
    ::chmod(temp.c_str(), 0644);
    ASSERT_TRUE(write(target, "new", temp, TempMode::Truncate).has_value());
    EXPECT_EQ(read_file(target), "new");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "a stale temporary's mode is not carried over";

    write_file(temp, "stale");
    auto refused = write(target, "newer", temp, TempMode::Exclusive);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().step, WriteError::Step::Temporary);
    EXPECT_EQ(refused.error().path, temp);
    EXPECT_EQ(refused.error().error, std::errc::file_exists);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(read_file(target), "new");
}

TEST_F(AtomicFileTest, FailuresNameTheStepAndLeaveTheTargetAlone) {
    write_file(sandbox.root() / "file", "x");
    auto folder = write(sandbox.root() / "file" / "store.json", "x", sandbox.root() / "file" / "t", TempMode::Truncate);
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().step, WriteError::Step::Folder);
    EXPECT_EQ(folder.error().path, sandbox.root() / "file");

    // A non-empty folder in the target's place cannot be renamed over.
    fs::path target = sandbox.root() / "target";
    write_file(target / "inside", "keep");
    fs::path temp = sandbox.root() / "target.tmp";
    auto renamed = write(target, "x", temp, TempMode::Truncate);
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error().step, WriteError::Step::Rename);
    EXPECT_EQ(renamed.error().path, target);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(read_file(target / "inside"), "keep");
}

TEST_F(AtomicFileTest, OnlyNoSuchFileCountsAsAbsent) {
    EXPECT_EQ(file_exists(sandbox.root() / "missing"), false);
    write_file(sandbox.root() / "present", "");
    EXPECT_EQ(file_exists(sandbox.root() / "present"), true);
    fs::create_symlink("loop", sandbox.root() / "loop");
    auto looped = file_exists(sandbox.root() / "loop");
    ASSERT_FALSE(looped.has_value());
    EXPECT_EQ(looped.error(), std::errc::too_many_symbolic_link_levels);
    EXPECT_FALSE(file_exists(sandbox.root() / "present" / "below").has_value()) << "ENOTDIR is not absence";
}

// A folder in memory when the machine has one: a kill (unlike a power cut) needs no flush to
// disk, and without the disk's flush latency a thousand saves fit in a second even while the
// rest of the suite runs.
struct ScratchFolder {
    fs::path path;
    explicit ScratchFolder(const fs::path& fallback) {
        std::string pattern = "/dev/shm/velto-atomic-XXXXXX";
        path = fs::is_directory("/dev/shm") && ::mkdtemp(pattern.data()) ? fs::path(pattern) : fallback;
        owned = path != fallback;
    }
    ~ScratchFolder() {
        std::error_code ec;
        if (owned) fs::remove_all(path, ec);
    }
    bool owned = false;
};

// A child process saves in a loop and is killed with SIGKILL at random moments: the store file
// must always hold one complete version, never a torn or empty one.
TEST_F(AtomicFileTest, SavesKilledAtRandomMomentsLeaveOldOrNewContent) {
    // Large enough that a write takes several system calls' worth of page-cache work.
    const std::string a(64 * 1024, 'a');
    const std::string b = std::string(96 * 1024, 'b') + "\n";
    struct Case {
        const char* name;
        TempMode mode;
    } cases[] = {{"truncated temporary", TempMode::Truncate}, {"exclusive temporary", TempMode::Exclusive}};

    auto* saves = static_cast<std::atomic<long>*>(
        ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(saves, MAP_FAILED);
    std::mt19937 random(12345);
    ScratchFolder scratch(sandbox.root());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(scratch.path / c.name);
        fs::path target = scratch.path / c.name / "store.json";
        ASSERT_TRUE(write(target, a, target.string() + ".first", TempMode::Exclusive).has_value());
        new (saves) std::atomic<long>(0);
        int kills = 0;
        // The loop ends as soon as both counts are reached (about a second on a quiet machine,
        // far more on a loaded one); the deadline only bounds a fault.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while ((saves->load() < 1000 || kills < 30) && std::chrono::steady_clock::now() < deadline) {
            const long before = saves->load();
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // Busy saving at a lower priority, so the rest of the suite keeps its timing, but
                // not so low that a loaded machine starves it.
                (void)::nice(5);
                for (long i = 0;; ++i) {
                    // As the stores name them: one name per process when stale ones are
                    // truncated, a fresh name per save when they must not exist.
                    std::string temp = target.string() + ".tmp." + std::to_string(::getpid());
                    if (c.mode == TempMode::Exclusive) temp += "." + std::to_string(i);
                    if (!write(target, i % 2 ? a : b, temp, c.mode)) ::_exit(3);
                    saves->fetch_add(1);
                }
            }
            // The kill lands among the saves, not in a child a loaded machine has not started yet.
            while (saves->load() == before && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
            ::kill(child, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: a save failed";
            ++kills;
            std::string content = read_file(target);
            ASSERT_TRUE(content == a || content == b) << "torn file of " << content.size() << " bytes after " << kills << " kills";
        }
        EXPECT_GE(saves->load(), 1000);
        EXPECT_GE(kills, 30);
    }
    ::munmap(saves, sizeof(std::atomic<long>));
}

}  // namespace
}  // namespace velto::atomic_file

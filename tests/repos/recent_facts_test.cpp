// The table of recent-entry facts: the same answers as the folder test and the binding lookup it
// replaces, read off the frame, at most once a second per path, and never held up by a path
// that hangs.
#include "repos/recent_facts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "git/remote.h"
#include "support/sandbox.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using native_repo_bindings::Binding;
using native_repo_bindings::RepoBindings;
using namespace std::chrono_literals;

RevisionedList<std::string> list(std::vector<std::string> paths) { return RevisionedList<std::string>(std::move(paths)); }

class RecentFactsTest : public test::SandboxTest {
protected:
    ManualClock clock;
};

TEST_F(RecentFactsTest, AnswersAsTheFolderTestAndTheBindingLookupDo) {
    const fs::path repo = sandbox.dir("repo");
    fs::create_directories(repo / ".git");
    const fs::path plain = sandbox.dir("plain");
    fs::create_directories(plain);
    const fs::path git_file = sandbox.dir("worktree");
    fs::create_directories(git_file);
    { std::ofstream(git_file / ".git") << "gitdir: elsewhere\n"; }
    const fs::path link = sandbox.root() / "link-to-repo";
    fs::create_directory_symlink(repo, link);
    const fs::path gone = sandbox.root() / "gone";
    const fs::path moved_alias = sandbox.root() / "old-name";
    const std::string repo_text = fs::canonical(repo).string();

    const std::vector<Binding> bindings = {
        {repo_text, "id-a", true, {moved_alias.string()}},
        {fs::canonical(plain).string(), "id-b", false, {}},
        {gone.string(), "id-c", true, {}},
        {fs::canonical(git_file).string(), "id-d", true, {}},
    };
    const std::vector<std::string> paths = {
        repo_text,
        link.string(),                           // a link reaches the binding by its canonical path
        (repo / ".." / "repo").string(),         // so does a path with ".."
        plain.string(),                          // a folder without ".git"
        git_file.string(),                       // ".git" as a file
        gone.string(),                           // a missing folder, by its lexical path
        moved_alias.string(),                    // a missing folder, by an alias
        (sandbox.root() / "nothing").string(),   // a missing folder nobody names
        "   ",                                   // blank
        (repo / "file-in-repo").string(),
    };
    RecentFacts table(RecentFacts::Options{true, {}});
    table.update(list(paths), {}, RevisionedList(bindings), clock.now());
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const RecentEntryFacts* facts = table.find(path);
        ASSERT_NE(facts, nullptr);
        EXPECT_TRUE(facts->known);
        EXPECT_EQ(facts->has_git(), recent_repo_has_git_metadata(path));
        std::error_code ec;
        EXPECT_EQ(facts->path.folder, fs::is_directory(path, ec));
        EXPECT_EQ(facts->binding, RepoBindings::find_index(bindings, path));
        if (facts->binding) {
            EXPECT_EQ(facts->identity, bindings[*facts->binding].identity_id);
            EXPECT_EQ(facts->confirmed, bindings[*facts->binding].confirmed);
        }
    }
    EXPECT_EQ(table.find("/not/tracked"), nullptr);
    EXPECT_TRUE(table.find(paths[0])->confirmed_for("id-a"));
    EXPECT_FALSE(table.find(paths[3])->confirmed_for("id-b"));  // bound, never confirmed
}

TEST_F(RecentFactsTest, ReadsEachPathAtMostOnceASecondAndNewEntriesAtOnce) {
    std::map<std::string, int> reads;
    RecentFacts table(RecentFacts::Options{true, [&](const std::string& path) {
                                               ++reads[path];
                                               return read_path_facts(path);
                                           }});
    const std::string a = sandbox.dir("a").string(), b = sandbox.dir("b").string();
    fs::create_directories(a);
    fs::create_directories(b);
    RevisionedList<Binding> bindings;
    table.update(list({a}), {}, bindings, clock.now());
    table.update(list({a}), {}, bindings, clock.now());
    clock.advance(999ms);
    table.update(list({a}), {}, bindings, clock.now());
    EXPECT_EQ(reads[a], 1);

    // A new entry is read in the frame it appears; a new binding needs no reading at all.
    const std::uint64_t before = table.version();
    table.update(list({a, b, a}), {}, bindings, clock.now());
    EXPECT_EQ(reads[b], 1);
    EXPECT_EQ(reads[a], 1);
    bindings.push_back({fs::canonical(b).string(), "id", true, {}});
    table.update(list({a, b, a}), {}, bindings, clock.now());
    EXPECT_EQ(reads[b], 1);
    EXPECT_TRUE(table.find(b)->confirmed_for("id"));
    EXPECT_GT(table.version(), before);

    clock.advance(1ms);
    table.update(list({a, b, a}), {}, bindings, clock.now());
    EXPECT_EQ(reads[a], 2);  // a second after its first reading; listed twice, read once
    EXPECT_EQ(reads[b], 1);

    fs::remove_all(b);
    clock.advance(1s);
    table.update(list({a, b, a}), {}, bindings, clock.now());
    EXPECT_FALSE(table.find(b)->path.folder);
    EXPECT_TRUE(table.find(b)->confirmed_for("id"));  // found again by its lexical path
}

// A reader that blocks on one path until released, as a dead network mount would.
class HangingReader {
public:
    explicit HangingReader(std::string hung) : hung_(std::move(hung)) {}
    PathFacts read(const std::string& path) {
        if (path == hung_) {
            std::unique_lock lock(mutex_);
            entered_ = true;
            cv_.wait(lock, [&] { return released_; });
        }
        return read_path_facts(path);
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }
    bool entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }

private:
    std::string hung_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false, released_ = false;
};

TEST_F(RecentFactsTest, AHangingPathNeverHoldsUpTheFrameNorTheOtherPaths) {
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) {
        fs::path dir = sandbox.dir("r" + std::to_string(i));
        fs::create_directories(dir / ".git");
        paths.push_back(dir.string());
    }
    auto reader = std::make_shared<HangingReader>(paths[1]);
    // The probe threads may outlive the test; they keep the reader alive.
    RecentFacts table(RecentFacts::Options{false, [reader](const std::string& path) { return reader->read(path); }});
    const RevisionedList<std::string> listed(paths);
    const RevisionedList<Binding> none;
    auto frame = [&] { table.update(listed, {}, none, clock.now()); };
    // Polls frames for up to a generous deadline; the frame itself never waits.
    auto frames_until = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            const auto start = std::chrono::steady_clock::now();
            frame();
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
            std::this_thread::sleep_for(2ms);
        }
        return done();
    };

    frame();
    ASSERT_TRUE(frames_until([&] { return table.find(paths[0])->known && reader->entered(); }));
    EXPECT_FALSE(table.find(paths[1])->known);
    EXPECT_FALSE(table.find(paths[2])->known);  // behind the hung path in the same batch

    // After a second of silence the paths behind it go to a batch of their own.
    clock.advance(1s);
    ASSERT_TRUE(frames_until([&] { return table.find(paths[2])->known && table.find(paths[3])->known; }));
    EXPECT_TRUE(table.find(paths[3])->has_git());
    EXPECT_FALSE(table.find(paths[1])->known);

    reader->release();
    ASSERT_TRUE(frames_until([&] { return table.find(paths[1])->known; }));
    EXPECT_TRUE(table.find(paths[1])->has_git());
}

}  // namespace
}  // namespace velto

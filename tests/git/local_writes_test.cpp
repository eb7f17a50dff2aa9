#include "git/local_writes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "git/monitor/fetch.h"
#include "git/private_index.h"
#include "git/repo_files.h"
#include "git/run_hook.h"
#include "git/snapshot.h"

#include "support/left_behind.h"
#include "support/private_mounts.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "util/format.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::Repo;

std::string current_branch_of(const Repo& repo) { return repo.git_line({"branch", "--show-current"}); }

class LocalWrites : public test::SandboxTest {
protected:
    Repo repo = Repo::init(sandbox.dir("repo"));

    std::string staged() const {
        return repo.git({"-c", "core.quotePath=false", "diff", "--cached", "--name-only", "--no-renames"});
    }
    std::string current_branch() const { return repo.git_line({"branch", "--show-current"}); }
};

TEST_F(LocalWrites, StagesAndUnstagesLiteralPaths) {
    repo.commit_file("keep.txt", "k\n", "base");
    for (const char* name : {"a*.txt", "a1.txt", "-dash.txt", "名 字?.txt"}) repo.write(name, "x\n");

    ASSERT_TRUE(add_paths(repo.path(), {"a*.txt", "-dash.txt", "名 字?.txt"}, true));
    EXPECT_EQ(staged(), "-dash.txt\na*.txt\n名 字?.txt\n");

    ASSERT_TRUE(add_paths(repo.path(), {"a*.txt", "名 字?.txt"}, false));
    EXPECT_EQ(staged(), "-dash.txt\n");
    EXPECT_TRUE(fs::exists(repo.path() / "a*.txt"));
}

TEST_F(LocalWrites, UnstagingWithoutAnyCommitKeepsTheFiles) {
    repo.write("first.txt", "1\n");
    repo.write("second.txt", "2\n");
    repo.git({"add", "first.txt", "second.txt"});

    auto done = add_paths(repo.path(), {"first.txt"}, false);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(repo.git({"ls-files"}), "second.txt\n");
    EXPECT_EQ(repo.read("first.txt"), "1\n");
}

TEST_F(LocalWrites, UnstagingARenameTakesItsOriginalPathAlong) {
    repo.commit_file("old.txt", "a line long enough to be seen as the same file\n", "base");
    repo.git({"mv", "old.txt", "new.txt"});

    auto done = add_paths(repo.path(), {"new.txt"}, false);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(staged(), "");
    EXPECT_EQ(repo.git({"ls-files"}), "old.txt\n");
    EXPECT_TRUE(fs::exists(repo.path() / "new.txt"));
}

TEST_F(LocalWrites, FailingGitComesBackAsItsMessage) {
    repo.commit_file("keep.txt", "k\n", "base");
    auto done = add_paths(repo.path(), {"../outside.txt"}, true);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("Git 命令失败：")) << done.error();
}

TEST(PathBatches, StayWithinTheBudgetAndKeepTheOrder) {
    const std::vector<std::string> paths = {"aaaa", "bbbb", "cccc", std::string(100, 'd'), "eeee"};
    const std::size_t cost = 4 + 1 + sizeof(char*);
    auto groups = path_batches(paths, 2 * cost);
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0], (std::vector<std::string>{"aaaa", "bbbb"}));
    EXPECT_EQ(groups[1], (std::vector<std::string>{"cccc"}));
    EXPECT_EQ(groups[2], (std::vector<std::string>{std::string(100, 'd')}));  // alone, even over the budget
    EXPECT_EQ(groups[3], (std::vector<std::string>{"eeee"}));
    std::vector<std::string> many(100000, std::string(40, 'p'));
    for (const auto& group : path_batches(many, kPathArgumentBudget)) {
        EXPECT_LE(group.size() * (41 + sizeof(char*)), kPathArgumentBudget);
    }
}

// Small batches for one test.
struct PathBudget {
    explicit PathBudget(std::size_t bytes) { local_writes_testing::set_path_budget(bytes); }
    ~PathBudget() { local_writes_testing::set_path_budget(std::nullopt); }
};

TEST_F(LocalWrites, ALaterFailingBatchSaysTheEarlierOnesWentThrough) {
    repo.commit_file("keep.txt", "k\n", "base");
    repo.write("a.txt", "a\n");
    repo.write("b.txt", "b\n");
    repo.write("keep.txt", "changed\n");
    PathBudget budget(1);  // one path a run
    auto staged_two = add_paths(repo.path(), {"a.txt", "b.txt", "gone.txt", "keep.txt"}, true);
    ASSERT_FALSE(staged_two);
    EXPECT_TRUE(staged_two.error().starts_with("前 2 个文件已暂存，其余 2 个没有处理：Git 命令失败：")) << staged_two.error();
    EXPECT_NE(staged_two.error().find("gone.txt"), std::string::npos);
    EXPECT_EQ(staged(), "a.txt\nb.txt\n");

    auto unstaged_one = add_paths(repo.path(), {"a.txt", "gone.txt", "b.txt"}, false);
    ASSERT_FALSE(unstaged_one);
    EXPECT_TRUE(unstaged_one.error().starts_with("前 1 个文件已取消暂存，其余 2 个没有处理：")) << unstaged_one.error();
    EXPECT_EQ(staged(), "b.txt\n");

    // The first run failing is git's message alone.
    auto none = add_paths(repo.path(), {"gone.txt", "a.txt"}, true);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with("Git 命令失败：")) << none.error();
    EXPECT_EQ(staged(), "b.txt\n");
}

// git add refuses an ignored path after staging the others, and the batches after it go on; a later
// batch that fails outright still says how far the staging got, naming both refusals.
TEST_F(LocalWrites, ARefusalOnTheWayIsNamedWhenALaterBatchFails) {
    repo.commit_file(".gitignore", "*.log\n", "base");
    for (const char* f : {"skip.log", "a.txt", "b.txt"}) repo.write(f, "x\n");
    PathBudget budget(1);  // one path a run
    auto staged_one = add_paths(repo.path(), {"skip.log", "a.txt", "gone.txt", "b.txt"}, true);
    ASSERT_FALSE(staged_one);
    EXPECT_TRUE(staged_one.error().starts_with("前 2 个文件已暂存，其余 2 个没有处理：Git 命令失败：")) << staged_one.error();
    EXPECT_NE(staged_one.error().find("skip.log"), std::string::npos) << staged_one.error();
    EXPECT_NE(staged_one.error().find("gone.txt"), std::string::npos) << staged_one.error();
    EXPECT_EQ(staged(), "a.txt\n");
}

// What a staging leaves behind, as the user and git see it: the index without its stat data (the
// twins' files differ in times and inodes), the staged and unstaged diffs and the status.
std::string observed(const Repo& repo) {
    std::string index;
    std::istringstream lines(repo.git({"ls-files", "-s", "--debug"}));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("  ctime:") || line.starts_with("  mtime:") || line.starts_with("  dev:") ||
            line.starts_with("  uid:")) {
            continue;
        }
        if (line.starts_with("  size:")) {
            // A split index marks the entries of its shared part that a write updated, an in-memory
            // note that depends on which entries were racily clean when: not the index's content.
            constexpr unsigned long kUpdateInBase = 1ul << 27;
            const unsigned long flags = std::stoul(line.substr(line.find("flags:") + 6), nullptr, 16);
            line = "  flags: " + std::to_string(flags & ~kUpdateInBase);
        }
        index += line + "\n";
    }
    return "index:\n" + index + "staged:\n" + repo.git({"diff", "--cached", "--raw"}) + "unstaged:\n" +
           repo.git({"diff", "--raw"}) + "status:\n" + repo.git({"status", "--porcelain=v2"});
}

// "broken.txt", whose required clean filter fails.
void failing_clean_filter(const Repo& r) {
    r.git({"config", "filter.fails.clean", "false"});
    r.git({"config", "filter.fails.required", "true"});
    r.write(".gitattributes", "broken.txt filter=fails\n");
    r.write("broken.txt", "never cleaned\n");
}

// An index split by the user's settings, each shared part expired as soon as git writes another.
void split_expiring_at_once(const Repo& r) {
    r.git({"config", "core.splitIndex", "true"});
    r.git({"config", "splitIndex.sharedIndexExpire", "now"});
    r.git({"update-index", "--split-index"});
}

// The lock git takes for the index: beside the file at the end of its links.
fs::path index_lock(const Repo& r) { return git_lock_target(r.path() / ".git" / "index").string() + ".lock"; }

// "bad.txt", which git refuses to stage: its line feeds would not come back as they are.
void unconvertible(const Repo& repo) {
    repo.git({"config", "core.safecrlf", "true"});
    repo.write(".gitattributes", "bad.txt text eol=crlf\n");
    repo.write("bad.txt", "only line feeds\n");
}

// Dates the private folders in the repository's own folder back past kStrayAge, as a run a while
// after a program ended finds them (a younger folder may be one that is being set up).
void as_left_a_while_ago(const Repo& repo) {
    const timespec then{::time(nullptr) - 2 * 60, 0};
    const timespec times[2] = {then, then};
    for (const auto& e : fs::directory_iterator(repo.path() / ".git")) {
        if (e.path().filename().string().starts_with("velto-index-") && !e.is_symlink()) {
            EXPECT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
    }
}

// The index is a regular file, or the links it was reached by with a regular file at their end
// (never a link to a copy), and no private folder of a staging stays behind in the repository's
// own folder (links of such names are not ours: they stay). A folder left by a program that ended
// goes with the next staging by name.
void expect_index_git_uses(const Repo& repo, bool staged_by_name = true) {
    const fs::path git = repo.path() / ".git";
    const std::string shape = test::index_shape(repo);
    EXPECT_TRUE(shape.ends_with("file\n") || shape == "missing\n") << shape;
    EXPECT_EQ(shape.find("velto-index-"), std::string::npos) << shape;
    if (!staged_by_name) return;
    for (const auto& e : fs::directory_iterator(git)) {
        if (e.path().filename().string().starts_with("velto-index-") && !e.is_symlink()) {
            ADD_FAILURE() << "left behind: " << e.path();
        }
    }
}

using Step = std::function<void(const Repo&)>;

// One selection staged both ways in twin repositories.
struct TwinCase {
    const char* name;
    std::vector<std::string> paths;
    bool refused;
    Step before_base = nullptr;  // more committed content
    Step change = nullptr;       // more to stage, after the common changes
    Step plant = nullptr;        // on each twin once it is copied (hard links do not survive a copy)
    std::optional<std::size_t> budget = std::nullopt;  // the path budget of the staging by name only
    Step during = nullptr;  // on the by-name twin before each git run of its staging, as the user's git
};

// A user's `git status`, which fails when the index names a file that is gone.
void users_status(const Repo& r) { r.git({"status", "--porcelain"}); }

// The twin tables' body (see GivesWhatGitAddGives); `after_each` checks what every case must
// leave alone.
void expect_twins_agree(const test::Sandbox& sandbox, const std::vector<TwinCase>& cases,
                        const std::function<void()>& after_each = nullptr) {
    struct Size {
        const char* name;
        std::optional<std::size_t> threshold;  // none: the real one
        int tracked, fresh;                    // other changed files, all chosen too
    } sizes[] = {
        {"every path by name where it can be", 0, 0, 0},
        {"above the threshold", std::nullopt, 300, 20},
        {"below the threshold", std::nullopt, 10, 5},
    };
    auto make = [&](const fs::path& dir, const TwinCase& c, const Size& size) {
        Repo repo = Repo::init(dir);
        repo.write(".gitignore", "*.log\n");
        repo.write("tracked.txt", "one\n");
        repo.write("gone.txt", "gone\n");
        for (int i = 0; i < size.tracked; ++i) repo.write(format("many/t{}.txt", i), "one\n");
        if (c.before_base) c.before_base(repo);
        repo.commit("base");
        repo.write("tracked.txt", "two\n");
        repo.remove("gone.txt");
        for (int i = 0; i < size.tracked; ++i) repo.write(format("many/t{}.txt", i), "two\n");
        for (int i = 0; i < size.fresh; ++i) repo.write(format("many/n{}.txt", i), "new\n");
        for (const char* f : {"new.txt", "a*.txt", "a1.txt", "-dash.txt", "名 字?.txt", "skip.log", "dir/one.txt",
                              "dir/deep/two.txt"}) {
            repo.write(f, "x\n");
        }
        fs::create_symlink("new.txt", repo.path() / "link");
        fs::create_directory_symlink("dir", repo.path() / "linkdir");
        Repo::init(repo.path() / "nested").write("inner.txt", "i\n");
        if (c.change) c.change(repo);
    };
    int n = 0;
    for (const auto& size : sizes) {
        for (const auto& c : cases) {
            SCOPED_TRACE(format("{}, {}", c.name, size.name));
            // Twins: one repository built once and copied, so both start from the same bytes.
            const fs::path base = sandbox.dir(format("base{}", n));
            make(base, c, size);
            Repo plain(sandbox.root() / format("plain{}", n)), bulk(sandbox.root() / format("bulk{}", n));
            ++n;
            for (const Repo* twin : {&plain, &bulk}) {
                fs::copy(base, twin->path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
                if (c.plant) c.plant(*twin);
            }
            std::vector<std::string> paths = c.paths;
            for (int i = 0; i < size.tracked; ++i) paths.push_back(format("many/t{}.txt", i));
            for (int i = 0; i < size.fresh; ++i) paths.push_back(format("many/n{}.txt", i));

            local_writes_testing::set_bulk_stage_threshold(SIZE_MAX);
            auto by_add = add_paths(plain.path(), paths, true);
            local_writes_testing::set_bulk_stage_threshold(size.threshold);
            local_writes_testing::set_path_budget(c.budget);
            std::string during_failed;
            bool in_during = false;  // its own git runs pass the hook too
            if (c.during) {
                runner_testing::before_run([&](const Args&) {
                    if (in_during) return;
                    in_during = true;
                    try {
                        c.during(bulk);
                    } catch (const std::exception& e) {
                        if (during_failed.empty()) during_failed = e.what();
                    }
                    in_during = false;
                });
            }
            auto by_name = add_paths(bulk.path(), paths, true);
            runner_testing::before_run(nullptr);
            local_writes_testing::set_path_budget(std::nullopt);
            local_writes_testing::set_bulk_stage_threshold(std::nullopt);
            EXPECT_EQ(during_failed, "");

            EXPECT_EQ(by_add.has_value(), !c.refused) << (by_add ? "" : by_add.error());
            EXPECT_EQ(by_name.has_value(), !c.refused) << (by_name ? "" : by_name.error());
            if (!by_add && !by_name) {
                // git names the repository's own folder, which is all that tells the twins apart.
                auto refusal = [](std::string text, const Repo& repo) {
                    const std::string folder = repo.path().string();
                    for (std::size_t at; (at = text.find(folder)) != std::string::npos;) text.replace(at, folder.size(), "<repo>");
                    return text;
                };
                EXPECT_EQ(refusal(by_name.error(), bulk), refusal(by_add.error(), plain));
            }
            EXPECT_EQ(observed(bulk), observed(plain));
            EXPECT_EQ(test::index_shape(bulk), test::index_shape(plain));
            EXPECT_EQ(fs::exists(index_lock(bulk)), fs::exists(index_lock(plain)));
            expect_index_git_uses(bulk, paths.size() >= size.threshold.value_or(kBulkStageThreshold));
            if (after_each) after_each();
            if (!fs::exists(index_lock(plain))) {
                EXPECT_NO_THROW(bulk.git({"add", "--", "new.txt"}));
            }
        }
    }
}

// Files outside every repository, which links planted in the repository's own folder point to;
// they must keep their bytes.
struct Outside {
    explicit Outside(const test::Sandbox& sandbox) : dir(sandbox.dir("outside")) {
        test::write_file(dir / "victim", "35 bytes that belong to someone.\n");
        test::write_file(dir / "linked", "a file with a second name in .git\n");
        test::write_file(dir / "dir" / "owner", "");
        test::write_file(dir / "dir" / "index", "not an index\n");
        before = bytes();
    }
    std::string bytes() const {
        std::string all;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            all += e.path().string() + "\n" + (e.is_regular_file() ? test::read_file(e.path()) : "") + "\n";
        }
        return all;
    }
    fs::path dir;
    std::string before;
};

// Many chosen files go into the index by name rather than through git add's path matching. Each
// case stages the same selection both ways in twin repositories: what comes out (index, diffs,
// status) and git's refusal must be the same, so every refusal stays git add's own. Each runs with
// every path taken by name where it can be, and with many or few other changed files beside it,
// with the real threshold.
TEST(BulkStaging, GivesWhatGitAddGives) {
    test::Sandbox sandbox;
    const Outside outside(sandbox);
    const std::vector<TwinCase> cases = {
        {"new, changed and glob-named files", {"new.txt", "tracked.txt", "a*.txt", "-dash.txt", "名 字?.txt"}, false},
        {"files in folders", {"dir/one.txt", "dir/deep/two.txt"}, false},
        {"a deleted tracked file", {"gone.txt", "new.txt"}, false},
        {"a link", {"link", "new.txt"}, false},
        {"a whole folder", {"dir", "new.txt"}, false},
        {"an ignored file among others", {"new.txt", "skip.log", "tracked.txt"}, true},
        {"a path beyond a link", {"new.txt", "linkdir/one.txt"}, true},
        {"a path outside the tree", {"new.txt", "../outside.txt"}, true},
        {"a path that does not exist", {"new.txt", "never.txt"}, true},
        {"a file inside a nested repository", {"new.txt", "nested/inner.txt"}, false},
        {"the repository's own folder", {"new.txt", ".git/config"}, false},
        {"files outside a sparse checkout",
         {"new.txt", "out/kept.txt", "out/fresh.txt"},
         true,
         [](const Repo& r) { r.write("out/kept.txt", "kept\n"); },
         [](const Repo& r) {
             r.git({"sparse-checkout", "set", "--cone", "many"});
             r.write("out/kept.txt", "changed outside\n");
             r.write("out/fresh.txt", "new outside\n");
         }},
        {"a file where a tracked folder was",
         {"d", "new.txt"},
         false,
         [](const Repo& r) {
             r.write("d/x.txt", "x\n");
             r.write("d/y.txt", "y\n");
         },
         [](const Repo& r) {
             r.remove("d");
             r.write("d", "now a file\n");
         }},
        {"a folder where a tracked file was",
         {"f/g.txt", "new.txt"},
         false,
         [](const Repo& r) { r.write("f", "a file\n"); },
         [](const Repo& r) {
             r.remove("f");
             r.write("f/g.txt", "now in a folder\n");
         }},
        {"a file where a tracked link was",
         {"ln", "new.txt"},
         false,
         [](const Repo& r) { fs::create_symlink("tracked.txt", r.path() / "ln"); },
         [](const Repo& r) {
             r.remove("ln");
             r.write("ln", "now a file\n");
         }},
        {"names that look like pathspec magic",
         {":!bang.txt", ":(glob)g.txt", ":^caret.txt", ":plain.txt", "new.txt"},
         false,
         nullptr,
         [](const Repo& r) {
             for (const char* f : {":!bang.txt", ":(glob)g.txt", ":^caret.txt", ":plain.txt"}) r.write(f, "magic\n");
         }},
    };
    expect_twins_agree(sandbox, cases, [&] { EXPECT_EQ(outside.bytes(), outside.before); });
}

// The same, where git's settings, another git or the command line's length change what git add
// does.
TEST(BulkStaging, GivesWhatGitAddGivesUnderSettingsLocksAndBatches) {
    test::Sandbox sandbox;
    const Outside outside(sandbox);
    const std::vector<TwinCase> cases = {
        {"a new file in a folder that differs only by case, with core.ignoreCase",
         {"Foo/new.txt", "new.txt"},
         false,
         [](const Repo& r) { r.write("foo/old.txt", "old\n"); },
         [](const Repo& r) {
             r.git({"config", "core.ignoreCase", "true"});
             r.write("Foo/new.txt", "new\n");
         }},
        // A content refusal on a file written by name while a folder goes to git add: git add
        // dies and stages nothing, and so must the whole staging.
        {"a file git refuses to convert beside a folder", {"dir", "bad.txt", "new.txt"}, true, nullptr, unconvertible},
        {"a failing required clean filter beside a folder", {"dir", "broken.txt", "new.txt"}, true, nullptr, failing_clean_filter},
        // Someone else's git holds the index: git add's own refusal, and the lock stays theirs.
        {"the index locked by another git",
         {"new.txt", "tracked.txt"},
         true,
         nullptr,
         [](const Repo& r) { r.write(".git/index.lock", ""); }},
        {"add.ignoreErrors with a file git refuses to convert",
         {"dir", "bad.txt", "new.txt"},
         true,
         nullptr,
         [](const Repo& r) {
             r.git({"config", "add.ignoreErrors", "true"});
             unconvertible(r);
         }},
        // git add stages a tracked file inside an ignored folder, names the folder and fails.
        {"a tracked file inside an ignored folder",
         {"build/kept.o", "new.txt"},
         true,
         [](const Repo& r) {
             r.write(".gitignore", "*.log\nbuild/\n");
             r.write("build/kept.o", "kept\n");
             r.git({"add", "-f", "build/kept.o"});
         },
         [](const Repo& r) { r.write("build/kept.o", "edited\n"); }},
        // Links and second names where a program could look for its own files: none is opened,
        // followed or written through, and a folder left by a program that ended is cleared
        // without touching what its names share with files outside.
        {"links and hard links at private names",
         {"new.txt", "tracked.txt"},
         false,
         nullptr,
         nullptr,
         [&](const Repo& r) {
             const fs::path git = r.path() / ".git";
             fs::create_symlink(outside.dir / "victim", git / "index.velto-stage");
             fs::create_symlink(outside.dir / "missing", git / "index.velto-stage.lock");
             fs::create_symlink(outside.dir / "dir", git / "velto-index-link");
             fs::create_symlink(outside.dir / "gone", git / "velto-index-dangling");
             // Left by a program that ended, its copy a second name of a file outside.
             const fs::path stray = test::private_index_left_behind(git / "index");
             ASSERT_FALSE(stray.empty());
             fs::remove(stray / "index");
             fs::create_hard_link(outside.dir / "linked", stray / "index");
             as_left_a_while_ago(r);
         }},
        // git add stages the rest and fails naming the ignored path; staged in small batches, the
        // batches after the one that met it run all the same.
        {"an ignored file in an early one of small batches",
         {"skip.log", "new.txt", "tracked.txt"},
         true,
         nullptr,
         nullptr,
         nullptr,
         64},
        {"a tracked file inside an ignored folder in an early one of small batches",
         {"build/kept.o", "new.txt", "tracked.txt"},
         true,
         [](const Repo& r) {
             r.write(".gitignore", "*.log\nbuild/\n");
             r.write("build/kept.o", "kept\n");
             r.git({"add", "-f", "build/kept.o"});
         },
         [](const Repo& r) { r.write("build/kept.o", "edited\n"); },
         nullptr,
         64},
    };
    expect_twins_agree(sandbox, cases, [&] { EXPECT_EQ(outside.bytes(), outside.before); });
}

// The same for a split index, which names a shared part beside it in the git folder.
TEST(BulkStaging, GivesWhatGitAddGivesOnASplitIndex) {
    test::Sandbox sandbox;
    const std::vector<TwinCase> cases = {
        {"a split index",
         {"new.txt", "tracked.txt", "dir/one.txt"},
         false,
         nullptr,
         [](const Repo& r) { r.git({"update-index", "--split-index"}); }},
        // A shared part that a run on a copy replaced and expired would leave the index naming a
        // file that is gone: the user's git fails, during the staging and after one that failed.
        {.name = "a split index whose shared part expires at once",
         .paths = {"dir", "new.txt", "tracked.txt"},
         .refused = false,
         .change = split_expiring_at_once,
         .during = users_status},
        {.name = "a split index whose shared part expires at once, with a failing clean filter beside a folder",
         .paths = {"dir", "broken.txt", "new.txt"},
         .refused = true,
         .change =
             [](const Repo& r) {
                 failing_clean_filter(r);
                 split_expiring_at_once(r);
             },
         .during = users_status},
    };
    expect_twins_agree(sandbox, cases);
}

// The same for an index reached through links, which git locks and replaces at their end.
TEST(BulkStaging, GivesWhatGitAddGivesThroughTheIndexsLinks) {
    test::Sandbox sandbox;
    const std::vector<TwinCase> cases = {
        // git's lock file locks and replaces the file at the end of the index's links (five at
        // most: a sixth link is replaced itself), and the links stay.
        {.name = "an index linked to a file elsewhere",
         .paths = {"new.txt", "tracked.txt", "dir"},
         .refused = false,
         .plant = [](const Repo& r) { test::link_index(r, {"@/elsewhere/index"}); }},
        {.name = "an index reached through two relative links",
         .paths = {"new.txt", "tracked.txt", "dir"},
         .refused = false,
         .plant = [](const Repo& r) { test::link_index(r, {"kept/link", "index"}); }},
        {.name = "an index six links deep",
         .paths = {"new.txt", "tracked.txt", "dir"},
         .refused = false,
         .plant = [](const Repo& r) { test::link_index(r, {"l1", "l2", "l3", "l4", "l5", "l6"}); }},
        {.name = "an index linked elsewhere, whose target another git holds locked",
         .paths = {"new.txt", "tracked.txt"},
         .refused = true,
         .plant =
             [](const Repo& r) {
                 test::link_index(r, {"@/elsewhere/index"});
                 r.write(".git/elsewhere/index.lock", "");
             }},
    };
    expect_twins_agree(sandbox, cases);
}

// git trusts an entry as clean only when it is older than the index file it was read from.
// Staging by name works on a copy of the index, which must keep the index's time: otherwise a
// change made in the index's own moment, with the size unchanged, is never seen again.
TEST(BulkStaging, AChangeMadeInTheIndexsOwnMomentStillShows) {
    test::Sandbox sandbox;
    Repo repo = Repo::init(sandbox.dir("repo"));
    repo.git({"config", "core.checkStat", "minimal"});  // times and sizes only: the file is rewritten
    const timespec moment[2] = {{1700000000, 0}, {1700000000, 0}};
    auto at_moment = [&](const fs::path& p) { return ::utimensat(AT_FDCWD, p.c_str(), moment, 0) == 0; };
    repo.write("a.txt", "aaaa\n");
    ASSERT_TRUE(at_moment(repo.path() / "a.txt"));
    repo.commit("base");
    repo.write("a.txt", "bbbb\n");
    ASSERT_TRUE(at_moment(repo.path() / "a.txt"));
    ASSERT_TRUE(at_moment(repo.path() / ".git/index"));
    ASSERT_EQ(repo.git({"diff", "--name-only"}), "a.txt\n");  // diff never writes the index

    for (const char* f : {"n1.txt", "n2.txt", "n3.txt"}) repo.write(f, "new\n");
    local_writes_testing::set_bulk_stage_threshold(0);
    auto staged = add_paths(repo.path(), {"n1.txt", "n2.txt", "n3.txt"}, true);
    local_writes_testing::set_bulk_stage_threshold(std::nullopt);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "n1.txt\nn2.txt\nn3.txt\n");
    EXPECT_EQ(repo.git({"diff", "--name-only"}), "a.txt\n");
}

// Whether any process (an orphaned git, its filter) still works inside `dir`.
bool processes_inside(const fs::path& dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::error_code link_ec;
        const fs::path cwd = fs::read_symlink(e.path() / "cwd", link_ec);
        if (!link_ec && (cwd == dir || cwd.string().starts_with(dir.string() + "/"))) return true;
    }
    return false;
}

bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The bytes of every file of the work tree, the repository's own folder aside.
std::string work_tree_bytes(const Repo& repo) {
    std::string all;
    for (auto it = fs::recursive_directory_iterator(repo.path()); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        all += it->path().string() + "\n" + (it->is_regular_file() ? test::read_file(it->path()) : "") + "\n";
    }
    return all;
}

// A program ended in the middle of a staging by name (killed, or terminated as a logout does) leaves
// a repository that git uses at once: the index as it was or wholly staged, no lock of git's taken,
// nothing changed outside the repository's folder. It is ended as each git run of the staging
// starts, and while a slow clean filter (which talks on its error output) holds the run that writes.
TEST(BulkStaging, AStagingEndedAtAnyStepLeavesARepositoryGitUses) {
    test::Sandbox sandbox;
    const fs::path gate = sandbox.root() / "gate", started = sandbox.root() / "filter-started";
    const fs::path base = sandbox.dir("base");
    {
        Repo r = Repo::init(base);
        r.write("tracked.txt", "one\n");
        r.commit("base");
        r.git({"config", "filter.slow.clean",
               "echo cleaning slowly >&2; touch '" + started.string() + "'; while [ -e '" + gate.string() +
                   "' ]; do sleep 0.02; done; cat"});
        r.write(".gitattributes", "slow.txt filter=slow\n");
        r.write("slow.txt", "slow\n");
        r.write("tracked.txt", "two\n");
    }
    std::vector<std::string> paths = {"slow.txt", "tracked.txt", ".gitattributes"};
    for (int i = 0; i < 300; ++i) {
        paths.push_back(format("many/n{}.txt", i));
        test::write_file(base / paths.back(), "new\n");
    }
    int twins = 0;
    const auto twin = [&] {
        Repo r(sandbox.root() / format("twin{}", twins++));
        fs::copy(base, r.path(), fs::copy_options::recursive);
        return r;
    };
    const Repo untouched = twin();
    const Repo added = twin();
    local_writes_testing::set_bulk_stage_threshold(SIZE_MAX);
    ASSERT_TRUE(add_paths(added.path(), paths, true));
    local_writes_testing::set_bulk_stage_threshold(std::nullopt);
    // How many git runs a staging by name makes here.
    int runs = 0;
    {
        const Repo counted = twin();
        runner_testing::before_run([&](const Args&) { ++runs; });
        auto staged = add_paths(counted.path(), paths, true);
        runner_testing::before_run(nullptr);
        ASSERT_TRUE(staged) << staged.error();
        ASSERT_EQ(observed(counted), observed(added));
    }
    ASSERT_GE(runs, 3);

    for (int sig : {SIGKILL, SIGTERM}) {
        for (int step = 0; step <= runs; ++step) {  // 0: while the filter holds the run that writes
            SCOPED_TRACE(format("signal {}, {}", sig, step == 0 ? std::string("inside the slow filter") : format("as git run {} starts", step)));
            const Repo victim = twin();
            const std::string tree_before = work_tree_bytes(victim);
            fs::remove(started);
            if (step == 0) test::write_file(gate, "");
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // The child runs no test code of its own: it only stages, and may be ended anywhere.
                int started_runs = 0;
                if (step > 0) {
                    runner_testing::before_run([&started_runs, step, sig](const Args&) {
                        if (++started_runs == step) ::raise(sig);
                    });
                }
                (void)add_paths(victim.path(), paths, true);
                ::_exit(0);
            }
            if (step == 0) {
                EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return fs::exists(started); }));
                ::kill(child, sig);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
            fs::remove(gate);
            ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return !processes_inside(victim.path()); }));

            const std::string after = observed(victim);
            EXPECT_TRUE(after == observed(untouched) || after == observed(added)) << after;
            EXPECT_FALSE(fs::exists(victim.path() / ".git" / "index.lock"));
            expect_index_git_uses(victim, false);
            EXPECT_EQ(work_tree_bytes(victim), tree_before);
            Args add{"add", "--"};
            add.insert(add.end(), paths.begin(), paths.end());
            EXPECT_NO_THROW(victim.git(add));
            EXPECT_EQ(observed(victim), observed(added));
            // The next staging by name clears what the ended one left in the repository's folder.
            as_left_a_while_ago(victim);
            victim.write("tracked.txt", "three\n");
            auto again = add_paths(victim.path(), paths, true);
            ASSERT_TRUE(again) << again.error();
            expect_index_git_uses(victim);
        }
    }
}

// The index is copied without a lock, so another git may write it before the copy is swapped in:
// the swap must see that and never put back an index without that git's work. Once, the staging
// is made again on a fresh copy; when the index keeps moving, git add takes over.
TEST(BulkStaging, AnIndexWrittenMeanwhileIsNeverOverwritten) {
    struct Case {
        const char* name;
        int user_adds;  // how many of the staging's writing runs a user's `git add` comes before
    } cases[] = {{"once", 1}, {"before every attempt", 100}};
    test::Sandbox sandbox;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Repo repo = Repo::init(sandbox.dir(format("r{}", n++)));
        repo.commit_file("tracked.txt", "one\n", "base");
        std::vector<std::string> paths;
        for (int i = 0; i < 300; ++i) {
            paths.push_back(format("many/n{}.txt", i));
            repo.write(paths.back(), "new\n");
        }
        int adds = 0;
        runner_testing::before_run([&](const Args& args) {
            if (std::find(args.begin(), args.end(), "update-index") == args.end() || adds == c.user_adds) return;
            repo.write(format("user{}.txt", adds), "the user's\n");
            repo.git({"add", format("user{}.txt", adds++)});
        });
        auto staged = add_paths(repo.path(), paths, true);
        runner_testing::before_run(nullptr);
        ASSERT_TRUE(staged) << staged.error();
        const std::string index = repo.git({"ls-files", "--stage"});
        for (int i = 0; i < std::min(adds, 3); ++i) EXPECT_NE(index.find(format("\tuser{}.txt\n", i)), std::string::npos) << i;
        EXPECT_NE(index.find("\tmany/n299.txt\n"), std::string::npos);
        EXPECT_EQ(repo.git({"ls-files", "--others", "--exclude-standard"}), "");
        expect_index_git_uses(repo);
    }
}

// What private work left in the repository's own folder: private folders, and files a FUSE daemon
// keeps in place of one unlinked while still open.
std::string leftovers(const Repo& repo) {
    std::string out;
    for (const auto& e : fs::directory_iterator(repo.path() / ".git")) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("velto-index-") || name.starts_with(".fuse_hidden")) out += name + "\n";
    }
    return out;
}

// Some file systems claim a lock by neither an exclusive rename nor a hard link (FUSE mounts such
// as sshfs, 9p, shared folders of virtual machines), some by a hard link only (bindfs); and FUSE
// keeps a file unlinked while still open as ".fuse_hidden…", which keeps its folder from going. On
// each, a staging of many paths gives what git add gives, the refresh's write-back is git's own or
// none, and nothing of either stays in the repository's folder. bindfs is mounted in a mount
// namespace of the test's own; what no file system here refuses is refused through the swap's
// test hook.
TEST(BulkStaging, GivesWhatGitAddGivesWhereNoExclusiveRenameClaimsTheLock) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool fuse;                        // on a bindfs mirror
        bool refuse_rename, refuse_link;  // besides what the file system itself refuses
        bool swapped;                     // the copy goes in: staged by name, and written back
    } cases[] = {
        {"bindfs: hard links, no exclusive rename", true, false, false, true},
        {"bindfs, with hard links refused as well", true, false, true, false},
        {"here, with the exclusive rename refused", false, true, false, true},
        {"here, with both refused", false, true, true, false},
    };
    test::Sandbox sandbox;
    std::string skipped;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = sandbox.dir(format("row{}", n++));
        // In a child of its own (a mount namespace for a mirror): it hands back what went wrong.
        const auto row = [&]() -> std::string {
            std::string wrong;
            const auto check = [&](bool ok, const std::string& what) {
                if (!ok) wrong += what + "\n";
            };
            fs::path where = dir;
            std::unique_ptr<test::FuseMirror> mirror;
            if (c.fuse) {
                fs::create_directories(dir / "source");
                fs::create_directories(dir / "mirror");
                mirror = std::make_unique<test::FuseMirror>(dir / "source", dir / "mirror", dir / "bindfs.log");
                if (!mirror->problem().empty()) return "skip: " + mirror->problem();
                where = dir / "mirror";
            }
            const Repo base = Repo::init(where / "base");
            base.commit_file("tracked.txt", "one\n", "base");
            base.write("tracked.txt", "two\n");
            std::vector<std::string> paths{"tracked.txt"};
            for (int i = 0; i < 300; ++i) {
                paths.push_back(format("many/n{}.txt", i));
                base.write(paths.back(), "new\n");
            }
            const Repo plain(where / "plain"), bulk(where / "bulk");
            for (const Repo* twin : {&plain, &bulk}) fs::copy(base.path(), twin->path(), fs::copy_options::recursive);

            local_writes_testing::set_bulk_stage_threshold(SIZE_MAX);
            auto by_add = add_paths(plain.path(), paths, true);
            local_writes_testing::set_bulk_stage_threshold(std::nullopt);
            private_index_testing::refuse(c.refuse_rename, c.refuse_link);
            bool git_add = false;
            runner_testing::before_run([&](const Args& args) {
                git_add = git_add || std::find(args.begin(), args.end(), "add") != args.end();
            });
            auto by_name = add_paths(bulk.path(), paths, true);
            runner_testing::before_run(nullptr);
            check(by_add.has_value(), "git add failed: " + (by_add ? "" : by_add.error()));
            check(by_name.has_value(), "the staging failed: " + (by_name ? "" : by_name.error()));
            check(observed(bulk) == observed(plain), "staged otherwise than by git add:\n" + observed(bulk));
            check(git_add != c.swapped, git_add ? "git add took over" : "staged by name");
            check(leftovers(bulk).empty(), "left by the staging: " + leftovers(bulk));

            // The refresh's write-back, beside git's own: a status that may take the lock.
            for (const Repo* twin : {&plain, &bulk}) test::as_fresh_checkout(*twin);
            auto gits = command_output_with_env_timeout(plain.path(), {"status"}, {{"GIT_OPTIONAL_LOCKS", "1"}}, kGitTimeout);
            check(gits && gits->success(), "git status failed");
            check(!index_has_racy_entries(plain.path() / ".git/index"), "git's status wrote nothing back");
            snapshot_testing::set_index_rest(0ns);
            auto read = snapshot(bulk.path(), IndexWriteBack::WhenAtRest);
            snapshot_testing::set_index_rest(std::nullopt);
            private_index_testing::refuse(false, false);
            check(read.has_value(), "the refresh failed: " + (read ? "" : read.error()));
            check(index_has_racy_entries(bulk.path() / ".git/index") != c.swapped,
                  c.swapped ? "not written back" : "written back with no way to claim the lock");
            check(observed(bulk) == observed(plain), "written back otherwise than by git:\n" + observed(bulk));
            check(leftovers(bulk).empty(), "left by the write-back: " + leftovers(bulk));
            return wrong;
        };
        const std::string out = c.fuse ? test::in_private_mounts(row, 240s) : test::in_child(row, 240s);
        if (out.starts_with("skip: ")) {
            skipped += std::string(c.name) + ": " + out.substr(6) + "\n";
            continue;
        }
        EXPECT_EQ(out, "");
    }
    if (!skipped.empty()) GTEST_SKIP() << "rows not run:\n" << skipped;
}

TEST(BranchNames, HostileNamesAreRefusedAndOrdinaryOnesPass) {
    struct Case {
        const char* name;
        std::string input;
        bool valid;
    } cases[] = {
        {"empty", "", false},
        {"blank", " \t ", false},
        {"leading hyphen", "-f", false},
        {"hyphen after spaces", "  --force", false},
        {"hyphen after ideographic space", "\u3000-x", false},
        {"two dots", "a..b", false},
        {"two dots at the start", "..a", false},
        {"trailing dot", "feature.", false},
        {"trailing dot before spaces", "feature. ", false},
        {"line feed", "a\nb", false},
        {"carriage return", "a\rb", false},
        {"only a no-break space", "\u00a0", false},
        {"the previous branch", "@{-1}", false},
        {"an upstream suffix", "main@{u}", false},
        {"at sign alone", "@", false},
        {"at sign alone with spaces", " @ ", false},
        {"at sign inside", "user@host", true},
        {"two at signs", "@@", true},
        {"slash between words", "feature/login", true},
        {"single dot inside", "v1.2", true},
        {"Chinese", "功能/登录", true},
        {"surrounding spaces are not the check's business", " topic ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = validate_branch_name(c.input);
        EXPECT_EQ(result.has_value(), c.valid);
        if (!c.valid) {
            EXPECT_EQ(result.error(), "分支名称无效。");
        }
    }
}

TEST_F(LocalWrites, CreateAndSwitchBranches) {
    const std::string base = repo.commit_file("f.txt", "1\n", "base");

    auto created = create_branch(repo.path().string() + "  ", "功能/登录");
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(current_branch(), "功能/登录");
    EXPECT_EQ((*created)->branch, "功能/登录");
    EXPECT_EQ(repo.rev("功能/登录"), base);

    auto back = checkout_branch(repo.path().string(), "main");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(current_branch(), "main");

    auto again = create_branch(repo.path().string(), "功能/登录");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("Git 命令失败：")) << again.error();
    EXPECT_EQ(current_branch(), "main");
}

TEST_F(LocalWrites, InvalidNamesNeverReachGit) {
    repo.commit_file("f.txt", "1\n", "base");
    // "@{-1}" would mean this branch to git.
    repo.branch("previous");
    repo.checkout("previous");
    repo.checkout("main");
    const std::string refs_before = repo.git({"for-each-ref"});
    for (const std::string name : {"-b", "--orphan", "a..b", "x.", "a\nb", "\u3000-x", "@{-1}", "@"}) {
        SCOPED_TRACE(name);
        for (auto* op : {&create_branch, &checkout_branch}) {
            auto result = op(repo.path().string(), name);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "分支名称无效。");
        }
    }
    EXPECT_EQ(repo.git({"for-each-ref"}), refs_before);
    EXPECT_EQ(current_branch(), "main");
}

class RemoteCheckout : public LocalWrites {
protected:
    void SetUp() override {
        origin.commit_file("f.txt", "1\n", "base");
        origin.branch("dev");
        origin.checkout("dev");
        dev_tip = origin.commit_file("f.txt", "dev\n", "dev work");
        origin.checkout("main");
        clone = Repo::clone(origin.path().string(), sandbox.root() / "clone");
    }
    Result<SnapshotPtr> checkout(const std::string& remote, const std::string& local, const std::string& oid) {
        return checkout_remote_branch(clone.path().string(), remote, local, oid);
    }

    Repo origin = Repo::init(sandbox.dir("origin"));
    Repo clone{fs::path()};
    std::string dev_tip;
};

TEST_F(RemoteCheckout, CreatesATrackingBranchAtTheRemoteTip) {
    auto snap = checkout("origin/dev", "dev-local", dev_tip);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(clone.git_line({"branch", "--show-current"}), "dev-local");
    EXPECT_EQ(clone.head(), dev_tip);
    EXPECT_EQ(clone.git_line({"rev-parse", "--abbrev-ref", "dev-local@{upstream}"}), "origin/dev");
}

TEST_F(RemoteCheckout, UsesTheRemoteTrackingRefWhenALocalBranchOrTagHasTheSameName) {
    const std::string main_tip = clone.head();
    clone.git({"branch", "origin/dev", main_tip});
    clone.git({"tag", "origin/dev", main_tip});

    auto snap = checkout("origin/dev", "dev-local", dev_tip);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(clone.head(), dev_tip);
    EXPECT_EQ(clone.git_line({"config", "branch.dev-local.merge"}), "refs/heads/dev");
    EXPECT_EQ(clone.git_line({"config", "branch.dev-local.remote"}), "origin");
}

TEST_F(RemoteCheckout, RefusesBeforeChangingAnything) {
    struct Case {
        const char* name;
        std::string remote;
        std::string local;
        std::string oid;  // empty: the current remote tip
        std::string expected;
    } cases[] = {
        {"remote name without slash", "dev", "dev-local", "", "远程分支名称无效。"},
        {"remote name with leading hyphen", "-origin/dev", "dev-local", "", "远程分支名称无效。"},
        {"remote name that is an option", "--orphan=x/y", "dev-local", "", "远程分支名称无效。"},
        {"local name with leading hyphen", "origin/dev", "-dev", "", "分支名称无效。"},
        {"local name with two dots", "origin/dev", "a..b", "", "分支名称无效。"},
        {"remote tip moved since it was shown", "origin/dev", "dev-local", "0123456789abcdef0123456789abcdef01234567",
         "远程分支的提交已变化，请刷新后重新检出。"},
    };
    const std::string refs_before = clone.git({"for-each-ref"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto snap = checkout(c.remote, c.local, c.oid.empty() ? dev_tip : c.oid);
        ASSERT_FALSE(snap);
        EXPECT_EQ(snap.error(), c.expected);
    }
    auto git_refuses = checkout("origin/dev", "bad name", dev_tip);
    ASSERT_FALSE(git_refuses);
    EXPECT_TRUE(git_refuses.error().starts_with("Git 命令失败：")) << git_refuses.error();
    EXPECT_EQ(clone.git({"for-each-ref"}), refs_before);
    EXPECT_EQ(clone.git_line({"branch", "--show-current"}), "main");
}

// git shortens names only as far as they stay unambiguous: a tag "x" turns the branch into
// "heads/x" and a local branch "origin/main" turns the upstream into "remotes/origin/main". Every
// answer below comes from full ref names, also with core.warnAmbiguousRefs off.
class AmbiguousNames : public LocalWrites {
protected:
    void SetUp() override {
        origin.commit_file("f.txt", "1\n", "base");
        origin.branch("feature");
        clone = Repo::clone(origin.path().string(), sandbox.root() / "clone");
        clone.git({"branch", "--track", "feature", "origin/feature"});
    }
    Repo origin = Repo::init(sandbox.dir("origin"));
    Repo clone{fs::path()};
};

TEST_F(AmbiguousNames, HeadBranchAndUpstreamComeFromFullRefs) {
    for (bool warn : {true, false}) {
        SCOPED_TRACE(warn ? "warnAmbiguousRefs on" : "warnAmbiguousRefs off");
        clone.git({"config", "core.warnAmbiguousRefs", warn ? "true" : "false"});
        clone.checkout("main");
        clone.git({"tag", "-f", "main"});
        clone.git({"branch", "-f", "origin/main", "HEAD"});
        clone.git({"update-ref", "refs/heads/origin/feature", "HEAD"});

        auto head = head_branch(clone.path());
        ASSERT_TRUE(head) << head.error();
        EXPECT_EQ(*head, std::optional<std::string>("main"));

        auto snap = read_repo(clone.path().string());
        ASSERT_TRUE(snap) << snap.error();
        EXPECT_EQ((*snap)->branch, "main");
        EXPECT_EQ((*snap)->upstream, std::optional<std::string>("origin/main"));
        EXPECT_FALSE((*snap)->incoming.notice) << *(*snap)->incoming.notice;

        // A remote of its own for the branch; the tag must not hide its configuration.
        clone.git({"remote", "add", "mirror", origin.path().string()});
        clone.git({"config", "branch.main.remote", "mirror"});
        auto remote = native_monitor::fetch_remote(clone.path());
        ASSERT_TRUE(remote) << remote.error();
        EXPECT_EQ(*remote, std::optional<std::string>("mirror"));
        clone.git({"config", "branch.main.remote", "origin"});
        clone.git({"remote", "remove", "mirror"});
    }
    clone.git({"checkout", "-q", "--detach"});
    auto detached = head_branch(clone.path());
    ASSERT_TRUE(detached) << detached.error();
    EXPECT_EQ(*detached, std::nullopt);
}

TEST_F(AmbiguousNames, SwitchingToADeletedBranchNeverRecreatesItFromTheRemote) {
    clone.git({"branch", "-D", "feature"});
    const std::string refs_before = clone.git({"for-each-ref"});
    auto switched = checkout_branch(clone.path().string(), "feature");
    ASSERT_FALSE(switched);
    EXPECT_TRUE(switched.error().starts_with("Git 命令失败：")) << switched.error();
    EXPECT_EQ(clone.git({"for-each-ref"}), refs_before);
    EXPECT_EQ(current_branch_of(clone), "main");
}

}  // namespace
}  // namespace velto

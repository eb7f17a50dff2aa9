#include "git/local_writes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "git/monitor/fetch.h"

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
        if (line.starts_with("  size:")) line = "  " + line.substr(line.find("flags:"));
        index += line + "\n";
    }
    return "index:\n" + index + "staged:\n" + repo.git({"diff", "--cached", "--raw"}) + "unstaged:\n" +
           repo.git({"diff", "--raw"}) + "status:\n" + repo.git({"status", "--porcelain=v2"});
}

// "bad.txt", which git refuses to stage: its line feeds would not come back as they are.
void unconvertible(const Repo& repo) {
    repo.git({"config", "core.safecrlf", "true"});
    repo.write(".gitattributes", "bad.txt text eol=crlf\n");
    repo.write("bad.txt", "only line feeds\n");
}

// Many chosen files go into the index by name rather than through git add's path matching. Each
// case stages the same selection both ways in twin repositories: what comes out (index, diffs,
// status) and git's refusal must be the same, so every refusal stays git add's own. Each runs with
// every path taken by name where it can be, and with many or few other changed files beside it,
// with the real threshold.
TEST(BulkStaging, GivesWhatGitAddGives) {
    using Step = void (*)(const Repo&);
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        bool refused;
        Step before_base = nullptr;  // more committed content
        Step change = nullptr;       // more to stage, after the common changes
    } cases[] = {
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
        {"a failing required clean filter beside a folder",
         {"dir", "broken.txt", "new.txt"},
         true,
         nullptr,
         [](const Repo& r) {
             r.git({"config", "filter.fails.clean", "false"});
             r.git({"config", "filter.fails.required", "true"});
             r.write(".gitattributes", "broken.txt filter=fails\n");
             r.write("broken.txt", "never cleaned\n");
         }},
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
    };
    struct Size {
        const char* name;
        std::optional<std::size_t> threshold;  // none: the real one
        int tracked, fresh;                    // other changed files, all chosen too
    } sizes[] = {
        {"every path by name where it can be", 0, 0, 0},
        {"above the threshold", std::nullopt, 300, 20},
        {"below the threshold", std::nullopt, 10, 5},
    };
    test::Sandbox sandbox;
    auto make = [&](const fs::path& dir, const Case& c, const Size& size) {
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
            }
            std::vector<std::string> paths = c.paths;
            for (int i = 0; i < size.tracked; ++i) paths.push_back(format("many/t{}.txt", i));
            for (int i = 0; i < size.fresh; ++i) paths.push_back(format("many/n{}.txt", i));

            local_writes_testing::set_bulk_stage_threshold(SIZE_MAX);
            auto by_add = add_paths(plain.path(), paths, true);
            local_writes_testing::set_bulk_stage_threshold(size.threshold);
            auto by_name = add_paths(bulk.path(), paths, true);
            local_writes_testing::set_bulk_stage_threshold(std::nullopt);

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
            EXPECT_EQ(fs::exists(bulk.path() / ".git/index.lock"), fs::exists(plain.path() / ".git/index.lock"));
            EXPECT_FALSE(fs::exists(bulk.path() / ".git/index.velto-stage"));
        }
    }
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

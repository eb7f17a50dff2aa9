// Velto started from inside git (a hook, `rebase -x`, an editor's terminal) inherits variables that
// point git at another repository, inject configuration or replace the commit identity. None of
// them may reach a child: every run must act on the repository the user opened. Nor may the
// pathspec settings of the user's shell: the program's paths are given to git literally.
#include <gtest/gtest.h>

#include <map>

#include "git/commit_paths.h"
#include "git/local_writes.h"
#include "git/remote.h"
#include "git/runner.h"
#include "git/snapshot.h"
#include "support/remote_harness.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "util/format.h"
#include "worktree/history_diff_loaders.h"

extern char** environ;

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::Repo;

// Every file below `root` with its bytes (links as their target), to prove nothing changed.
std::map<std::string, std::string> tree_bytes(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        if (it->is_symlink()) {
            out[rel] = "link:" + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            out[rel] = test::read_file(it->path());
        } else {
            out[rel] = "dir";
        }
    }
    return out;
}

// The parent's environment as a git hook would leave it: the process's own plus `extra`.
std::vector<std::string> parent_with(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) entries.emplace_back(*e);
    for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
    return entries;
}

struct ParentEnvironment {
    explicit ParentEnvironment(std::vector<std::string> entries) {
        runner_testing::set_parent_environment(std::move(entries));
    }
    ~ParentEnvironment() { runner_testing::set_parent_environment(std::nullopt); }
};

class InheritedEnvironment : public test::SandboxTest {
protected:
    void SetUp() override {
        origin = Repo::init_bare(sandbox.dir("origin.git"));
        Repo seed = Repo::init(sandbox.dir("seed"));
        seed.commit_file("base.txt", "base\n", "base");
        seed.git({"push", "-q", origin.path().string(), "main"});
        opened = Repo::clone(origin.path().string(), sandbox.dir("opened"));
        second = Repo::init(sandbox.dir("second"));
        second.commit_file("other.txt", "other\n", "other history");
        second.write("loose.txt", "untracked in the second repository\n");
        // One commit on the server for the pull to bring.
        seed.commit_file("pulled.txt", "from the server\n", "server change");
        seed.git({"push", "-q", origin.path().string(), "main"});
    }

    Repo origin{fs::path()}, opened{fs::path()}, second{fs::path()};
};

TEST_F(InheritedEnvironment, EveryRunActsOnTheOpenedRepositoryAndCommitsWithTheChosenIdentity) {
    const std::string other = second.path().string();
    const std::string other_git = (second.path() / ".git").string();
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> vars;
    };
    const std::vector<Case> cases = {
        {"GIT_DIR", {{"GIT_DIR", other_git}}},
        {"GIT_WORK_TREE", {{"GIT_WORK_TREE", other}}},
        {"GIT_INDEX_FILE", {{"GIT_INDEX_FILE", other_git + "/index"}}},
        {"GIT_OBJECT_DIRECTORY", {{"GIT_OBJECT_DIRECTORY", other_git + "/objects"}}},
        {"GIT_ALTERNATE_OBJECT_DIRECTORIES", {{"GIT_ALTERNATE_OBJECT_DIRECTORIES", other_git + "/objects"}}},
        {"GIT_COMMON_DIR", {{"GIT_COMMON_DIR", other_git}}},
        {"GIT_NAMESPACE", {{"GIT_NAMESPACE", "intruder"}}},
        {"GIT_QUARANTINE_PATH", {{"GIT_QUARANTINE_PATH", other_git + "/objects"}}},
        {"GIT_CONFIG_PARAMETERS", {{"GIT_CONFIG_PARAMETERS", "'user.name'='Intruder' 'core.worktree'='" + other + "'"}}},
        {"GIT_CONFIG_COUNT",
         {{"GIT_CONFIG_COUNT", "2"},
          {"GIT_CONFIG_KEY_0", "user.email"},
          {"GIT_CONFIG_VALUE_0", "intruder@example.com"},
          {"GIT_CONFIG_KEY_1", "core.worktree"},
          {"GIT_CONFIG_VALUE_1", other}}},
        {"identity",
         {{"GIT_AUTHOR_NAME", "Intruder"},
          {"GIT_AUTHOR_EMAIL", "intruder@example.com"},
          {"GIT_AUTHOR_DATE", "2001-01-01T00:00:00Z"},
          {"GIT_COMMITTER_NAME", "Intruder"},
          {"GIT_COMMITTER_EMAIL", "intruder@example.com"},
          {"GIT_COMMITTER_DATE", "2001-01-01T00:00:00Z"}}},
        {"GIT_LITERAL_PATHSPECS", {{"GIT_LITERAL_PATHSPECS", "1"}}},
        {"GIT_GLOB_PATHSPECS", {{"GIT_GLOB_PATHSPECS", "1"}}},
        {"GIT_NOGLOB_PATHSPECS", {{"GIT_NOGLOB_PATHSPECS", "1"}}},
        {"GIT_ICASE_PATHSPECS", {{"GIT_ICASE_PATHSPECS", "1"}}},
        {"all at once",
         {{"GIT_DIR", other_git},
          {"GIT_WORK_TREE", other},
          {"GIT_INDEX_FILE", other_git + "/index"},
          {"GIT_COMMON_DIR", other_git},
          {"GIT_CONFIG_PARAMETERS", "'user.name'='Intruder'"},
          {"GIT_AUTHOR_NAME", "Intruder"},
          {"GIT_COMMITTER_EMAIL", "intruder@example.com"},
          {"GIT_GLOB_PATHSPECS", "1"},
          {"GIT_ICASE_PATHSPECS", "1"}}},
    };
    const auto second_before = tree_bytes(second.path());
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = "change-" + std::to_string(++round) + ".txt";
        opened.write(file, "chosen\n");
        {
            ParentEnvironment parent(parent_with(c.vars));

            // A pull rebases local commits, so it comes before this round's commit.
            if (round == 1) {
                auto pulled = run_remote(opened.path().string(), "origin", "main", std::nullopt);
                ASSERT_TRUE(pulled) << pulled.error();
                EXPECT_TRUE(fs::exists(opened.path() / "pulled.txt"));
            }

            auto snap = read_repo(opened.path().string());
            ASSERT_TRUE(snap) << snap.error();
            EXPECT_EQ((*snap)->root, fs::canonical(opened.path()).string());
            ASSERT_EQ((*snap)->files.size(), 1u);
            EXPECT_EQ((*snap)->files[0].path, file);

            ASSERT_TRUE(add_paths(opened.path(), {file}, true));
            auto committed = commit_paths(opened.path(), "chosen commit " + file, {file}, "Chosen", "chosen@example.com");
            ASSERT_TRUE(committed) << committed.error();
            EXPECT_TRUE((*committed)->files.empty());

        }
        // Read back with the test's own git, outside the seam.
        EXPECT_EQ(opened.git_line({"log", "-1", "--format=%an <%ae>|%cn <%ce>|%s"}),
                  "Chosen <chosen@example.com>|Chosen <chosen@example.com>|chosen commit " + file);
        EXPECT_EQ(opened.git_line({"status", "--porcelain"}), "");
        EXPECT_EQ(tree_bytes(second.path()), second_before);
    }
}

// The pathspec settings a user's shell may export, each beside a twin where git alone runs the
// same steps without it: staging one path (git add), many (by name, with check-ignore asked
// first), unstaging, the diffs of a file and of a staged one, a commit of some of the staged paths
// and that commit's diff give git's results. Names that differ only in case are where a
// case-insensitive pathspec would reach the other file; each setting, given to git beside the
// program's literal pathspecs, made every one of these runs fail.
TEST_F(InheritedEnvironment, PathspecSettingsOfTheShellLeaveStagingCommitAndDiffAsGitGivesThem) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> vars;
    };
    const std::vector<Case> cases = {
        {"literal", {{"GIT_LITERAL_PATHSPECS", "1"}}},
        {"glob", {{"GIT_GLOB_PATHSPECS", "1"}}},
        {"noglob", {{"GIT_NOGLOB_PATHSPECS", "1"}}},
        {"icase", {{"GIT_ICASE_PATHSPECS", "1"}}},
        {"every one, glob and noglob together as git refuses them",
         {{"GIT_LITERAL_PATHSPECS", "1"},
          {"GIT_GLOB_PATHSPECS", "1"},
          {"GIT_NOGLOB_PATHSPECS", "1"},
          {"GIT_ICASE_PATHSPECS", "1"}}},
    };
    const std::vector<std::string> tracked{"a.txt", "A.txt", "sub/a.txt", "sub/A.txt"};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Repo base = Repo::init(sandbox.dir(format("base{}", n)));
        for (const auto& path : tracked) base.write(path, path + "\n");
        base.commit("base");
        for (const auto& path : tracked) base.write(path, path + " changed\n");
        for (const char* path : {"new.txt", "sub/new.txt"}) base.write(path, "new\n");
        const Repo ours(sandbox.root() / format("ours{}", n)), gits(sandbox.root() / format("gits{}", n));
        ++n;
        for (const Repo* twin : {&ours, &gits}) fs::copy(base.path(), twin->path(), fs::copy_options::recursive);

        std::string file_diff, staged_diff, committed_diff;
        {
            ParentEnvironment parent(parent_with(c.vars));
            auto one = add_paths(ours.path(), {"a.txt"}, true);
            ASSERT_TRUE(one) << one.error();
            local_writes_testing::set_bulk_stage_threshold(0);
            auto many = add_paths(ours.path(), {"sub/a.txt", "new.txt", "sub/new.txt"}, true);
            local_writes_testing::set_bulk_stage_threshold(std::nullopt);
            ASSERT_TRUE(many) << many.error();
            auto unstaged = add_paths(ours.path(), {"sub/a.txt"}, false);
            ASSERT_TRUE(unstaged) << unstaged.error();
            auto file = native_history::load_group_diff(ours.path().string(), "A.txt", false, 0);
            ASSERT_TRUE(file) << file.error();
            file_diff = file->text;
            auto staged = native_history::load_group_diff(ours.path().string(), "new.txt", true, 0);
            ASSERT_TRUE(staged) << staged.error();
            staged_diff = staged->text;
            auto committed = commit_paths(ours.path(), "chosen", {"a.txt", "new.txt"}, "Chosen", "chosen@example.com");
            ASSERT_TRUE(committed) << committed.error();
            auto shown = native_history::commit_diff(ours.path(), ours.head(), "a.txt");
            ASSERT_TRUE(shown) << shown.error();
            committed_diff = *shown;
        }
        gits.git({"add", "--", "a.txt"});
        gits.git({"add", "--", "sub/a.txt", "new.txt", "sub/new.txt"});
        gits.git({"restore", "--staged", "--", "sub/a.txt"});
        EXPECT_EQ(file_diff, gits.git({"diff", "--", "A.txt"}));
        EXPECT_EQ(staged_diff, gits.git({"diff", "--cached", "--", "new.txt"}));
        gits.git({"-c", "user.name=Chosen", "-c", "user.email=chosen@example.com", "commit", "-q", "-m", "chosen", "--",
                  "a.txt", "new.txt"});
        EXPECT_EQ(committed_diff, gits.git({"diff", "HEAD^", "HEAD", "--", "a.txt"}));
        for (const std::vector<std::string>& question :
             {std::vector<std::string>{"ls-files", "-s"}, std::vector<std::string>{"status", "--porcelain"},
              std::vector<std::string>{"log", "--format=%T %an <%ae> %s"}}) {
            EXPECT_EQ(ours.git(question), gits.git(question)) << question[0];
        }
    }
}

class InheritedEnvironmentRemote : public test::RemoteTest {};

TEST_F(InheritedEnvironmentRemote, InjectedConfigurationNeverReachesTheServer) {
    save_identity();
    Repo work = work_clone("work");
    commit_upstream("server.txt", "new\n");
    const auto work_before = work.head();
    ParentEnvironment parent(parent_with({{"GIT_CONFIG_PARAMETERS", "'http.extraHeader'='X-Velto-Leak: 1'"},
                                          {"GIT_CONFIG_COUNT", "1"},
                                          {"GIT_CONFIG_KEY_0", "http.extraHeader"},
                                          {"GIT_CONFIG_VALUE_0", "X-Velto-Leak: 2"},
                                          {"GIT_DIR", (served / kRepoPath).string()}}));
    auto pulled = run_remote(work.path().string(), "origin", "main", identity);
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_NE(work.head(), work_before);
    EXPECT_TRUE(fs::exists(work.path() / "server.txt"));
    expect_only_velto_header();
}

}  // namespace
}  // namespace velto

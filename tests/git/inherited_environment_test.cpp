// Velto started from inside git (a hook, `rebase -x`, an editor's terminal) inherits variables that
// point git at another repository, inject configuration or replace the commit identity. None of
// them may reach a child: every run must act on the repository the user opened.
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
        {"all at once",
         {{"GIT_DIR", other_git},
          {"GIT_WORK_TREE", other},
          {"GIT_INDEX_FILE", other_git + "/index"},
          {"GIT_COMMON_DIR", other_git},
          {"GIT_CONFIG_PARAMETERS", "'user.name'='Intruder'"},
          {"GIT_AUTHOR_NAME", "Intruder"},
          {"GIT_COMMITTER_EMAIL", "intruder@example.com"}}},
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

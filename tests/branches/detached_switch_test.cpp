// A switch away from a detached HEAD, as the branch lists start it: the switch happens as git
// allows it, and the commits it leaves on no ref are named afterwards with the way to keep them,
// exactly those git's own checkout names in a twin repository.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "branches/branch_operations.h"
#include "support/process.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "support/stub_git.h"
#include "util/lines.h"

namespace velto::native_branch_tree {
namespace {

namespace fs = std::filesystem;
using test::Repo;

// What a warning about commits left behind says, in lines that compare across the two languages.
struct Warning {
    std::vector<std::string> commits;  // "id subject", in the order given
    std::string more;                  // how many more, counted, not named ("" for none)
    std::string keep;                  // the id the advice creates a branch from
    bool operator==(const Warning&) const = default;
};

void PrintTo(const Warning& w, std::ostream* os) {
    *os << "{";
    for (const auto& c : w.commits) *os << "[" << c << "]";
    *os << " more=" << w.more << " keep=" << w.keep << "}";
}

std::string after(std::string_view line, std::string_view head) {
    return std::string(line.substr(head.size()));
}

// git's own text: "  <id> <subject>" lines, " ... and N more.", " git branch <new-branch-name> <id>".
std::optional<Warning> git_warning(const std::string& err) {
    if (err.find("Warning: you are leaving") == std::string::npos) return std::nullopt;
    Warning w;
    for_each_line(err, [&](std::string_view line) {
        if (line.starts_with(" ... and ")) {
            w.more = std::string(line.substr(9, line.find(' ', 9) - 9));
        } else if (line.starts_with(" git branch <new-branch-name> ")) {
            w.keep = after(line, " git branch <new-branch-name> ");
        } else if (line.starts_with("  ")) {
            w.commits.push_back(after(line, "  "));
        }
    });
    return w;
}

// The program's notice, read the same way.
Warning notice_warning(const std::string& notice) {
    Warning w;
    for_each_line(notice, [&](std::string_view line) {
        if (line.starts_with("  … 另有 ")) {
            const std::string_view rest = line.substr(std::string_view("  … 另有 ").size());
            w.more = std::string(rest.substr(0, rest.find(' ')));
        } else if (line.starts_with("  git branch <新分支名> ")) {
            w.keep = after(line, "  git branch <新分支名> ");
        } else if (line.starts_with("  ")) {
            w.commits.push_back(after(line, "  "));
        }
    });
    return w;
}

class DetachedSwitch : public test::AppTest {
protected:
    // main: two commits; dev one commit on from the first.
    Repo fresh(const std::string& name) {
        Repo repo = Repo::init(sandbox.dir(name));
        repo.commit_file("a.txt", "1\n", "first");
        repo.branch("dev");
        repo.commit_file("a.txt", "2\n", "second");
        repo.checkout("dev");
        repo.commit_file("d.txt", "d\n", "on dev");
        repo.checkout("main");
        return repo;
    }
    // The program's switch to `branch`, as the branch list's double click starts it.
    std::unique_ptr<VeltoApp> switched(const Repo& repo, const std::string& branch) {
        auto app = make_app();
        app->monitor.auto_fetch = false;
        app->load_repo(repo.path().string());
        settle(*app);
        EXPECT_TRUE(app->snapshot);
        app->switch_local_branch(branch);
        EXPECT_TRUE(app->busy);
        settle(*app);
        EXPECT_FALSE(app->busy);
        return app;
    }
};

TEST_F(DetachedSwitch, TheCommitsLeftOnNoRefAreNamedAsGitNamesThemWithTheWayToKeepThem) {
    struct Case {
        const char* name;
        std::function<void(const Repo&)> arrange;  // from main checked out
        bool switches;                             // git allows the switch to main
    };
    const Case cases[] = {
        {"a commit made on a detached HEAD",
         [](const Repo& r) {
             r.git({"checkout", "-q", "--detach"});
             r.commit_file("b.txt", "b\n", "游离提交");
         },
         true},
        {"five commits: every one named",
         [](const Repo& r) {
             r.git({"checkout", "-q", "--detach"});
             for (int i = 0; i < 5; ++i) r.commit_file("b.txt", std::to_string(i), "提交 " + std::to_string(i));
         },
         true},
        {"seven commits: four named, the rest counted",
         [](const Repo& r) {
             r.git({"checkout", "-q", "--detach"});
             for (int i = 0; i < 7; ++i) r.commit_file("b.txt", std::to_string(i), "提交 " + std::to_string(i));
         },
         true},
        {"commits on a checked-out tag's history",
         [](const Repo& r) {
             r.git({"checkout", "-q", "--detach", "dev"});
             r.commit_file("b.txt", "b\n", "在 dev 之后");
             r.git({"tag", "kept"});
             r.commit_file("b.txt", "c\n", "标签之后");
         },
         true},
        {"a detached HEAD a branch holds", [](const Repo& r) { r.git({"checkout", "-q", "--detach", "dev"}); }, true},
        {"commits a tag holds",
         [](const Repo& r) {
             r.git({"checkout", "-q", "--detach"});
             r.commit_file("b.txt", "b\n", "有标签");
             r.git({"tag", "v1"});
         },
         true},
        {"commits only another work tree's HEAD holds",
         [](const Repo& r) {
             r.git({"checkout", "-q", "--detach"});
             r.commit_file("b.txt", "b\n", "另一个工作树也在这里");
             r.git({"worktree", "add", "-q", "--detach", (r.path().parent_path() / (r.path().filename().string() + "-other")).string()});
         },
         true},
        {"from a branch", [](const Repo& r) { r.checkout("dev"); }, true},
        {"a switch git refuses",
         [](const Repo& r) {
             r.git({"checkout", "-q", "--detach"});
             r.commit_file("a.txt", "3\n", "改了 a");
             r.write("a.txt", "未提交的改动\n");
         },
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "repo" + std::to_string(n++);
        Repo repo = fresh(name);
        c.arrange(repo);
        const std::string head_before = repo.head();
        // The twin is the same repository byte for byte, so git names the same commits there.
        Repo twin(sandbox.root() / (name + "-twin"));
        fs::copy(repo.path(), twin.path(), fs::copy_options::recursive);
        test::ProcessOptions in_twin;
        in_twin.cwd = twin.path().string();
        // The advice is git's, whatever the sandbox's configuration says about it.
        const test::ProcessRun git =
            test::run_process({"git", "-c", "advice.detachedHead=true", "checkout", "main"}, in_twin);
        ASSERT_EQ(git.exit_code == 0, c.switches) << git.err;

        auto app = switched(repo, "main");
        EXPECT_EQ(repo.git_line({"rev-parse", "--abbrev-ref", "HEAD"}), c.switches ? "main" : "HEAD");
        const std::optional<Warning> expected = git_warning(git.err);
        if (!c.switches) {
            EXPECT_TRUE(app->error_message);
            EXPECT_FALSE(app->push_notice);
            EXPECT_EQ(repo.head(), head_before);
            continue;
        }
        EXPECT_FALSE(app->error_message) << *app->error_message;
        if (!expected) {
            EXPECT_FALSE(app->push_notice) << *app->push_notice;
            EXPECT_EQ(app->status_text, "仓库状态已更新");
            continue;
        }
        ASSERT_TRUE(app->push_notice) << git.err;
        EXPECT_TRUE(app->push_notice->starts_with(kLeftBehindPrefix)) << *app->push_notice;
        EXPECT_EQ(notice_warning(*app->push_notice), *expected) << *app->push_notice << "\n" << git.err;
        EXPECT_FALSE(expected->commits.empty());
        EXPECT_EQ(app->status_text, "切换分支提示 · 查看说明");
        EXPECT_EQ(notice_dialog_title(*app->push_notice), "切换分支提示");
        // The switch moved on to the branch as usual.
        EXPECT_EQ(app->snapshot->branch, "main");
        EXPECT_EQ(app->branch_scope, BranchScope::local("main"));
    }
}

TEST_F(DetachedSwitch, TheNoticeSaysWhichCommitIsLeftAndHowToKeepIt) {
    Repo repo = fresh("repo");
    repo.git({"checkout", "-q", "--detach"});
    repo.commit_file("b.txt", "b\n", "游离提交");
    const std::string id = repo.git_line({"rev-parse", "--short", "HEAD"});
    auto app = switched(repo, "main");
    ASSERT_TRUE(app->push_notice);
    EXPECT_EQ(*app->push_notice, "离开游离的 HEAD 时留下了 1 个提交，它不属于任何分支：\n\n  " + id +
                                     " 游离提交\n\n如需保留，现在就可以在终端中从原 HEAD 创建一个新分支：\n  git branch <新分支名> " + id);
}

TEST_F(DetachedSwitch, WhenOnlyTheRefreshFailsTheNoticeFollowsItsMessage) {
    Repo repo = fresh("repo");
    repo.git({"checkout", "-q", "--detach"});
    repo.commit_file("b.txt", "b\n", "游离提交");
    const std::string id = repo.git_line({"rev-parse", "--short", "HEAD"});
    auto app = make_app();
    app->monitor.auto_fetch = false;
    app->load_repo(repo.path().string());
    settle(*app);
    ASSERT_TRUE(app->snapshot);
    // Every status after the switch fails: the switch went through, the read after it did not.
    const fs::path switched = sandbox.root() / "switched";
    test::wrap_git(sandbox, "if [ \"$1\" = switch ]; then \"$REAL_GIT\" \"$@\"; s=$?; mkdir -p '" + switched.string() +
                                "'; exit $s; fi\nif [ \"$1\" = status ] && [ -d '" + switched.string() +
                                "' ]; then echo 'fatal: status refused' >&2; exit 128; fi");
    app->switch_local_branch("main");
    settle(*app);
    ASSERT_TRUE(fs::exists(switched));
    EXPECT_EQ(repo.git_line({"rev-parse", "--abbrev-ref", "HEAD"}), "main");
    ASSERT_TRUE(app->error_message);
    EXPECT_TRUE(app->error_message->starts_with(kRefreshFailedPrefix)) << *app->error_message;
    EXPECT_NE(app->error_message->find("\n\n离开游离的 HEAD 时留下了 1 个提交"), std::string::npos) << *app->error_message;
    EXPECT_NE(app->error_message->find("  " + id + " 游离提交\n"), std::string::npos) << *app->error_message;
    EXPECT_FALSE(app->push_notice);
}

}  // namespace
}  // namespace velto::native_branch_tree

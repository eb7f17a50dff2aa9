// An open repository is its root: a repository nested in another work tree whose .git goes away
// is refused, never read or written as the repository around it, whatever the names above it; the
// hooks git runs there look for their repositories as from the user's shell; a bare repository is
// named as one.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "git/commit_paths.h"
#include "git/local_writes.h"
#include "git/run_hook.h"
#include "git/runner.h"
#include "git/snapshot.h"
#include "support/nested_layouts.h"
#include "support/process.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "support/work_state.h"

namespace velto {
namespace {

using test::Repo;
namespace fs = std::filesystem;

// The dotfiles repository's own bytes, but the .git moved into it from the nested repository.
test::RepoBytes outer_bytes(const Repo& repo) { return test::bytes_of(repo, "moved-git"); }

// A dotfiles repository in the home with a staged change of its own, and a project repository
// nested in its work tree with changes of its own, where the layout puts them.
class OpenRoot : public test::SandboxTest {
protected:
    virtual const test::NestedLayout& layout() const { return test::kNestedLayouts[0]; }
    void SetUp() override {
        outer = Repo::init(layout().home_in(sandbox.root()));
        outer.commit_file(".profile", "export A=1\n", "dotfiles");
        outer.write(".profile", "export A=2\n");
        outer.git({"add", ".profile"});
        inner = Repo::init(layout().root_in(sandbox.root()));  // once the home has its commit
        inner.commit_file("a.txt", "a\n", "project");
        inner.write("a.txt", "a changed\n");
        root = fs::canonical(inner.path()).string();
    }
    // The project's .git goes away while it is open (kept aside, outside its work tree).
    void lose_git() { fs::rename(inner.path() / ".git", outer.path() / "moved-git"); }
    std::string lost_start() const { return std::string(kLostRootPrefix) + root + "\n\n"; }
    // The root's own name, as its work tree in the dotfiles repository names it.
    std::string inner_in_outer() const { return fs::relative(inner.path(), outer.path()).string(); }

    Repo outer{""};
    Repo inner{""};
    std::string root;
};

// The same, in every layout of test::kNestedLayouts.
class OpenRootIn : public OpenRoot, public ::testing::WithParamInterface<test::NestedLayout> {
protected:
    const test::NestedLayout& layout() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Layouts, OpenRootIn, ::testing::ValuesIn(test::kNestedLayouts), test::layout_name);

TEST_P(OpenRootIn, ARootIsCheckedAsItsOwnTopLevel) {
    const fs::path beside = inner.path().parent_path();
    // A linked work tree and a submodule are top levels of their own, with a .git file.
    inner.git({"worktree", "add", "-q", "--detach", (beside / "linked").string()});
    Repo sub_source = Repo::init(sandbox.dir("lib-src"));
    sub_source.commit_file("lib.c", "int x;\n", "lib");
    inner.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub_source.path().string(), "lib"});
    Repo elsewhere = Repo::init(beside / "other");
    fs::create_directories(beside / "other-tree");
    elsewhere.git({"config", "core.worktree", (beside / "other-tree").string()});
    fs::create_directories(inner.path() / "src");
    // A name is any bytes the file system allows, and a root may be reached through a link.
    const std::string blank = "my app", newline = "my\napp", not_utf8 = "my\xff" "app";
    for (const std::string& name : {blank, newline, not_utf8}) Repo::init(beside / name).commit_file("a.txt", "a\n", "named");
    fs::create_directory_symlink(inner.path(), sandbox.root() / "app-link");

    struct Case {
        const char* name;
        fs::path folder;
        bool own;
        std::string reason;  // the refusal's explanation, after the folder
    } cases[] = {
        {"a repository's top level", inner.path(), true, ""},
        {"a linked work tree", beside / "linked", true, ""},
        {"a submodule", inner.path() / "lib", true, ""},
        {"a root reached through a link", sandbox.root() / "app-link", true, ""},
        {"a root whose name holds a blank", beside / blank, true, ""},
        {"a root whose name holds a line break", beside / newline, true, ""},
        {"a root whose name is not UTF-8", beside / not_utf8, true, ""},
        {"a folder inside a repository", inner.path() / "src", false, "此目录中的 .git 已被删除、移走或损坏"},
        {"a repository whose work tree is elsewhere", elsewhere.path(), false,
         "Git 现在把此目录当作另一个仓库的一部分，该仓库的顶层目录是：" + (beside / "other-tree").string() + "。"},
        {"a folder that is gone", beside / "gone", false, "此目录已不存在或无法访问（No such file or directory）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = checked_root(c.folder.string());
        if (c.own) {
            ASSERT_TRUE(checked) << checked.error();
            EXPECT_EQ(checked->native(), fs::canonical(c.folder).native());
            auto snap = snapshot(*checked);
            ASSERT_TRUE(snap) << snap.error();
            EXPECT_EQ((*snap)->root, checked->string());
            // It opens as the user picks it, and what is staged there lands in its own index.
            auto opened = read_repo(c.folder.string());
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_EQ((*opened)->root, checked->string());
            test::write_file(*checked / "new.txt", "new\n");
            auto staged = add_paths(*checked, {"new.txt"}, true);
            ASSERT_TRUE(staged) << staged.error();
            EXPECT_EQ(Repo(*checked).git({"diff", "--cached", "--name-only", "--", "new.txt"}), "new.txt\n");
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_TRUE(checked.error().starts_with(std::string(kLostRootPrefix) + c.folder.string() + "\n\n" + c.reason))
            << checked.error();
    }
}

TEST_P(OpenRootIn, ReadsOfARootWhoseGitWentAwayNeverReachTheRepositoryAroundIt) {
    auto before = snapshot(root);
    ASSERT_TRUE(before) << before.error();
    ASSERT_EQ((*before)->files.size(), 1u);
    lose_git();
    const test::RepoBytes outer_state = outer_bytes(outer);

    auto checked = checked_root(root);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(),
              lost_start() +
                  "此目录中的 .git 已被删除、移走或损坏，Git 在这里已找不到这个仓库。为避免操作落到外层或其他仓库，velto "
                  "已停止读取此仓库，并拒绝对它执行任何操作。请把 .git 恢复到此目录后点击“刷新”；如果仓库已移到别处，请用“打开仓库”"
                  "从新位置打开。");
    for (IndexWriteBack write_back : {IndexWriteBack::Never, IndexWriteBack::WhenAtRest}) {
        auto snap = snapshot(root, write_back);
        ASSERT_FALSE(snap);
        EXPECT_EQ(snap.error(), checked.error());
    }
    // Any run of git in the root: git refuses there rather than answer for the home's repository.
    for (const Args& args : {Args{"status", "--porcelain"}, Args{"add", "--", "a.txt"}, Args{"rev-parse", "HEAD"}}) {
        SCOPED_TRACE(args.front());
        auto ran = git_bytes(root, args);
        ASSERT_FALSE(ran);
        EXPECT_NE(ran.error().find("not a git repository"), std::string::npos) << ran.error();
    }
    EXPECT_EQ(outer_bytes(outer), outer_state);

    // The user's own choice of a folder still looks above it: a sub-folder opens its top level.
    auto chosen = repo_root(root);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->native(), fs::canonical(outer.path()).native());
}

// The check and the write are two runs of git: a .git that goes between them stops the write.
TEST_P(OpenRootIn, AGitRemovedAfterTheCheckStillStopsTheWrite) {
    auto checked = checked_root(root);
    ASSERT_TRUE(checked) << checked.error();
    const test::RepoBytes outer_state = outer_bytes(outer);
    bool lost = false;
    runner_testing::before_run([&](const Args&) {
        if (lost) return;
        lost = true;
        fs::rename(inner.path() / ".git", outer.path() / "moved-git");
    });
    auto staged = add_paths(*checked, {"a.txt"}, true);
    runner_testing::before_run(nullptr);
    ASSERT_TRUE(lost);
    ASSERT_FALSE(staged);
    EXPECT_NE(staged.error().find("not a git repository"), std::string::npos) << staged.error();
    test::RepoBytes after = outer_bytes(outer);
    EXPECT_EQ(after.index, outer_state.index);
    EXPECT_EQ(after.head, outer_state.head);
    EXPECT_EQ(after.refs, outer_state.refs);
    // The project's file is the home's untracked file now, and as it was.
    EXPECT_EQ(after.files.at(inner_in_outer() + "/a.txt"), "a changed\n");
}

TEST_F(OpenRoot, OnlyAKeptRootIsBoundAndACallersOwnCeilingWins) {
    const fs::path kept = fs::canonical(inner.path());
    ASSERT_TRUE(checked_root(kept.string()));
    const fs::path other = sandbox.dir("not-kept");
    const EnvPair mine{"GIT_CEILING_DIRECTORIES", ""};
    // The parent of the root the runner puts on the run's standard input: no path in the list.
    const std::string bound = "/proc/self/fd/0/..";
    struct Case {
        const char* name;
        fs::path cwd;
        EnvPairs env, expected;
        std::optional<std::string> users;  // the user's own GIT_CEILING_DIRECTORIES
    } cases[] = {
        {"a kept root", kept, {{"GIT_FLUSH", "0"}}, {{"GIT_CEILING_DIRECTORIES", bound}, {"GIT_FLUSH", "0"}}},
        {"a kept root named through a longer path", kept / ".", {}, {{"GIT_CEILING_DIRECTORIES", bound}}},
        {"a kept root, with the user's own list after the bound", kept, {}, {{"GIT_CEILING_DIRECTORIES", bound + ":/srv:/home"}},
         "/srv:/home"},
        {"a caller's own ceiling", kept, {mine}, {mine}, "/srv"},
        {"another folder", other, {{"GIT_FLUSH", "0"}}, {{"GIT_FLUSH", "0"}}, "/srv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.users) runner_testing::set_parent_environment(std::vector<std::string>{"GIT_CEILING_DIRECTORIES=" + *c.users});
        EXPECT_EQ(bounded_to_folder(c.cwd, c.env), c.expected);
        runner_testing::set_parent_environment(std::nullopt);
    }
}

// A hook git runs for the program finds the repositories it works in as it does from the user's
// own shell: the dotfiles repository from its folder beside the root, the root from a sub-folder,
// and none above the user's own ceiling.
TEST_P(OpenRootIn, AHookFindsItsRepositoriesAsFromTheUsersShell) {
    fs::create_directories(inner.path().parent_path() / "notes");
    fs::create_directories(inner.path() / "docs");
    const fs::path fenced = outer.path() / "fenced";
    fs::create_directories(fenced / "deeper");
    sandbox.set_env("GIT_CEILING_DIRECTORIES", fenced.string());
    const fs::path seen = sandbox.root() / "seen";
    test::write_file(inner.path() / ".git" / "hooks" / "pre-commit",
                     "#!/bin/sh\nfor f in ../notes docs '" + (fenced / "deeper").string() +
                         "'; do\n  echo \"$f: $(cd \"$f\" && git rev-parse --show-toplevel 2>/dev/null || echo none)\"\n"
                         "done >> '" + seen.string() + "'\necho \"ceilings: $GIT_CEILING_DIRECTORIES\" >> '" + seen.string() + "'\n");
    fs::permissions(inner.path() / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);

    inner.git({"add", "a.txt"});
    auto checked = checked_root(root);
    ASSERT_TRUE(checked) << checked.error();
    auto committed = commit_paths(*checked, "mine", {"a.txt"}, "Zhang San", "zhang@example.com");
    ASSERT_TRUE(committed) << committed.error();
    const std::string program = test::read_file(seen);
    fs::remove(seen);
    // The user's own commit, from the shell (not through the program's runner).
    inner.write("b.txt", "b\n");
    inner.git({"add", "b.txt"});
    const test::ProcessRun theirs =
        test::run_process({"git", "commit", "-q", "-m", "theirs"}, {.stdin_mode = test::Stdin::Null, .cwd = root});
    ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
    const std::string shell = test::read_file(seen);

    const std::string found = "../notes: " + fs::canonical(outer.path()).string() + "\ndocs: " + root + "\n";
    ASSERT_TRUE(shell.starts_with(found)) << shell;
    const std::string users = "ceilings: " + fenced.string() + "\n";
    ASSERT_TRUE(shell.ends_with(users)) << shell;
    // What the program's hook found is what the shell's found, and its list holds the user's own
    // after the bound, which names no folder a hook works in.
    EXPECT_EQ(program.substr(0, program.rfind("ceilings: ")), shell.substr(0, shell.size() - users.size()));
    EXPECT_TRUE(program.ends_with("ceilings: /proc/self/fd/0/..:" + fenced.string() + "\n")) << program;
}

// Whether a folder is a bare repository is git's answer in that folder, not its name.
TEST_F(OpenRoot, ABareRepositoryIsNamedAsOne) {
    Repo::init_bare(sandbox.dir("project.git"));
    Repo::init_bare(sandbox.dir("plainly-named"));
    Repo::init_bare(outer.path() / "mirrors" / "inside.git");
    const fs::path colon = sandbox.root() / "备份 10:30";
    Repo::init_bare(colon / "project.git");
    const fs::path looks_bare = sandbox.dir("looks.git");
    const auto bare = [](const fs::path& folder) {
        const std::string f = folder.string();
        return std::string(kBareRepositoryPrefix) + f +
               "\n\n裸仓库只保存提交历史和分支，没有可以查看、暂存或提交的工作区文件，velto 无法直接打开它。请先将它克隆到新的本地目录，"
               "再打开克隆出的目录：可以在终端运行 git clone \"" +
               f + "\" 新目录；如果它来自远程服务器，也可以点击“克隆远程仓库”，从远程地址克隆。";
    };
    struct Case {
        const char* name;
        fs::path folder;
        std::string expected_start;
    } cases[] = {
        {"a bare repository", sandbox.root() / "project.git", bare(sandbox.root() / "project.git")},
        {"a bare repository without the usual name", sandbox.root() / "plainly-named", bare(sandbox.root() / "plainly-named")},
        {"a bare repository inside a work tree", outer.path() / "mirrors" / "inside.git",
         bare(outer.path() / "mirrors" / "inside.git")},
        {"a bare repository under a ':'", colon / "project.git", bare(colon / "project.git")},
        {"a plain folder with the usual name", looks_bare, std::string(kNotRepositoryPrefix) + looks_bare.string() + "\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = read_repo(c.folder.string());
        ASSERT_FALSE(opened);
        EXPECT_TRUE(opened.error().starts_with(c.expected_start)) << opened.error();
        EXPECT_EQ(bare_repository_message(c.folder.string()).has_value(), c.expected_start.starts_with(kBareRepositoryPrefix));
    }
    // A folder inside a bare repository is not one itself, whatever the names above it.
    for (const fs::path& inside : {sandbox.root() / "project.git" / "refs", colon / "project.git" / "refs"}) {
        SCOPED_TRACE(inside.string());
        EXPECT_FALSE(bare_repository_message(inside.string()));
        auto opened = read_repo(inside.string());
        ASSERT_FALSE(opened);
        EXPECT_FALSE(opened.error().starts_with(kBareRepositoryPrefix)) << opened.error();
    }
}

}  // namespace
}  // namespace velto

// Literal .gitignore rules against real repositories: the exact bytes appended, which paths git
// stops listing, and every refusal leaving the file as it was.
#include "worktree/gitignore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "app/app_fixture.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "util/format.h"

namespace velto::native_gitignore {
namespace {

namespace fs = std::filesystem;
using test::Repo;

// The placeholder takes the offending path, so the tests build the expected text with format() for
// each path.
constexpr const char* kRefusedPath = "不能安全地将此路径加入 .gitignore：{}";
constexpr const char* kNotUntracked = "所选文件已被跟踪、忽略或删除，请刷新列表后重试。";
constexpr const char* kNotRegular = "仓库根目录的 .gitignore 不是普通文件，已拒绝写入。";

TEST(LiteralRule, EscapesEverySpecialCharacter) {
    // The slash in front ties a rule to the root of the repository, so it does not match a file of
    // the same name deeper down. Without the backslashes "#notes" would be a comment, "!keep"
    // would take a pattern back, and git would drop the blank at the end of "trailing ".
    struct Case {
        const char* path;
        const char* rule;
    } cases[] = {
        {"a b.txt", "/a\\ b.txt"},
        {"build[1].log", "/build\\[1\\].log"},
        {"#notes", "/\\#notes"},
        {"!keep", "/\\!keep"},
        {"x*?", "/x\\*\\?"},
        {"sub/file.txt", "/sub/file.txt"},
        {"中文 目录/文件.txt", "/中文\\ 目录/文件.txt"},
        {"trailing ", "/trailing\\ "},
        {"sub/.gitignore", "/sub/.gitignore"},
        {"..hidden", "/..hidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto rule = literal_rule(c.path);
        ASSERT_TRUE(rule) << rule.error();
        EXPECT_EQ(*rule, c.rule);
    }
}

TEST(LiteralRule, RefusesPathsNoRuleCanNameExactly) {
    // The length is given because a plain C string would end at the NUL and leave just "a", a
    // perfectly good path.
    const std::string with_nul("a\0b", 3);
    // Refused are forms that git does not use for a file, such as an absolute path, a final slash
    // or a dot component, and names with a line break, a backslash or a NUL. The root .gitignore
    // is refused too, while sub/.gitignore above is accepted.
    for (const std::string& path : std::vector<std::string>{
             "", ".gitignore", "/abs", "dir/", "a//b", "./a", "a/./b", "a/..", "../a", "a\nb", "a\rb", "a\\b", with_nul}) {
        SCOPED_TRACE(path);
        auto rule = literal_rule(path);
        // Stops the test here on an unexpected rule, since error() may only be read from a result
        // that holds one.
        ASSERT_FALSE(rule);
        EXPECT_EQ(rule.error(), format(kRefusedPath, path));
    }
}

TEST(AppendedText, LineBreakFirstOnlyWhenMissingAndEndingFromTheContent) {
    const std::vector<std::string> rules = {"/a", "/b"};
    // One pair of line breaks in the content makes the new lines end in \r\n as well. A lone \r at
    // the end needs just the \n: "x\r\ny\r" followed by "\n/a\r\n" turns the last line into
    // "y\r\n" and puts the rule on a line of its own.
    struct Case {
        const char* name;
        std::string content;
        std::string text;
    } cases[] = {
        {"empty", "", "/a\n/b\n"},
        {"last line ended", "x\n", "/a\n/b\n"},
        {"no final line break", "x", "\n/a\n/b\n"},
        {"carriage returns", "x\r\ny", "\r\n/a\r\n/b\r\n"},
        {"carriage returns, ended", "x\r\n", "/a\r\n/b\r\n"},
        {"a lone carriage return completes its line", "x\r\ny\r", "\n/a\r\n/b\r\n"},
        {"a lone carriage return in a file of line feeds", "x\ny\r", "\n/a\n/b\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(appended_text(c.content, rules), c.text);
    }
}

// Sets up a real repository with one tracked file, one ignored file and several untracked ones,
// then judges ignore_files() from outside: by the bytes of .gitignore, by the state of the file on
// disk and by what git itself lists.
class IgnoreFiles : public test::SandboxTest {
protected:
    void SetUp() override {
        repo.commit_file("tracked.txt", "t\n", "base");
        // "a b.txtx" differs from "a b.txt" by one letter at the end and shows up a rule that
        // matches too much. The names with brackets, # and * do the same for missing escapes.
        for (const char* f : {"a b.txt", "a b.txtx", "build[1].log", "sub/file.txt", "中文.txt", "#hash", "x*?"}) {
            repo.write(f, "u\n");
        }
        repo.write("ignored.log", "i\n");
        // ignored.log is ignored through the repository's private exclude file, so this works
        // without a .gitignore, which many cases need to be absent.
        repo.write(".git/info/exclude", "ignored.log\n");
    }
    fs::path gitignore() const { return repo.path() / ".gitignore"; }
    // What git lists as untracked and not ignored, .gitignore itself left out.
    std::vector<std::string> untracked() const {
        std::vector<std::string> out;
        // With -z git ends each entry with a NUL and leaves names unquoted, so blanks and Chinese
        // characters come through as they are.
        std::string listing = repo.git({"ls-files", "--others", "--exclude-standard", "-z"});
        for (std::size_t pos = 0; pos < listing.size();) {
            // The loop counts on that closing NUL: the next entry starts one character after it,
            // and the listing ends there after the last one.
            std::size_t nul = listing.find('\0', pos);
            std::string entry = listing.substr(pos, nul - pos);
            if (entry != ".gitignore") out.push_back(entry);
            pos = nul + 1;
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Takes paths out of the current listing. Called before the append it gives the expected
    // result; called after it, it leaves the listing unchanged if git has stopped naming those
    // paths.
    std::vector<std::string> untracked_without(std::vector<std::string> paths) {
        auto all = untracked();
        std::erase_if(all, [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) != paths.end(); });
        return all;
    }
    // Looks at the name itself and does not follow a link. When nothing is there the structure
    // stays zeroed, so two looks at a missing file compare equal.
    struct stat lstat_of(const fs::path& p) const {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st;
    }
    // The refusal leaves whatever is at the name exactly as it was.
    void expect_refused(const std::vector<std::string>& paths, const std::string& message) {
        struct stat before = lstat_of(gitignore());
        std::error_code ec;
        // symlink_status() does not follow a link, so a link to a regular file does not count as
        // one, and its target is not read as if it were .gitignore.
        const bool regular = fs::is_regular_file(fs::symlink_status(gitignore(), ec));
        const std::string bytes = regular ? test::read_file(gitignore()) : "";
        // git would wait on a FIFO as long as it is there.
        const bool fifo = S_ISFIFO(before.st_mode);
        const auto listed = fifo ? std::vector<std::string>{} : untracked();
        auto result = ignore_files(repo.path().string(), paths);
        // Inside a helper ASSERT leaves just the helper; the calling test goes on with its next
        // case.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), message);
        struct stat after = lstat_of(gitignore());
        // The same inode means the file was not replaced by another one; the same time and size
        // mean it was not written in place either.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(after.st_size, before.st_size);
        if (regular) { EXPECT_EQ(test::read_file(gitignore()), bytes); }
        if (!fifo) { EXPECT_EQ(untracked(), listed); }
    }
    // Initialised after the sandbox of the base class and before SetUp() runs, which already
    // commits into it.
    Repo repo = Repo::init(sandbox.dir("repo"));
};

TEST_F(IgnoreFiles, AppendsExactBytesAndGitDropsExactlyThePaths) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no .gitignore
        std::vector<std::string> paths;
        std::string after;
    } cases[] = {
        {"absent file is created", std::nullopt, {"a b.txt"}, "/a\\ b.txt\n"},
        {"empty file", "", {"a b.txt", "build[1].log"}, "/a\\ b.txt\n/build\\[1\\].log\n"},
        {"last line ended", "*.tmp\n", {"sub/file.txt"}, "*.tmp\n/sub/file.txt\n"},
        {"no final newline", "*.tmp", {"sub/file.txt"}, "*.tmp\n/sub/file.txt\n"},
        {"carriage returns", "*.tmp\r\n", {"中文.txt", "#hash"}, "*.tmp\r\n/中文.txt\r\n/\\#hash\r\n"},
        {"carriage returns, no final break", "*.tmp\r\n*.bak", {"x*?"}, "*.tmp\r\n*.bak\r\n/x\\*\\?\r\n"},
        {"a lone carriage return", "*.tmp\r\n*.bak\r", {"x*?"}, "*.tmp\r\n*.bak\r\n/x\\*\\?\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the file. Rules left from the case before would hide paths that
        // ignore_files() would then refuse as already ignored.
        fs::remove(gitignore());
        if (c.before) test::write_file(gitignore(), *c.before);
        // Taken after the old content is in place and before the append, so it already reflects
        // rules such as *.tmp and lacks just the paths of this case.
        const auto expected = untracked_without(c.paths);
        auto result = ignore_files(repo.path().string(), c.paths);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(test::read_file(gitignore()), c.after);
        // "a b.txtx" stays listed beside "a b.txt": each rule names exactly its path.
        EXPECT_EQ(untracked(), expected);
        // On success the result carries a snapshot read from the repository, whose root is the
        // resolved path.
        EXPECT_EQ((*result)->root, fs::canonical(repo.path()).string());
    }
    // A user's last rule written with a lone carriage return still matches after the append.
    test::write_file(gitignore(), "/a\\ b.txt\r");
    ASSERT_TRUE(ignore_files(repo.path().string(), {"x*?"}));
    // "a b.txt" was not asked for this time; the old rule alone has to hide it. The \n written
    // before the new rule turns its ending into \r\n, and git ignores a carriage return right
    // before a line feed.
    EXPECT_EQ(untracked(), untracked_without({"a b.txt", "x*?"}));
}

TEST_F(IgnoreFiles, CreatedFileTakesTheUsualMode) {
    // The mask belongs to the whole process, so it is put back directly after the call, before an
    // assertion can end the test. With 022 the usual 0666 for new files becomes 0644.
    const mode_t old_mask = ::umask(022);
    auto result = ignore_files(repo.path().string(), {"a b.txt"});
    ::umask(old_mask);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(lstat_of(gitignore()).st_mode & 0777, 0644u);
}

TEST_F(IgnoreFiles, RefusalsWriteNothing) {
    // The target of the link case. Writing through the link would change this file, so its content
    // is compared after every case.
    const fs::path outside = sandbox.dir("elsewhere") / "target.txt";
    test::write_file(outside, "not yours\n");
    // Several cases put a good path in front of a bad one. The call has to refuse them as a whole;
    // adding the good path first and then failing would change the file.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> paths;
        std::string message;
    } cases[] = {
        {"no paths", [] {}, {}, "请选择未跟踪文件。"},
        {"a path no rule names", [] {}, {"a b.txt", "dir/"}, format(kRefusedPath, "dir/")},
        {"a tracked path among untracked ones", [] {}, {"a b.txt", "tracked.txt"}, kNotUntracked},
        {"an ignored path", [] {}, {"ignored.log"}, kNotUntracked},
        {"a path that is gone", [] {}, {"missing.txt"}, kNotUntracked},
        {"a link as .gitignore", [&] { fs::create_symlink(outside, gitignore()); }, {"a b.txt"}, kNotRegular},
        {"a folder as .gitignore", [&] { fs::create_directory(gitignore()); }, {"a b.txt"}, kNotRegular},
        {"a FIFO as .gitignore", [&] { ASSERT_EQ(::mkfifo(gitignore().c_str(), 0644), 0); }, {"a b.txt"}, kNotRegular},
        {"not UTF-8", [&] { test::write_file(gitignore(), "ok\n\xff\xfe\n"); }, {"a b.txt"},
         ".gitignore 不是 UTF-8 文件，已拒绝写入以免损坏内容。"},
        {"a tracked path while .gitignore exists", [&] { test::write_file(gitignore(), "keep\n"); },
         {"tracked.txt"}, kNotUntracked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // remove_all() because the case before may have left a folder, a link or a FIFO. A link is
        // removed itself, not its target.
        fs::remove_all(gitignore(), ec);
        c.prepare();
        expect_refused(c.paths, c.message);
        EXPECT_EQ(test::read_file(outside), "not yours\n");
    }
    fs::remove_all(gitignore());
    const std::string plain = sandbox.dir("plain").string();
    auto outside_repo = ignore_files(plain, {"a"});
    ASSERT_FALSE(outside_repo);
    // Just the beginning is compared; what follows the line break is not fixed by this test.
    EXPECT_TRUE(outside_repo.error().starts_with("仓库目录已不再是独立的 Git 仓库：" + plain + "\n")) << outside_repo.error();
}

TEST_F(IgnoreFiles, WhatIsPutThereAfterTheInspectionIsWhatGetsChecked) {
    const fs::path outside = sandbox.dir("elsewhere") / "target.txt";
    struct Case {
        const char* name;
        std::optional<std::string> before;
        // Runs inside ignore_files(), after it has looked at .gitignore and before it writes, and
        // puts something else at that name. The checks must hold for what is there at the time of
        // writing.
        std::function<void()> plant;
        std::optional<std::string> after;  // none: refused as not a regular file
    } cases[] = {
        {"absent, then a link", std::nullopt, [&] { fs::create_symlink(outside, gitignore()); }, std::nullopt},
        {"absent, then a file without final newline", std::nullopt, [&] { test::write_file(gitignore(), "*.o"); },
         "*.o\n/a\\ b.txt\n"},
        {"absent, then a FIFO", std::nullopt, [&] { ::mkfifo(gitignore().c_str(), 0644); }, std::nullopt},
        {"a file, then a link", "*.o\n",
         [&] {
             fs::remove(gitignore());
             fs::create_symlink(outside, gitignore());
         },
         std::nullopt},
        {"a file, then another file without final newline", "*.o\n",
         [&] {
             // Written beside the target and renamed over it, so the name gets a different inode,
             // as when an editor saves by replacing the file.
             test::write_file(repo.path() / "other", "*.a");
             fs::rename(repo.path() / "other", gitignore());
         },
         "*.a\n/a\\ b.txt\n"},
        {"a file, then a FIFO", "*.o\n",
         [&] {
             fs::remove(gitignore());
             ::mkfifo(gitignore().c_str(), 0644);
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(gitignore(), ec);
        test::write_file(outside, "not yours");
        if (c.before) test::write_file(gitignore(), *c.before);
        bool planted = false;
        native_gitignore_testing::set_after_inspect([&] {
            // exchange() returns the old value and sets the flag, so the swap happens once even if
            // the hook is called again. The flag also proves afterwards that the hook ran at all.
            if (!std::exchange(planted, true)) c.plant();
        });
        auto result = ignore_files(repo.path().string(), {"a b.txt"});
        // The hook is global and refers to local variables of this round, so it is removed before
        // an assertion can leave the test.
        native_gitignore_testing::set_after_inspect(nullptr);
        EXPECT_TRUE(planted);
        EXPECT_EQ(test::read_file(outside), "not yours");
        if (c.after) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(test::read_file(gitignore()), *c.after);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), kNotRegular);
        }
    }
}

TEST_F(IgnoreFiles, AFailedWriteLeavesTheFileAsItWas) {
    // One round with a file to preserve and one without. In the second the failed write must not
    // leave an empty or partial .gitignore behind.
    for (std::optional<std::string> before : {std::optional<std::string>("*.o\n"), std::optional<std::string>()}) {
        SCOPED_TRACE(before ? "existing file" : "new file");
        fs::remove(gitignore());
        if (before) test::write_file(gitignore(), *before);
        native_gitignore_testing::set_write_limit(5);  // "/sub/file.txt" cut to "/sub/" would ignore the folder
        auto result = ignore_files(repo.path().string(), {"sub/file.txt"});
        // The limit holds until it is taken back, so this comes before the assertions; otherwise a
        // failure here would spoil the writes of later tests.
        native_gitignore_testing::set_write_limit(std::nullopt);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "无法写入 .gitignore：磁盘空间不足。.gitignore 保持原样，没有被修改。");
        // A file that was not there is still not there.
        if (before) {
            EXPECT_EQ(test::read_file(gitignore()), *before);
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(gitignore())));
        }
        const auto listed = untracked();
        // git still lists the file, so no part of the rule has taken effect.
        EXPECT_NE(std::find(listed.begin(), listed.end(), "sub/file.txt"), listed.end());
    }
}

TEST_F(IgnoreFiles, ManyPathsAreCheckedWithinTheCommandLineLimit) {
    // A hundred thousand long paths could never go on one command line; the check still answers.
    std::vector<std::string> paths;
    // Each path has 8 + 40 + 1 characters and up to five digits, 50 to 54 in all, which adds up to
    // about 5.4 million bytes for the list.
    for (int i = 0; i < 100000; ++i) paths.push_back(format("missing/{}/{}", std::string(40, 'n'), i));
    expect_refused(paths, kNotUntracked);

    // Several hundred real files, every one of them named by its own rule.
    std::vector<std::string> real;
    for (int i = 0; i < 300; ++i) {
        // The blank in each name makes every rule depend on its escape, not just on the number at
        // the end.
        real.push_back(format("many/f {}.txt", i));
        repo.write(real.back(), "m\n");
    }
    auto done = ignore_files(repo.path().string(), real);
    ASSERT_TRUE(done) << done.error();
    // Both sides are read after the append, so they agree exactly when none of the new paths is
    // listed any more.
    EXPECT_EQ(untracked(), untracked_without(real));

    // And a few in small batches, when the budget is tiny.
    native_gitignore_testing::set_batch_budget(24);
    // The three names take 7 + 12 + 10 = 29 bytes in UTF-8, more than the 24 set above, so the
    // check has to put its answer together from several batches.
    auto batched = ignore_files(repo.path().string(), {"a b.txt", "build[1].log", "中文.txt"});
    native_gitignore_testing::set_batch_budget(std::nullopt);
    ASSERT_TRUE(batched) << batched.error();
    EXPECT_EQ(untracked(), untracked_without({"a b.txt", "build[1].log", "中文.txt"}));
    expect_refused({"a b.txt"}, kNotUntracked);  // now ignored: asking again is refused
}

// ---- The job start -------------------------------------------------------------------------

class IgnoreJob : public test::AppTest {};

TEST_F(IgnoreJob, StartsOnlyWithARepositoryPathsAndNoOtherJob) {
    Repo repo = Repo::init(sandbox.dir("repo"));
    repo.commit_file("t.txt", "t\n", "base");
    repo.write("new.txt", "n\n");
    auto app = make_app();
    app->ignore_selected_files({"new.txt"});
    EXPECT_FALSE(app->busy);  // no repository open

    // The lambda is called on the spot, so the marker for work off the GUI thread lives just as
    // long as the read and is gone before the snapshot is applied.
    auto snap = [&] {

        runner_testing::OffGuiThread off_gui;  // the test's own read, as a load job makes it

        return read_repo(repo.path().string());

    }();
    ASSERT_TRUE(snap) << snap.error();
    app->apply_snapshot(*snap, false);
    // A repository is open now, so it is the empty list alone that keeps the job from starting.
    app->ignore_selected_files({});
    EXPECT_FALSE(app->busy);
    app->ignore_selected_files({"new.txt"});
    // The flag and the status text are set by the call itself. The job is finished later by
    // settle(), which is why both can be checked in between.
    EXPECT_TRUE(app->busy);
    EXPECT_EQ(app->status_text, "正在更新 .gitignore…");
    // Counted while the first job is under way, so that a second thread would show up as a larger
    // number.
    const std::size_t started = threads.size();
    app->ignore_selected_files({"new.txt"});
    EXPECT_EQ(threads.size(), started);  // one job at a time
    settle(*app);
    EXPECT_FALSE(app->busy);
    EXPECT_EQ(app->status_text, "仓库状态已更新");
    // A single line for the path: the request made while busy was dropped, not kept for later.
    EXPECT_EQ(repo.read(".gitignore"), "/new.txt\n");
    EXPECT_FALSE(app->error_message);
}

}  // namespace
}  // namespace velto::native_gitignore

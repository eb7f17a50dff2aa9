/*
 * Checks the recent repository list from both ends: where its JSON file lives, what reading
 * accepts, what writing leaves on disk, and whether a listed path still has Git metadata. The
 * tests call the functions directly and build their files under the fixture's sandbox. Reading has
 * no error channel, so a damaged file shows up as an empty vector, while writing returns a result
 * whose error text begins with the step that failed. Several tests write a file and read it back,
 * so the two directions must agree on the format.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "repos/recent_list.h"
#include "env_cases.h"
#include "support/sandbox.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class RecentListTest : public test::SandboxTest {
protected:
    // Sorted because directory_iterator gives no order. Dot files are listed too, so a forgotten
    // temporary would show up in a comparison with the expected names.
    std::vector<std::string> folder_names(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(RecentListTest, FileLocationFollowsTheEnvironmentInItsOwnOrder) {
    struct Case {
        const char* name;
        // The optionals keep "unset" apart from "set but empty": an empty APPDATA still wins over
        // the other two and yields a relative path.
        std::optional<std::string> appdata, userprofile, home;
        std::string expected;
    };
    const Case cases[] = {
        {"appdata wins", "/a", "/u", "/h", "/a/velto/repositories.json"},
        {"empty appdata is relative", "", "/u", "/h", "velto/repositories.json"},
        {"userprofile before home", std::nullopt, "/u", "/h", "/u/.config/velto/repositories.json"},
        {"home", std::nullopt, std::nullopt, "/h", "/h/.config/velto/repositories.json"},
        {"working folder last", std::nullopt, std::nullopt, std::nullopt, "./.config/velto/repositories.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::set_or_unset(sandbox, "APPDATA", c.appdata);
        test::set_or_unset(sandbox, "USERPROFILE", c.userprofile);
        test::set_or_unset(sandbox, "HOME", c.home);
        EXPECT_EQ(recent_file().string(), c.expected);
    }
}

TEST_F(RecentListTest, ReadKeepsValidEntriesVerbatimWithDuplicates) {
    fs::path file = sandbox.root() / "repositories.json";
    // A leading space makes a path relative; a trailing separator still leaves a last name.
    write_file(file, R"([" /lead", "", "rel/path", "/", "/x/..", "/x/y/", "/x/y", "/x/y", "  "])");
    // "/" and "/x/.." are absolute but do not end in a real name, so they go as well. "/x/y/" and
    // "/x/y" stay as two different strings, and the repeated "/x/y" is not merged.
    EXPECT_EQ(read_recent_list(file), (std::vector<std::string>{"/x/y/", "/x/y", "/x/y"}));
}

TEST_F(RecentListTest, DamagedFileReadsAsEmptyList) {
    struct Case {
        const char* name;
        const char* text;
    };
    // One wrong element spoils the whole file: ["/a", 3] gives nothing, not "/a". This differs
    // from unsuitable strings in a sound array, which are skipped one by one.
    const Case cases[] = {
        {"not json", "[\"/a\""},
        {"object", R"({"paths": ["/a"]})"},
        {"non-string element", R"(["/a", 3])"},
        {"trailing data", R"(["/a"] x)"},
    };
    fs::path file = sandbox.root() / "repositories.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file, c.text);
        EXPECT_TRUE(read_recent_list(file).empty());
    }
    EXPECT_TRUE(read_recent_list(sandbox.root() / "missing.json").empty());
}

TEST_F(RecentListTest, PersistWritesThePrettyArrayAtomicallyWithOwnerOnlyMode) {
    fs::path file = sandbox.root() / "cfg" / "velto" / "repositories.json";
    ASSERT_TRUE(native_repo_delete::persist_recent(file, {"/a/仓库", "/b"}));
    EXPECT_EQ(read_file(file), "[\n  \"/a/仓库\",\n  \"/b\"\n]");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that stat puts into the same field.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(folder_names(file.parent_path()), std::vector<std::string>{"repositories.json"});

    // Saving again replaces the existing file, and an empty list is written as "[]" on one line.
    ASSERT_TRUE(native_repo_delete::persist_recent(file, {}));
    EXPECT_EQ(read_file(file), "[]");
    EXPECT_EQ(read_recent_list(file), std::vector<std::string>{});
}

TEST_F(RecentListTest, PersistFailuresNameTheStepAndLeaveNoTemporary) {
    // A file where the folder should be.
    write_file(sandbox.root() / "blocked", "x");
    auto folder = native_repo_delete::persist_recent(sandbox.root() / "blocked" / "repositories.json", {"/a"});
    ASSERT_FALSE(folder);
    // Only the beginning is compared, so the detail after the colon may vary.
    EXPECT_TRUE(folder.error().starts_with("无法创建最近仓库配置目录：")) << folder.error();

    // A folder where the file should be: the rename fails and the temporary goes.
    fs::path target = sandbox.dir("cfg") / "repositories.json";
    fs::create_directory(target);
    auto rename = native_repo_delete::persist_recent(target, {"/a"});
    ASSERT_FALSE(rename);
    EXPECT_TRUE(rename.error().starts_with("无法保存最近仓库列表：")) << rename.error();
    // The one name left is the folder that blocked the rename.
    EXPECT_EQ(folder_names(target.parent_path()), std::vector<std::string>{"repositories.json"});

    // The byte 0xff can't occur in UTF-8, so the path has no JSON form and the save fails at
    // encoding.
    auto encode = native_repo_delete::persist_recent(sandbox.root() / "r.json", {"/bad\xff"});
    ASSERT_FALSE(encode);
    EXPECT_TRUE(encode.error().starts_with("无法编码最近仓库配置：")) << encode.error();
}

TEST_F(RecentListTest, GitMetadataMeansAFolderWithAnyReadableDotGit) {
    fs::path with_dir = sandbox.dir("with-dir");
    fs::create_directory(with_dir / ".git");
    fs::path with_file = sandbox.dir("with-file");
    // Linked worktrees and submodules have such a .git file in place of a folder.
    write_file(with_file / ".git", "gitdir: /elsewhere\n");
    fs::path dangling = sandbox.dir("dangling");
    // The link itself exists but its target doesn't, so a check that doesn't follow links would
    // wrongly count this folder.
    fs::create_symlink(sandbox.root() / "nowhere", dangling / ".git");
    fs::path plain = sandbox.dir("plain");
    fs::path link = sandbox.root() / "link";
    fs::create_directory_symlink(with_dir, link);
    write_file(sandbox.root() / "file", "x");

    struct Case {
        const char* name;
        fs::path path;
        bool expected;
    };
    const Case cases[] = {
        {"folder .git", with_dir, true},   {"file .git", with_file, true},
        {"link to repo", link, true},      {"dangling .git link", dangling, false},
        {"no .git", plain, false},         {"missing folder", sandbox.root() / "gone", false},
        {"a file", sandbox.root() / "file", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recent_repo_has_git_metadata(c.path.string()), c.expected);
    }
}

}  // namespace
}  // namespace velto

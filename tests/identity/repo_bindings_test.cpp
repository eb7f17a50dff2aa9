/*
 * Checks the store of repository-to-identity bindings from two sides: the objects in memory and
 * the JSON file under a sandboxed home folder. A typical test writes a file or binds real folders,
 * loads the store, calls one of its changing methods, then compares the bindings with expected
 * values and often loads a second store to see what reached the disk. Changes report failure
 * through their result, which is asserted before the outcome is examined. The closing path test
 * needs neither sandbox nor store.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "identity/repo_bindings.h"
#include "support/bound_identity.h"
#include "support/sandbox.h"

namespace velto::native_repo_bindings {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// From the build's own absolute name of the test tree: __FILE__ is relative under a compiler cache.
const fs::path kTestData = fs::path(VELTO_TEST_SUPPORT_DIR).parent_path() / "identity" / "testdata";

class RepoBindingsTest : public test::SandboxTest {
protected:
    fs::path store_file() const { return sandbox.home() / ".config" / "velto" / "repository-identities.json"; }

    // Returns an empty store after a failed load, so the test records the failure and goes on. The
    // streamed error() is evaluated only when the expectation fails, so it isn't read from a
    // loaded store. Tests that expect a failure call load_default() themselves.
    RepoBindings load() {
        auto store = RepoBindings::load_default();
        EXPECT_TRUE(store.has_value()) << store.error().display();
        return store.value_or(RepoBindings{});
    }

    // A real folder "repo" and a symbolic link "link" to it.
    void make_repo_and_link() {
        repo = sandbox.dir("repo").string();
        link = (sandbox.root() / "link").string();
        fs::create_directory_symlink(repo, link);
    }

    std::string repo, link;
};

TEST_F(RepoBindingsTest, HandWrittenFileRoundTripsByteForByte) {
    std::string expected = read_file(kTestData / "repository-identities.json");
    write_file(store_file(), expected);
    RepoBindings store = load();
    ASSERT_EQ(store.bindings.size(), 2u);
    EXPECT_EQ(store.bindings[0], (Binding{"/home/张三/代码/演示", "id-17f0a1b2c3d4e5f600000000", true, {"/home/张三/link"}}));
    // With the loaded file gone, the bytes read back below can only come from save().
    fs::remove(store_file());
    ASSERT_TRUE(store.save().has_value());
    EXPECT_EQ(read_file(store_file()), expected);
    EXPECT_EQ(serialize(StoreFile{2, store.bindings}), expected);
}

// Loading creates neither the file nor its folder; the first successful bind() creates both.
TEST_F(RepoBindingsTest, MissingFileIsAnEmptyStoreUntilTheFirstChange) {
    RepoBindings store = load();
    EXPECT_TRUE(store.writable);
    EXPECT_TRUE(store.bindings.empty());
    EXPECT_EQ(store.path, store_file());
    EXPECT_FALSE(fs::exists(store_file()));
    EXPECT_FALSE(fs::exists(store_file().parent_path()));
    ASSERT_TRUE(store.bind(sandbox.dir("r").string(), "id-a").has_value());
    EXPECT_TRUE(fs::exists(store_file()));
}

// A version 1 binding loses its confirmed flag on load, even when the file says true, yet the
// repository still counts as bound to identity a.
TEST_F(RepoBindingsTest, VersionOneLoadsUnconfirmedAndTurnsIntoVersionTwo) {
    std::string r = sandbox.dir("r").string();
    write_file(store_file(), R"({"version": 1, "bindings": [{"path": ")" + r + R"(", "identityId": "a", "confirmed": true}]})");
    RepoBindings store = load();
    ASSERT_EQ(store.bindings.size(), 1u);
    EXPECT_FALSE(store.bindings[0].confirmed);
    EXPECT_FALSE(store.is_confirmed_for(r, "a"));
    EXPECT_EQ(test::bound_identity(store, r), "a");
    // Binding another folder rewrites the whole store, so the old entry is carried into version 2
    // as well, with confirmed still false.
    ASSERT_TRUE(store.bind(sandbox.dir("other").string(), "b").has_value());
    std::string written = read_file(store_file());
    EXPECT_TRUE(written.starts_with("{\n  \"version\": 2,")) << written;
    EXPECT_NE(written.find("\"confirmed\": false"), std::string::npos) << "still unconfirmed until bound again";
}

TEST_F(RepoBindingsTest, ArrayFormAndMissingOptionalKeysLoad) {
    // The array form lists values by position: version and bindings outside, then path, identity,
    // confirmed and aliases within a binding. Missing trailing values become false and an empty
    // list, as for /a. Array and object bindings may be mixed, and the unknown key "new" is
    // ignored.
    write_file(store_file(), R"([2, [["/a", "id-a"], ["/b", "id-b", true, ["/c"]], {"path": "/d", "identityId": "x", "new": 1}]])");
    RepoBindings store = load();
    ASSERT_EQ(store.bindings.size(), 3u);
    EXPECT_EQ(store.bindings[0], (Binding{"/a", "id-a", false, {}}));
    EXPECT_EQ(store.bindings[1], (Binding{"/b", "id-b", true, {"/c"}}));
    EXPECT_EQ(store.bindings[2], (Binding{"/d", "x", false, {}}));
    write_file(store_file(), R"({"version": 2})");
    EXPECT_TRUE(load().bindings.empty());
}

TEST_F(RepoBindingsTest, DamagedFileFailsTheLoadAndIsNeverRewritten) {
    // The outer object counts as one level, so depth - 1 arrays are added: nested(3) gives
    // {"version": 2, "x": [[]]}. The unknown key x is itself accepted, which leaves the depth as
    // the sole reason for a refusal.
    auto nested = [](int depth) {
        return R"({"version": 2, "x": )" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    struct Case {
        const char* name;
        std::string text;
        std::string reason;  // a part of the Corrupt reason
    } cases[] = {
        {"bad JSON", R"({"version": 2,)", "JSON 格式错误"},
        {"path twice in one binding", R"({"version": 2, "bindings": [{"path": "/a", "path": "/b", "identityId": "i"}]})",
         "字段 bindings[0].path 重复"},
        {"trailing junk", R"({"version": 2}])", "JSON 格式错误"},
        {"confirmed as text", R"({"version": 2, "bindings": [{"path": "/a", "identityId": "i", "confirmed": "yes"}]})",
         "应为布尔值"},
        {"null identity", R"({"version": 2, "bindings": [{"path": "/a", "identityId": null}]})", "应为字符串"},
        {"alias not text", R"({"version": 2, "bindings": [{"path": "/a", "identityId": "i", "aliases": [1]}]})", "应为字符串"},
        {"binding array too long", R"({"version": 2, "bindings": [["/a", "i", true, [], 5]]})", "数组最多应有 4 个元素"},
        {"version 3", R"({"version": 3})", "不支持的数据版本 3"},
        {"version 0", R"({"version": 0})", "不支持的数据版本 0"},
        {"relative path", R"({"version": 2, "bindings": [{"path": "repo", "identityId": "i"}]})", "包含无效的仓库路径"},
        {"empty path", R"({"version": 2, "bindings": [{"path": "", "identityId": "i"}]})", "包含无效的仓库路径"},
        {"blank identity id", R"({"version": 2, "bindings": [{"path": "/a", "identityId": " \u3000"}]})", "包含空的身份 ID"},
        {"same path twice", R"({"version": 2, "bindings": [{"path": "/a", "identityId": "i"}, {"path": "/a", "identityId": "j"}]})",
         "包含重复的仓库路径"},
        {"nesting of 129 levels", nested(129), "JSON 嵌套超过 128 层"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(store_file(), c.text);
        auto store = RepoBindings::load_default();
        ASSERT_FALSE(store.has_value());
        EXPECT_EQ(store.error().kind, RepoBindingError::Kind::Corrupt);
        EXPECT_NE(store.error().detail.find(c.reason), std::string::npos) << store.error().detail;
        EXPECT_TRUE(store.error().display().ends_with("（原文件未覆盖）"));
        EXPECT_EQ(read_file(store_file()), c.text);
    }
    write_file(store_file(), nested(128));
    EXPECT_TRUE(RepoBindings::load_default().has_value()) << "128 levels are allowed";
}

TEST_F(RepoBindingsTest, UnreadableFileIsAnIoErrorNotAnEmptyStore) {
    fs::create_directories(store_file().parent_path());
    // The link points to its own name, so opening it fails with a loop error. That differs from a
    // missing file, which loads as an empty store, and it also fails for root, whom file
    // permissions wouldn't stop.
    fs::create_symlink(store_file().filename(), store_file());
    auto store = RepoBindings::load_default();
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind, RepoBindingError::Kind::Io);
    EXPECT_TRUE(store.error().display().starts_with("无法读写仓库身份绑定文件 " + store_file().string() + "："));
}

TEST_F(RepoBindingsTest, ReadOnlyStoreRefusesChangesButNotANoOp) {
    RepoBindings standby{store_file(), {}, false};
    auto bound = standby.bind(sandbox.dir("r").string(), "a");
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error().display(), "仓库身份绑定无效：仓库身份绑定配置处于只读保护状态；请先修复或备份损坏的文件后重启");
    // No binding names identity a, so there is nothing to save and the read-only state doesn't
    // matter.
    EXPECT_TRUE(standby.unbind_identity("a").has_value());
    EXPECT_FALSE(fs::exists(store_file()));
}

TEST_F(RepoBindingsTest, BindingThroughASymbolicLinkRecordsTheAlias) {
    make_repo_and_link();
    RepoBindings store = load();
    // bind() resolves the link and records the real folder as the path. The name it was given
    // differs from that path, so it's kept as an alias.
    ASSERT_TRUE(store.bind(link, "id-a").has_value());
    ASSERT_EQ(store.bindings.size(), 1u);
    EXPECT_EQ(store.bindings[0], (Binding{repo, "id-a", true, {link}}));

    // The same folder is matched by its resolved path, so its entry is updated in place and keeps
    // the alias recorded earlier.
    ASSERT_TRUE(store.bind(repo, "id-b").has_value());
    ASSERT_EQ(store.bindings.size(), 1u) << "re-binding replaces the identity";
    EXPECT_EQ(store.bindings[0], (Binding{repo, "id-b", true, {link}}));
    EXPECT_TRUE(store.is_confirmed_for(link, "id-b"));
    EXPECT_FALSE(store.is_confirmed_for(link, "id-a"));

    RepoBindings other = load();
    ASSERT_TRUE(other.bind(repo + "/./", "id-a").has_value());
    EXPECT_TRUE(other.bindings[0].aliases == std::vector<std::string>{link}) << "the lexical form equals the canonical one";
    EXPECT_EQ(load().bindings, other.bindings);
}

TEST_F(RepoBindingsTest, AnAliasMovesToTheFolderItNowNames) {
    make_repo_and_link();
    std::string second = sandbox.dir("second").string();
    RepoBindings store = load();
    ASSERT_TRUE(store.bind(link, "id-a").has_value());
    fs::remove(link);
    fs::create_directory_symlink(second, link);
    // The link now resolves to second, so it must leave the first binding's aliases. Otherwise
    // both bindings would hold it, a state in which remove_recent_record() refuses to choose.
    ASSERT_TRUE(store.bind(link, "id-b").has_value());
    ASSERT_EQ(store.bindings.size(), 2u);
    EXPECT_TRUE(store.bindings[0].aliases.empty());
    EXPECT_EQ(store.bindings[1], (Binding{second, "id-b", true, {link}}));
}

// A refusal must leave both memory and disk as they were. A blank identity gets the same message
// as a blank path, even for an existing folder. A missing folder yields the system's own text with
// kind Io, while an existing file is Invalid.
TEST_F(RepoBindingsTest, BindRefusalsWriteNothing) {
    write_file(sandbox.root() / "file", "x");
    struct Case {
        const char* name;
        std::string path;
        std::string id;
        RepoBindingError::Kind kind;
        std::string message;
    } cases[] = {
        {"blank path", "  ", "a", RepoBindingError::Kind::Invalid, "仓库路径和身份 ID 不能为空"},
        {"blank id", "/tmp", " ", RepoBindingError::Kind::Invalid, "仓库路径和身份 ID 不能为空"},
        {"missing folder", (sandbox.root() / "gone").string(), "a", RepoBindingError::Kind::Io, "No such file or directory"},
        {"a file", (sandbox.root() / "file").string(), "a", RepoBindingError::Kind::Invalid, "仓库路径必须是目录"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RepoBindings store = load();
        auto bound = store.bind(c.path, c.id);
        ASSERT_FALSE(bound.has_value());
        EXPECT_EQ(bound.error().kind, c.kind);
        EXPECT_EQ(bound.error().detail, c.message);
        EXPECT_TRUE(store.bindings.empty());
        EXPECT_FALSE(fs::exists(store_file()));
    }
}

TEST_F(RepoBindingsTest, MovedFolderIsFoundByPathOrAliasOnly) {
    make_repo_and_link();
    RepoBindings store = load();
    ASSERT_TRUE(store.bind(link, "id-a").has_value());
    // No folder x exists, so the filesystem couldn't follow x/.. here; the match relies on
    // removing the pair as text, which leaves link.
    std::string lexical_link = (sandbox.root() / "x" / ".." / "link").string();
    EXPECT_EQ(RepoBindings::find_index(store.bindings, lexical_link), 0u);
    EXPECT_EQ(RepoBindings::find_index(store.bindings, repo + "/"), 0u);

    // From here repo doesn't exist and link dangles, so neither can be resolved and the search
    // falls back on the recorded path and aliases.
    fs::rename(repo, sandbox.root() / "moved");
    EXPECT_EQ(RepoBindings::find_index(store.bindings, repo), 0u) << "by its path";
    EXPECT_EQ(RepoBindings::find_index(store.bindings, link), 0u) << "by its alias (now a dangling link)";
    EXPECT_EQ(RepoBindings::find_index(store.bindings, ""), std::nullopt);

    // While a folder exists under the alias, only its own canonical path counts.
    fs::remove(link);
    // A real folder at the alias's old place resolves to itself, which is no binding's path.
    // Accepting the alias here would give an unrelated folder the identity id-a.
    fs::create_directory(link);
    EXPECT_EQ(RepoBindings::find_index(store.bindings, link), std::nullopt);
}

TEST_F(RepoBindingsTest, RemoveRecentRecordWithLinkAndFolderBothListed) {
    make_repo_and_link();
    RepoBindings store = load();
    ASSERT_TRUE(store.bind(link, "id-a").has_value());

    std::string before = read_file(store_file());
    // The second argument holds the records that stay listed. link still leads to the folder, so
    // removing the record for repo must not cost the folder its binding.
    ASSERT_TRUE(store.remove_recent_record(repo, {link}).has_value());
    EXPECT_EQ(store.bindings, (std::vector<Binding>{{repo, "id-a", true, {link}}})) << "changes nothing";
    EXPECT_EQ(read_file(store_file()), before);

    ASSERT_TRUE(store.remove_recent_record(link, {repo}).has_value());
    EXPECT_EQ(store.bindings, (std::vector<Binding>{{repo, "id-a", true, {}}})) << "only the alias goes";

    ASSERT_TRUE(store.remove_recent_record(repo, {}).has_value());
    EXPECT_TRUE(store.bindings.empty()) << "the last entry naming the folder drops the binding";
    EXPECT_TRUE(load().bindings.empty());
}

TEST_F(RepoBindingsTest, RemoveRecentRecordOnNestedPathsKeepsTheOuterRepository) {
    std::string outer = sandbox.dir("outer").string();
    std::string inner = sandbox.dir("outer/inner").string();
    RepoBindings store = load();
    ASSERT_TRUE(store.bind(outer, "id-a").has_value());
    ASSERT_TRUE(store.bind(inner, "id-b").has_value());

    // Listed records protect a binding by naming the same folder, not by containing it: outer
    // stays listed, yet the binding of inner goes.
    ASSERT_TRUE(store.remove_recent_record(inner, {outer}).has_value());
    EXPECT_EQ(store.repository_paths(), (std::vector<std::string>{outer}));
    ASSERT_TRUE(store.bind(inner, "id-b").has_value());
    // outer/inner/.. resolves to outer, so the outer binding goes although the text mentions
    // inner, which was bound again so that it can survive.
    ASSERT_TRUE(store.remove_recent_record(outer + "/inner/..", {inner}).has_value());
    EXPECT_EQ(store.repository_paths(), (std::vector<std::string>{inner}));
}

TEST_F(RepoBindingsTest, RemoveRecentRecordWithTheSameFolderStillListedKeepsAliases) {
    make_repo_and_link();
    RepoBindings store = load();
    ASSERT_TRUE(store.bind(link, "id-a").has_value());
    // A trailing slash makes no different name: the remaining record equals the removed one, so
    // the alias is still in use.
    ASSERT_TRUE(store.remove_recent_record(link, {link + "/"}).has_value());
    EXPECT_EQ(store.bindings, (std::vector<Binding>{{repo, "id-a", true, {link}}}));
}

TEST_F(RepoBindingsTest, AliasHeldByTwoBindingsIsRefused) {
    // A shared alias passes the load, unlike a repeated path, which is Corrupt. The folders don't
    // exist, so the lookup works on the recorded text and finds two owners; removing either would
    // be a guess, so nothing changes.
    write_file(store_file(), R"({"version": 2, "bindings": [{"path": "/gone/a", "identityId": "i", "aliases": ["/gone/l"]},
                                                            {"path": "/gone/b", "identityId": "j", "aliases": ["/gone/l"]}]})");
    RepoBindings store = load();
    std::string before = read_file(store_file());
    auto removed = store.remove_recent_record("/gone/l", {});
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().detail, "仓库路径对应多条旧关联，请先检查仓库身份配置");
    EXPECT_EQ(store.bindings.size(), 2u);
    EXPECT_EQ(read_file(store_file()), before);
}

TEST_F(RepoBindingsTest, UnbindIdentityDropsOnlyItsBindings) {
    std::string a = sandbox.dir("a").string(), b = sandbox.dir("b").string(), c = sandbox.dir("c").string();
    RepoBindings store = load();
    ASSERT_TRUE(store.bind(a, "x").has_value());
    ASSERT_TRUE(store.bind(b, "y").has_value());
    ASSERT_TRUE(store.bind(c, "x").has_value());
    ASSERT_TRUE(store.unbind_identity("x").has_value());
    EXPECT_EQ(store.repository_paths(), (std::vector<std::string>{b}));
    EXPECT_EQ(load().repository_paths(), (std::vector<std::string>{b}));
}

TEST_F(RepoBindingsTest, StaleTemporaryFailsOneSaveAndIsRemoved) {
    RepoBindings store = load();
    // Builds the name the next save will use for its temporary file, from the process id and the
    // current counter. No save may happen between this and the bind() below, or the stale file
    // would sit under a name that isn't used.
    fs::path temp = store_file().parent_path() /
                    (".repository-identities.json.tmp." + std::to_string(::getpid()) + "." + std::to_string(TEMP_COUNTER.load()));
    write_file(temp, "stale");
    auto bound = store.bind(sandbox.dir("r").string(), "a");
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error().kind, RepoBindingError::Kind::Io);
    EXPECT_EQ(bound.error().path, temp);
    // A failed save undoes the change in memory, so the store still matches the disk.
    EXPECT_TRUE(store.bindings.empty());
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(store_file()));
    ASSERT_TRUE(store.bind((sandbox.root() / "r").string(), "a").has_value());
    EXPECT_EQ(load().bindings.size(), 1u);
}

// Paths are normalised as text, so the folders needn't exist. A dot-dot removes the name before
// it, /a/b/../c becoming /a/c, and at the root it's dropped. A relative input is first joined to
// the working folder.
TEST(RepoBindingPaths, LexicalAbsolutePath) {
    std::string cwd = fs::current_path().string();
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    } cases[] = {
        {"absolute unchanged", "/a/b", "/a/b"},
        {"dot dropped", "/a/./b", "/a/b"},
        {"dot-dot removes one", "/a/b/../c", "/a/c"},
        {"dot-dot at the root", "/../a", "/a"},
        {"repeated and trailing separators", "//a///b//", "/a/b"},
        {"relative joined to the working folder", "x/../y", (fs::path(cwd) / "y").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lexical_path_string(c.input).value(), c.expected);
    }
    // The byte 0xFF occurs in no valid UTF-8 text, so the conversion has to report an error.
    EXPECT_EQ(path_string(fs::path("/a/\xff")).error().detail, "仓库路径不能转换为 UTF-8");
}

}  // namespace
}  // namespace velto::native_repo_bindings

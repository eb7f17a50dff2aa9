#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "identity/identity.h"
#include "support/sandbox.h"

namespace velto::native_identity {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// From the build's own absolute name of the test tree: __FILE__ is relative under a compiler cache.
const fs::path kTestData = fs::path(VELTO_TEST_SUPPORT_DIR).parent_path() / "identity" / "testdata";

class IdentityStoreTest : public test::SandboxTest {
protected:
    fs::path folder() const { return sandbox.home() / ".config" / "velto"; }
    fs::path store_file() const { return folder() / "identities-v3.json"; }
    fs::path v2_file() const { return folder() / "identities-v2.json"; }
    fs::path v1_file() const { return folder() / "identities.json"; }
    // Every file name in the folder, to see that nothing was written beside the store.
    std::vector<std::string> folder_names() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

IdentityProfile profile(std::string id, std::string label) {
    IdentityProfile p;
    p.id = std::move(id);
    p.label = std::move(label);
    p.name = "张三";
    p.email = "z@example.com";
    return p;
}

TEST_F(IdentityStoreTest, HandWrittenFileRoundTripsByteForByte) {
    for (const char* name : {"identities-v3.json", "identities-v3-empty.json"}) {
        SCOPED_TRACE(name);
        std::string expected = read_file(kTestData / name);
        write_file(store_file(), expected);
        auto store = IdentityStore::load_default();
        ASSERT_TRUE(store.has_value()) << store.error().display();
        fs::remove(store_file());
        ASSERT_TRUE(store->save().has_value());
        EXPECT_EQ(read_file(store_file()), expected);
    }
}

TEST_F(IdentityStoreTest, BuiltStoreSerializesToTheHandWrittenFile) {
    IdentityProfile work = profile("id-17f0a1b2c3d4e5f600000000", "工作");
    work.email = "zhangsan@example.com";
    work.auth_entries = {{"https://gitee.com/zhangsan/演示.git", "zhangsan", false}, {"https://gitee.com", "张三", true}};
    work.pending_token_deletes = {{"https://gitee.com/zhangsan/old", "zhangsan", false}};
    IdentityProfile personal = profile("legacy-dd678bd0cb98c9d8", "个人 \"项目\"");
    personal.name = "李四";
    personal.email = "lisi@example.com";
    IdentityStore store{store_file(), {work, personal}, "legacy-dd678bd0cb98c9d8", true};
    EXPECT_EQ(serialize_store(store), read_file(kTestData / "identities-v3.json"));

    auto loaded = IdentityStore::load_file(kTestData / "identities-v3.json", 3);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(loaded->profiles, store.profiles);
    EXPECT_EQ(loaded->active_id, store.active_id);
}

TEST_F(IdentityStoreTest, OptionalKeysMayBeMissingAndUnknownKeysAreDropped) {
    write_file(store_file(), R"({"version": 3, "extra": {"x": [1]}, "active_id": "nobody",
        "profiles": [{"id": "a", "label": "工作", "name": "n", "email": "e", "future": true,
                      "authEntries": [{"url": "https://h/r", "username": "u", "what": null}]}]})");
    auto store = IdentityStore::load_default();
    ASSERT_TRUE(store.has_value()) << store.error().display();
    EXPECT_FALSE(store->active_id.has_value()) << "an active id naming no profile is dropped";
    ASSERT_EQ(store->profiles.size(), 1u);
    EXPECT_EQ(store->profiles[0].auth_entries, (std::vector<AuthEntry>{{"https://h/r", "u", false}}));
    ASSERT_TRUE(store->save().has_value());
    std::string written = read_file(store_file());
    EXPECT_EQ(written.find("extra"), std::string::npos);
    EXPECT_EQ(written.find("future"), std::string::npos);
    EXPECT_NE(written.find("\"active_id\": null"), std::string::npos);
    EXPECT_EQ(written.find("pendingTokenDeletes"), std::string::npos);
}

TEST_F(IdentityStoreTest, DamagedFileFailsTheLoadAndIsNeverRewritten) {
    const std::string good_profile = R"({"id": "a", "label": "l", "name": "n", "email": "e"})";
    struct Case {
        const char* name;
        std::string text;
        std::string reason;  // a part of the Corrupt reason
    } cases[] = {
        {"bad JSON", R"({"version": 3, "profiles": [)", "JSON 格式错误"},
        {"duplicate key", R"({"version": 3, "profiles": [{"id": "a", "label": "l", "label": "m", "name": "n", "email": "e"}]})",
         "字段 profiles[0].label 重复"},
        {"duplicate top-level key", R"({"version": 3, "version": 3})", "字段 version 重复"},
        {"trailing junk", R"({"version": 3} x)", "JSON 格式错误"},
        {"second top-level value", R"({"version": 3} {})", "JSON 格式错误"},
        {"version as text", R"({"version": "3"})", "字段 version应为 32 位无符号整数"},
        {"negative version", R"({"version": -3})", "字段 version应为 32 位无符号整数"},
        {"version missing", R"({"profiles": []})", "缺少字段 version"},
        {"null legacy address", R"({"version": 3, "profiles": [{"id": "a", "label": "l", "name": "n", "email": "e", "authUrl": null}]})",
         "字段 profiles[0].authUrl应为字符串"},
        {"null label", R"({"version": 3, "profiles": [{"id": "a", "label": null, "name": "n", "email": "e"}]})",
         "字段 profiles[0].label应为字符串"},
        {"e-mail missing", R"({"version": 3, "profiles": [{"id": "a", "label": "l", "name": "n"}]})", "缺少字段 email"},
        {"entries not an array", R"({"version": 3, "profiles": [{"id": "a", "label": "l", "name": "n", "email": "e", "authEntries": {}}]})",
         "字段 profiles[0].authEntries应为数组"},
        {"flag as text",
         R"({"version": 3, "profiles": [{"id": "a", "label": "l", "name": "n", "email": "e", "authEntries": [{"url": "https://h", "username": "u", "legacyVaultKey": "no"}]}]})",
         "字段 profiles[0].authEntries[0].legacyVaultKey应为布尔值"},
        {"key names are case-sensitive", R"({"Version": 3})", "缺少字段 version"},
        {"version 2 in the current file", R"({"version": 2})", "不支持的数据版本 2"},
        {"version 4", R"({"version": 4})", "不支持的数据版本 4"},
        {"profile fails validation", R"({"version": 3, "profiles": [{"id": "a", "label": " ", "name": "n", "email": "e"}]})",
         "身份配置无效：身份名称不能为空且不能包含控制字符"},
        {"two profiles with one id", R"({"version": 3, "profiles": [)" + good_profile + "," +
                                         R"({"id": "a", "label": "m", "name": "n", "email": "e"}]})",
         "重复的身份 ID a"},
    };
    // An older file beside the damaged one must not be migrated over it.
    write_file(v2_file(), R"({"version": 2, "profiles": [])" + good_profile + "]}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(store_file(), c.text);
        auto store = IdentityStore::load_default();
        ASSERT_FALSE(store.has_value());
        EXPECT_EQ(store.error().kind, IdentityError::Kind::Corrupt);
        EXPECT_EQ(store.error().path, store_file());
        EXPECT_NE(store.error().detail.find(c.reason), std::string::npos) << store.error().detail;
        EXPECT_TRUE(store.error().display().ends_with("（原文件未覆盖）"));
        EXPECT_EQ(read_file(store_file()), c.text);
        EXPECT_EQ(folder_names(), (std::vector<std::string>{"identities-v2.json", "identities-v3.json"}));
    }
}

TEST_F(IdentityStoreTest, ParseErrorsNameLineAndColumn) {
    write_file(store_file(), "{\n  \"version\": 3,\n  \"version\": 3\n}");
    auto store = IdentityStore::load_default();
    ASSERT_FALSE(store.has_value());
    EXPECT_NE(store.error().detail.find("第 3 行"), std::string::npos) << store.error().detail;
    write_file(store_file(), "{\n  \"version\": 3,\n  oops\n}");
    store = IdentityStore::load_default();
    ASSERT_FALSE(store.has_value());
    EXPECT_NE(store.error().detail.find("line 3"), std::string::npos) << store.error().detail;
}

TEST_F(IdentityStoreTest, UnreadableStoreIsAnIoErrorAndNeverTriggersMigration) {
    write_file(v2_file(), R"({"version": 2, "profiles": []})");
    struct Case {
        const char* name;
        void (*make)(const fs::path& store);
    } cases[] = {
        // A link to itself cannot even be looked at (ELOOP): it is not "absent".
        {"symbolic-link loop", [](const fs::path& store) { fs::create_symlink(store.filename(), store); }},
        {"folder in its place", [](const fs::path& store) { fs::create_directory(store); }},
        {"invalid UTF-8", [](const fs::path& store) { write_file(store, "{\"version\": 3, \"x\": \"\xff\"}"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(store_file());
        c.make(store_file());
        auto kind = fs::symlink_status(store_file()).type();
        auto store = IdentityStore::load_default();
        ASSERT_FALSE(store.has_value());
        EXPECT_EQ(store.error().kind, IdentityError::Kind::Io) << store.error().display();
        EXPECT_EQ(store.error().path, store_file());
        EXPECT_EQ(folder_names(), (std::vector<std::string>{"identities-v2.json", "identities-v3.json"}));
        EXPECT_EQ(fs::symlink_status(store_file()).type(), kind) << "nothing was renamed over it";
        EXPECT_EQ(read_file(v2_file()), R"({"version": 2, "profiles": []})");
    }
}

TEST_F(IdentityStoreTest, UnreadableOlderFileStopsTheLoad) {
    fs::create_directories(folder());
    fs::create_symlink("identities-v2.json", v2_file());
    write_file(v1_file(), R"([{"label": "l", "name": "n", "email": "e"}])");
    auto store = IdentityStore::load_default();
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind, IdentityError::Kind::Io);
    EXPECT_EQ(store.error().path, v2_file());
    EXPECT_FALSE(fs::exists(fs::symlink_status(store_file())));
}

TEST_F(IdentityStoreTest, ReadOnlyStoreRefusesEverySave) {
    write_file(store_file(), "not json");
    IdentityStore standby{store_file(), {}, std::nullopt, false};
    auto saved = standby.upsert(profile("a", "工作"));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().display(),
              "身份配置无效：身份配置处于只读保护状态，请先修复或备份损坏的身份文件后重启；原文件未覆盖");
    EXPECT_TRUE(standby.profiles.empty());
    EXPECT_EQ(read_file(store_file()), "not json");
}

TEST_F(IdentityStoreTest, MigratesVersionTwoAndLeavesTheOldFile) {
    const std::string v2 = R"({
  "version": 2,
  "active_id": "b",
  "profiles": [
    {"id": "a", "label": "甲", "name": "n", "email": "e",
     "authUrl": "https://gitee.com/o/r", "authUsername": "u", "authEntries": []},
    {"id": "b", "label": "乙", "name": "n", "email": "e",
     "authUrl": "https://Gitee.com/o/r.git", "authUsername": "u",
     "authEntries": [{"url": "https://gitee.com/o/r", "username": "u", "legacyVaultKey": false}]}
  ]
})";
    write_file(v2_file(), v2);
    auto store = IdentityStore::load_default();
    ASSERT_TRUE(store.has_value()) << store.error().display();
    EXPECT_EQ(store->path, store_file());
    EXPECT_EQ(store->active_id, "b");
    ASSERT_EQ(store->profiles.size(), 2u);
    EXPECT_EQ(store->profiles[0].auth_entries, (std::vector<AuthEntry>{{"https://gitee.com/o/r", "u", true}}));
    EXPECT_EQ(store->profiles[1].auth_entries, (std::vector<AuthEntry>{{"https://gitee.com/o/r", "u", false}}));
    for (const IdentityProfile& p : store->profiles) EXPECT_TRUE(p.auth_url.empty() && p.auth_username.empty());

    EXPECT_EQ(read_file(v2_file()), v2);
    EXPECT_EQ(read_file(store_file()), serialize_store(*store));

    // Once the current file exists the old one is not read again.
    write_file(v2_file(), "garbage");
    auto again = IdentityStore::load_default();
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(again->profiles, store->profiles);
}

TEST_F(IdentityStoreTest, DamagedVersionTwoFileIsReportedWithItsPath) {
    write_file(v2_file(), R"({"version": 3, "profiles": []})");
    auto store = IdentityStore::load_default();
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error(), IdentityError::corrupt(v2_file(), "不支持的数据版本 3"));
    EXPECT_FALSE(fs::exists(store_file()));
}

TEST_F(IdentityStoreTest, MigratesVersionOneWithIdsFromUntrimmedTexts) {
    const std::string v1 = R"([{"label": " 工作 ", "name": "张三", "email": "z@example.com", "old": 1},
                               {"label": " 工作 ", "name": "张三", "email": "z@example.com"}])";
    write_file(v1_file(), v1);
    auto store = IdentityStore::load_default();
    ASSERT_TRUE(store.has_value()) << store.error().display();
    ASSERT_EQ(store->profiles.size(), 2u);
    EXPECT_EQ(store->profiles[0].id, legacy_profile_id(0, {" 工作 ", "张三", "z@example.com"}));
    EXPECT_EQ(store->profiles[1].id, legacy_profile_id(1, {" 工作 ", "张三", "z@example.com"}));
    EXPECT_NE(store->profiles[0].id, store->profiles[1].id);
    EXPECT_EQ(store->profiles[0].label, "工作");
    EXPECT_EQ(store->active_id, store->profiles[0].id);
    EXPECT_EQ(read_file(v1_file()), v1);
    auto reloaded = IdentityStore::load_file(store_file(), 3);
    ASSERT_TRUE(reloaded.has_value()) << reloaded.error().display();
    EXPECT_EQ(reloaded->profiles, store->profiles);
}

TEST_F(IdentityStoreTest, InvalidVersionOneRecordWritesNothing) {
    struct Case {
        const char* name;
        const char* text;
        const char* reason;
    } cases[] = {
        {"empty label", R"([{"label": "", "name": "n", "email": "e"}])", "身份配置无效：身份名称不能为空且不能包含控制字符"},
        {"missing name", R"([{"label": "l", "email": "e"}])", "缺少字段 name"},
        {"not an array", R"({"label": "l"})", "应为数组"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(v1_file(), c.text);
        auto store = IdentityStore::load_default();
        ASSERT_FALSE(store.has_value());
        EXPECT_EQ(store.error().kind, IdentityError::Kind::Corrupt);
        EXPECT_EQ(store.error().path, v1_file());
        EXPECT_NE(store.error().detail.find(c.reason), std::string::npos) << store.error().detail;
        EXPECT_FALSE(fs::exists(store_file()));
    }
}

TEST_F(IdentityStoreTest, NoFileGivesAnEmptyStoreUntilTheFirstChange) {
    auto store = IdentityStore::load_default();
    ASSERT_TRUE(store.has_value()) << store.error().display();
    EXPECT_TRUE(store->writable && store->profiles.empty());
    EXPECT_FALSE(fs::exists(folder()));
    ASSERT_TRUE(store->upsert(profile("a", "工作")).has_value());
    struct stat info {};
    ASSERT_EQ(::stat(store_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(IdentityStoreTest, NoConfigurationFolderIsUnsupported) {
    sandbox.unset_env("HOME");
    auto store = IdentityStore::load_default();
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().display(), "当前平台不支持：无法定位用户配置目录");
    sandbox.set_env("APPDATA", sandbox.dir("appdata").string());
    EXPECT_EQ(default_store_path(), sandbox.root() / "appdata" / "velto" / "identities-v3.json");
}

TEST_F(IdentityStoreTest, UpsertKeepsLabelsUniqueAndPositions) {
    IdentityStore store{store_file(), {}, std::nullopt, true};
    ASSERT_TRUE(store.upsert(profile("a", "甲")).has_value());
    ASSERT_TRUE(store.upsert(profile("b", "乙")).has_value());
    ASSERT_TRUE(store.upsert(profile("a", "甲")).has_value()) << "its own label again";
    IdentityProfile renamed = profile("a", "丙");
    ASSERT_TRUE(store.upsert(renamed).has_value());
    EXPECT_EQ(store.profiles[0].label, "丙") << "replaced in place";

    std::string before = read_file(store_file());
    auto clash = store.upsert(profile("c", "乙"));
    ASSERT_FALSE(clash.has_value());
    EXPECT_EQ(clash.error().detail, "身份名称已存在，请修改名称");
    auto invalid = store.upsert(profile("bad id", "丁"));
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().detail, "身份 ID 格式无效");
    EXPECT_EQ(store.profiles.size(), 2u);
    EXPECT_EQ(read_file(store_file()), before);
}

TEST_F(IdentityStoreTest, SetActiveAndRemove) {
    IdentityStore store{store_file(), {profile("a", "甲"), profile("b", "乙"), profile("c", "丙")}, std::nullopt, true};
    EXPECT_EQ(store.set_active("x").error().detail, "要启用的身份不存在");
    ASSERT_TRUE(store.set_active("b").has_value());
    ASSERT_NE(store.active_profile(), nullptr);
    EXPECT_EQ(store.active_profile()->label, "乙");

    auto removed = store.remove("b");
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->label, "乙");
    EXPECT_FALSE(store.active_id.has_value());
    EXPECT_EQ(store.active_profile(), nullptr);
    ASSERT_EQ(store.profiles.size(), 2u);
    EXPECT_EQ(store.profiles[1].id, "c");
    EXPECT_EQ(store.remove("b").error().detail, "要删除的身份不存在");
    auto loaded = IdentityStore::load_file(store_file(), 3);
    EXPECT_EQ(loaded.value().profiles, store.profiles);
}

TEST_F(IdentityStoreTest, FailedSaveLeavesLiveStoreAndFileAlone) {
    IdentityStore store{store_file(), {profile("a", "甲")}, std::nullopt, true};
    ASSERT_TRUE(store.save().has_value());
    std::string before = read_file(store_file());
    fs::path temp = folder() / ("identities-v3.json.tmp." + std::to_string(::getpid()));
    fs::create_directory(temp);  // nothing can be written under the temporary's name
    auto saved = store.set_active("a");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, IdentityError::Kind::Io);
    EXPECT_EQ(saved.error().path, temp);
    EXPECT_FALSE(store.active_id.has_value());
    EXPECT_EQ(read_file(store_file()), before);

    fs::remove(temp);
    write_file(temp, "stale");  // a stale temporary file of this process is overwritten
    ASSERT_TRUE(store.set_active("a").has_value());
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(IdentityStore::load_file(store_file(), 3).value().active_id, "a");
}

}  // namespace
}  // namespace velto::native_identity

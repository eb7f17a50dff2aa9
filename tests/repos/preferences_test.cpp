/*
 * Checks how the preferences are read from JSON, written back and located on disk. Where a test
 * goes through load_default or save_default, it places or blocks the file at a path the fixture
 * works out on its own, so the lookup is tested along with the content. Reading refuses wrong
 * types but accepts numbers out of range, and both directions bring the interval into 5 to 3600
 * seconds. Failures come back as error texts that name the path.
 */
#include <gtest/gtest.h>

#include "repos/preferences.h"
#include "env_cases.h"
#include "support/sandbox.h"

namespace velto::native_preferences {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class PreferencesTest : public test::SandboxTest {
protected:
    fs::path file() const { return sandbox.home() / ".config" / "velto" / "preferences.json"; }
};

// A value left out keeps its default, true or 30. The array form goes by position, flag first and
// interval second, so "[false]" gives {false, 30}. Any whole number that fits in 64 unsigned bits
// is accepted before clamping, which is why 18446744073709551615 ends as 3600 and not as an error.
TEST_F(PreferencesTest, ReaderAcceptsBothFormsAndClampsTheInterval) {
    struct Case {
        const char* name;
        const char* text;
        Preferences expected;
    };
    const Case cases[] = {
        {"empty object", "{}", {true, 30}},
        {"white space around", " \n{\"autoFetch\": false}\n ", {false, 30}},
        {"interval below range", R"({"fetchIntervalSeconds": 1})", {true, 5}},
        {"interval above range", R"({"fetchIntervalSeconds": 99999})", {true, 3600}},
        {"largest u64", R"({"fetchIntervalSeconds": 18446744073709551615})", {true, 3600}},
        {"unknown key ignored", R"({"autoFetch": false, "theme": "dark", "fetchIntervalSeconds": 60})", {false, 60}},
        {"empty array", "[]", {true, 30}},
        {"array with flag", "[false]", {false, 30}},
        {"array with both", "[false, 120]", {false, 120}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file(), c.text);
        auto loaded = Preferences::load_default();
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(*loaded, c.expected);
    }
}

// The interval beyond u64 is just one more than the largest value the reader accepts, so it is
// refused and not clamped. An explicit null is refused too and does not count as a key left out.
TEST_F(PreferencesTest, StrictReaderRefusesAndLeavesTheFileAlone) {
    const char* cases[][2] = {
        {"flag as string", R"({"autoFetch": "yes"})"},
        {"negative interval", R"({"fetchIntervalSeconds": -5})"},
        {"fractional interval", R"({"fetchIntervalSeconds": 1.5})"},
        {"null interval", R"({"fetchIntervalSeconds": null})"},
        {"null flag", R"({"autoFetch": null})"},
        {"interval beyond u64", R"({"fetchIntervalSeconds": 18446744073709551616})"},
        {"duplicate key", R"({"autoFetch": true, "autoFetch": false})"},
        {"trailing data", R"({"autoFetch": true} {})"},
        {"three array elements", "[true, 30, 1]"},
        {"not an object", "\"prefs\""},
        {"malformed", "{\"autoFetch\": tr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        write_file(file(), c[1]);
        auto loaded = Preferences::load_default();
        ASSERT_FALSE(loaded);
        // Only the start and the end of the message are fixed here; the reason between them
        // differs from case to case.
        EXPECT_TRUE(loaded.error().starts_with("偏好设置文件 " + file().string() + " 无效：")) << loaded.error();
        EXPECT_TRUE(loaded.error().ends_with("（原文件未覆盖）")) << loaded.error();
        EXPECT_EQ(read_file(file()), c[1]);
    }
}

TEST_F(PreferencesTest, MissingFileGivesDefaultsAndAnUnreadableOneAMessage) {
    auto missing = Preferences::load_default();
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, (Preferences{true, 30}));
    // A directory at the file's own path exists but cannot be read as a file, which tells a failed
    // read from a missing file.
    fs::create_directories(file());
    auto unreadable = Preferences::load_default();
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("无法读取偏好设置 " + file().string() + "：")) << unreadable.error();
}

TEST_F(PreferencesTest, SaveWritesTheFourLineFormClampedIntoNewFolders) {
    Preferences prefs{false, 2};
    ASSERT_TRUE(prefs.save_default());
    // Clamping applies to what is written: the file gets 5 while the object keeps its 2.
    EXPECT_EQ(prefs.fetch_interval_seconds, 2u);
    // The comparison is exact to the byte, so indentation, key order and the absence of a final
    // newline are all part of the format.
    EXPECT_EQ(read_file(file()), "{\n  \"autoFetch\": false,\n  \"fetchIntervalSeconds\": 5\n}");
    ASSERT_TRUE((Preferences{true, 4000}).save_default());
    EXPECT_EQ(read_file(file()), "{\n  \"autoFetch\": true,\n  \"fetchIntervalSeconds\": 3600\n}");
    auto back = Preferences::load_default();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (Preferences{true, 3600}));
}

TEST_F(PreferencesTest, FailedSaveKeepsTheOldFileAndNoTemporary) {
    fs::path target = sandbox.dir("cfg") / "preferences.json";
    // The directory in the target's place makes the save fail, since a file cannot replace it.
    fs::create_directory(target);
    auto saved = Preferences{}.save_file(target);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("无法保存偏好设置 " + target.string() + "：")) << saved.error();
    std::vector<std::string> names;
    // A temporary file left behind would show up as a second name beside the target.
    for (const auto& e : fs::directory_iterator(target.parent_path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"preferences.json"});
}

TEST_F(PreferencesTest, PathComesFromAppdataThenHomeThenUserprofile) {
    struct Case {
        const char* name;
        std::optional<std::string> appdata, home, userprofile;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"appdata over home", "/a", "/h", "/u", "/a/velto/preferences.json"},
        {"home over userprofile", std::nullopt, "/h", "/u", "/h/.config/velto/preferences.json"},
        {"userprofile only", std::nullopt, std::nullopt, "/u", "/u/.config/velto/preferences.json"},
        {"none", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row sets or removes all three variables, so nothing carries over from the row
        // before or from the sandbox's own environment.
        test::set_or_unset(sandbox, "APPDATA", c.appdata);
        test::set_or_unset(sandbox, "HOME", c.home);
        test::set_or_unset(sandbox, "USERPROFILE", c.userprofile);
        auto path = default_path();
        if (c.expected) {
            ASSERT_TRUE(path);
            EXPECT_EQ(path->string(), *c.expected);
        } else {
            ASSERT_FALSE(path);
            EXPECT_EQ(path.error(), "无法定位用户配置目录");
        }
    }
}

}  // namespace
}  // namespace velto::native_preferences

/*
 * Starts the application against configuration files prepared in a sandbox and checks the state it
 * comes up with. Each test writes its files first and then calls make_app, because the stores are
 * read during that call. The cases go from no files at all, through valid ones, to damaged or
 * unwritable ones, where start-up still succeeds and reports its errors in one joined message.
 * Expected file paths come from the fixture's config() and recent_path(), and expected times from
 * its clock.
 */
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "repos/preferences.h"
#include "repos/recent_list.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class StartupTest : public test::AppTest {
protected:
    // Paths go into the JSON text as they are, so they must hold no quotes or backslashes. An
    // empty list still gives a valid file with an empty bindings array.
    void write_bindings(const std::vector<std::string>& paths) {
        std::string text = "{\"version\": 2, \"bindings\": [";
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (i) text += ",";
            text += "{\"path\": \"" + paths[i] + "\", \"identityId\": \"id-one\", \"confirmed\": true, \"aliases\": []}";
        }
        write_file(config() / "repository-identities.json", text + "]}");
    }
    // An identity store with one active profile.
    void write_active_identity() {
        auto store = native_identity::IdentityStore::load_default();
        ASSERT_TRUE(store);
        auto profile = native_identity::IdentityProfile::create("工作", "Zhang San", "zhang@example.com");
        ASSERT_TRUE(profile);
        // The profile is stored before it is made active, so that the active id names a profile
        // the store holds.
        ASSERT_TRUE(store->upsert(*profile));
        ASSERT_TRUE(store->set_active(profile->id));
    }
};

TEST_F(StartupTest, CleanStartHasTheStartValues) {
    auto app = make_app();
    EXPECT_EQ(app->status_text, "请选择或导入 Git 仓库");
    EXPECT_EQ(app->page, Page::History);
    EXPECT_FALSE(app->error_message);
    EXPECT_TRUE(app->show_all_recent);  // no active identity
    EXPECT_EQ(app->recent_file_path, recent_path());
    EXPECT_TRUE(app->monitor.auto_fetch);
    EXPECT_EQ(app->monitor.fetch_interval, std::chrono::seconds(30));
    // The first status check is due at once, not one interval after the start.
    EXPECT_EQ(app->monitor.next_status_at, clock.now());
    // Starting with nothing to restore must not create the recent list's file.
    EXPECT_FALSE(fs::exists(recent_path()));
}

TEST_F(StartupTest, ActiveIdentityWithHealthyBindingsShowsOnlyItsRecords) {
    write_active_identity();
    auto app = make_app();
    // The chosen identity is an index into identity_profiles, so it has to be present before the
    // next line uses it.
    ASSERT_TRUE(app->chosen_identity);
    EXPECT_EQ(app->identity_profiles[*app->chosen_identity].name, "Zhang San");
    EXPECT_FALSE(app->show_all_recent);
}

TEST_F(StartupTest, DamagedStoresBecomeReadOnlyStandInsAndAllErrorsAreJoined) {
    // A valid active identity is written first and then overwritten with damaged text, so an empty
    // active_id shows that nothing of the earlier store survives.
    write_active_identity();
    write_file(config() / "identities-v3.json", "{ damaged");
    write_file(config() / "repository-identities.json", "[1, 2");
    write_file(config() / "preferences.json", R"({"autoFetch": "yes"})");
    auto app = make_app();

    EXPECT_FALSE(app->identity_store.writable);
    EXPECT_TRUE(app->identity_store.profiles.empty());
    EXPECT_FALSE(app->identity_store.active_id);
    EXPECT_EQ(app->identity_store.path, config() / "identities-v3.json");
    EXPECT_FALSE(app->repo_bindings.writable);
    EXPECT_TRUE(app->repo_bindings.bindings.empty());
    EXPECT_TRUE(app->show_all_recent);

    ASSERT_TRUE(app->error_message);
    // The expected texts come from loading the damaged files again, which keeps the parsers'
    // wording out of the test. What is fixed is the order, identities, bindings, preferences, and
    // the line feed between them.
    auto identity_error = native_identity::IdentityStore::load_default().error().display();
    auto binding_error = native_repo_bindings::RepoBindings::load_default().error().display();
    auto preferences_error = "读取自动获取设置失败：" + native_preferences::Preferences::load_default().error();
    EXPECT_EQ(*app->error_message, identity_error + "\n" + binding_error + "\n" + preferences_error);
    EXPECT_EQ(app->status_text, "就绪");
    // Defaults stay in force and the damaged files are untouched.
    EXPECT_TRUE(app->monitor.auto_fetch);
    EXPECT_EQ(read_file(config() / "identities-v3.json"), "{ damaged");
    // A store that is not writable refuses to save. Otherwise its empty profile list would replace
    // the file the user may still want to repair.
    EXPECT_FALSE(app->identity_store.save());
}

TEST_F(StartupTest, BoundRepositoriesWithGitAreRestoredOnceAndSaved) {
    auto listed = test::Repo::init(sandbox.dir("listed"));
    auto bound = test::Repo::init(sandbox.dir("bound"));
    fs::path no_git = sandbox.dir("no-git");
    fs::path link = sandbox.root() / "link-to-listed";
    fs::create_directory_symlink(listed.path(), link);
    // Of the four bindings only the first is restored: the second has no Git repository, the third
    // does not exist, and the last is the directory that the listed symlink already points to.
    write_bindings({bound.path().string(), no_git.string(), (sandbox.root() / "gone").string(), listed.path().string()});

    auto app = make_app({link.string()});
    // The entry already listed keeps its symlink spelling and its place, and the restored one
    // follows it.
    EXPECT_EQ(app->recent_repos, (std::vector<std::string>{link.string(), bound.path().string()}));
    EXPECT_EQ(app->status_text, "已从仓库关联记录恢复 1 个最近仓库");
    EXPECT_EQ(read_file(recent_path()), "[\n  \"" + link.string() + "\",\n  \"" + bound.path().string() + "\"\n]");
}

TEST_F(StartupTest, FailedRestoreSaveKeepsTheEntriesAndJoinsTheError) {
    auto bound = test::Repo::init(sandbox.dir("bound"));
    write_bindings({bound.path().string()});
    // Valid JSON of the wrong shape, an array, gives a second error to join to the failed save.
    write_file(config() / "preferences.json", "[true, 1, 2]");
    fs::create_directories(recent_path());  // a folder where the file goes
    auto app = make_app();
    EXPECT_EQ(app->recent_repos, std::vector<std::string>{bound.path().string()});
    ASSERT_TRUE(app->error_message);
    // The system's own reason stands between the two fixed parts, so only the beginning and the
    // start of the second line are compared.
    EXPECT_TRUE(app->error_message->starts_with("恢复最近仓库记录失败：无法保存最近仓库列表：")) << *app->error_message;
    EXPECT_NE(app->error_message->find("\n读取自动获取设置失败：偏好设置文件 "), std::string::npos) << *app->error_message;
}

TEST_F(StartupTest, PreferencesSetTheSchedulerWithTheIntervalClamped) {
    write_file(config() / "preferences.json", R"({"autoFetch": false, "fetchIntervalSeconds": 1})");
    auto app = make_app();
    EXPECT_FALSE(app->monitor.auto_fetch);
    EXPECT_EQ(app->monitor.fetch_interval, std::chrono::seconds(5));
    // The first fetch time is computed from the raised interval: 1 second becomes 5, without an
    // error, and the time is set even with automatic fetching off.
    EXPECT_EQ(app->monitor.next_fetch_at, clock.now() + std::chrono::seconds(5));
    EXPECT_FALSE(app->error_message);
}

}  // namespace
}  // namespace velto

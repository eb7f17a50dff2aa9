/*
 * Drives a whole app object through changes of its recent repositories: reordering, removal and
 * the automatic open. The list in memory is compared with the JSON file at recent_path(), because
 * a change has to reach both or neither. The automatic open goes frame by frame through
 * update_logic, where an access result turns an idle frame into a started load, and settle brings
 * that load to its end.
 */
#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "repos/recent_list.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::read_file;

class RecentAppTest : public test::AppTest {};

TEST_F(RecentAppTest, MoveReordersAndSavesOrWritesNothingWhenUnchanged) {
    auto app = make_app({"/a", "/b", "/c"});
    // The flag chooses the side of the target: true puts "/a" behind "/c", and the later call with
    // false puts it in front of "/b".
    app->move_recent_repo("/a", "/c", true);
    EXPECT_EQ(app->recent_repos, (std::vector<std::string>{"/b", "/c", "/a"}));
    EXPECT_EQ(read_file(recent_path()), "[\n  \"/b\",\n  \"/c\",\n  \"/a\"\n]");
    app->move_recent_repo("/a", "/b", false);
    EXPECT_EQ(app->recent_repos, (std::vector<std::string>{"/a", "/b", "/c"}));

    // With the file gone, any write would create it again. The three moves cover an entry dropped
    // on itself, one already in place and one that is not in the list.
    fs::remove(recent_path());
    app->move_recent_repo("/b", "/b", false);
    app->move_recent_repo("/a", "/b", false);  // already in front of it
    app->move_recent_repo("/x", "/b", false);
    EXPECT_FALSE(fs::exists(recent_path()));
}

TEST_F(RecentAppTest, FailedMoveKeepsTheOldOrder) {
    auto app = make_app({"/a", "/b"});
    // A directory where the list file belongs makes the save fail, so the new order must be taken
    // back in memory.
    fs::create_directories(recent_path());
    app->move_recent_repo("/b", "/a", false);
    EXPECT_EQ(app->recent_repos, (std::vector<std::string>{"/a", "/b"}));
    ASSERT_TRUE(app->error_message);
    EXPECT_TRUE(app->error_message->starts_with("保存最近仓库顺序失败：无法保存最近仓库列表：")) << *app->error_message;
}

TEST_F(RecentAppTest, RemovingTheOpenRepositoryClosesItAndDropsEveryCopy) {
    auto repo = test::Repo::init(sandbox.dir("repo"));
    repo.commit_file("a.txt", "a\n", "first");
    auto app = make_app();
    // The guard lives only inside the lambda, so apply_snapshot itself runs after it has ended.
    app->apply_snapshot(*[&] {
        runner_testing::OffGuiThread off_gui;  // the test's own read, as a load job makes it
        return read_repo(repo.path().string());
    }(), false);
    // This is a copy on purpose: the removal empties app->repo_path, and the path is still needed
    // for the checks after it.
    std::string path = app->repo_path;
    app->recent_repos = {path, "/other", path};
    app->recent_checks[path] = RecentCheck::accessible();

    app->busy = true;
    app->remove_recent_repo(path);  // refused while a job runs
    EXPECT_EQ(app->recent_repos.size(), 3u);
    app->busy = false;

    app->remove_recent_repo(path);
    EXPECT_EQ(app->recent_repos, std::vector<std::string>{"/other"});
    EXPECT_EQ(read_file(recent_path()), "[\n  \"/other\"\n]");
    EXPECT_FALSE(app->recent_checks.contains(path));
    EXPECT_FALSE(app->snapshot);
    EXPECT_EQ(app->repo_path, "");
    EXPECT_EQ(app->repo_name, "");
    EXPECT_EQ(app->page, Page::Files);
    EXPECT_EQ(app->status_text, "已从最近仓库移除；磁盘文件未修改");
}

TEST_F(RecentAppTest, AutomaticOpenTakesTheFirstConfirmedAccessibleRepository) {
    auto repo = test::Repo::init(sandbox.dir("repo"));
    repo.commit_file("a.txt", "a\n", "first");
    std::string path = repo.path().string();
    // The binding is written before the app is made, as the test never binds the repository
    // through the app.
    test::write_file(config() / "repository-identities.json",
                     "{\"version\": 2, \"bindings\": [{\"path\": \"" + path +
                         "\", \"identityId\": \"id-me\", \"confirmed\": true, \"aliases\": []}]}");
    auto app = make_app({path});
    native_identity::IdentityProfile me;
    me.id = "id-me";
    app->identity_store.profiles = {me};
    app->identity_store.active_id = "id-me";
    app->show_all_recent = false;

    app->update_logic(false);  // not yet checked: nothing opens
    EXPECT_FALSE(app->busy);
    app->recent_checks[path] = RecentCheck::accessible();
    EXPECT_EQ(app->visible_recent(std::string("id-me")), std::vector<std::string>{path});
    EXPECT_TRUE(app->visible_recent(std::string("id-other")).empty());
    // This frame only starts the load; the repository is open once settle has run.
    app->update_logic(false);
    EXPECT_TRUE(app->busy);
    EXPECT_TRUE(app->loading_repo);
    settle(*app);
    EXPECT_EQ(app->repo_path, path);
}

}  // namespace
}  // namespace velto

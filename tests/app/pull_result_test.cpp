// What the shell shows of a pull that git called done but that left the user's edit in the stash
// and a conflict in the file: the pull's dialog, and the file page with the conflict as git's
// status shows it once the repository is read again.
#include <gtest/gtest.h>

#include "app_fixture.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::Repo;

class PullResult : public test::AppTest {};

TEST_F(PullResult, AnAutostashConflictIsReportedAndTheFilePageShowsIt) {
    Repo served = Repo::init_bare(sandbox.dir("served.git"));
    Repo seed = Repo::init(sandbox.dir("seed"));
    seed.commit_file("README.md", "first\n", "first");
    seed.git({"push", "-q", served.path().string(), "main"});
    Repo work = Repo::clone(served.path().string(), sandbox.root() / "work");
    seed.commit_file("README.md", "remote\n", "remote");
    seed.git({"push", "-q", served.path().string(), "main"});
    work.git({"config", "merge.autoStash", "true"});
    work.write("README.md", "first\nthe user's edit\n");

    auto app = make_app();
    app->monitor.auto_fetch = false;
    app->load_repo(work.path().string());
    // The first look at the remote ends before the pull may start.
    for (int frame = 0; frame < 10 && (frame == 0 || !app->push_dialog_idle()); ++frame) settle(*app);
    ASSERT_TRUE(app->snapshot);
    app->pull();
    ASSERT_TRUE(app->busy) << app->status_text << " " << app->error_message.value_or("");
    settle(*app);

    EXPECT_EQ(app->status_text, "拉取失败 · 查看原因");
    ASSERT_TRUE(app->error_message);
    EXPECT_TRUE(app->error_message->starts_with("拉取失败：拉取暂停 · 自动暂存恢复冲突\n\n")) << *app->error_message;
    EXPECT_NE(app->error_message->find("stash@{0}"), std::string::npos);
    // The automatic refresh reads the repository at once and the page takes what git's status says.
    const RepoFile* shown = nullptr;
    for (int frame = 0; frame < 10 && !shown; ++frame) {
        settle(*app);
        for (const RepoFile& f : app->snapshot->files) {
            if (f.path == "README.md" && f.status == "c") shown = &f;
        }
    }
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(app->snapshot->head, work.head());
}

}  // namespace
}  // namespace velto

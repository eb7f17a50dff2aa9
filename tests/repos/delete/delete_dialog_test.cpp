// The deletion dialog driven through whole frames of the window's drawing over real folders: the
// checks and the removal run on held threads the test releases, the steps are ticked and clicked
// as the user would, and what reaches the disk and the recent list is checked after each flow.
#include <gtest/gtest.h>

#include <functional>

#include "app/shell_fixture.h"
#include "repos/delete/delete_fixture.h"
#include "repos/delete/repo_delete.h"
#include "repos/recent_list.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using native_repo_delete::DeleteDialog;
using native_repo_delete::Step;
using State = DeleteDialog::State;
using test::read_file;

// The tests find widgets by the text on screen, so these labels must match what the dialog draws,
// character for character.
constexpr const char* kPathBox = "我已核对完整文件夹路径";
constexpr const char* kImpactBox = "我理解删除范围，仍要永久删除整个文件夹";
constexpr const char* kNext = "确认，下一步";
constexpr const char* kRed = "确认永久删除整个文件夹";
constexpr const char* kKeep = "取消，保留文件夹";

// Flows run as begin, then to_final or start, then a release of the held worker. Threads are
// addressed by the order they started in, so the fixture remembers which index belongs to the
// checks and which to the removal.
class DeleteDialogTest : public test::ShellTest {
protected:
    // A repository with a commit, a nested folder and an untracked file, under "a".
    std::string repository(const std::string& name) {
        auto repo = test::Repo::init(sandbox.dir("a") / name);
        repo.commit_file("a.txt", "a\n", "first");
        // Written but never committed, so the working tree is dirty and the second step has
        // uncommitted changes to warn about.
        repo.write("sub/keep.txt", "k\n");
        // The typed path is compared exactly, so tests need the resolved spelling; a sandbox
        // reached through a symbolic link would otherwise give a different string.
        return fs::canonical(repo.path()).string();
    }

    std::unique_ptr<VeltoApp> listed(std::vector<std::string> recent) {
        auto app = make_app(std::move(recent));
        frame(*app);
        // The counters' first workers have their answers before any dialog opens.
        settle(*app);
        // Draws once more with the counters' answers in, so that begin can expect exactly one new
        // thread from opening the dialog.
        frame(*app);
        return app;
    }

    // Opens the dialog for `path` and lets the checks run to their end.
    void begin(VeltoApp& app, const std::string& path, bool run_checks = true) {
        // The thread count before the call is the index of the next thread: with 2 threads
        // started, the checks become index 2. The assertion on the new size keeps that reasoning
        // honest.
        const std::size_t worker = threads.size();
        app.begin_delete_recent_repo(path);
        ASSERT_EQ(threads.size(), worker + 1);
        checks = worker;
        // With run_checks false the checks stay held and the dialog has not reached its Confirm
        // stage, so confirm() must not be called until threads.run(checks) and a frame have
        // passed.
        if (run_checks) threads.run(worker);
        settle_frames(app);
    }
    // A few frames so the dialog has its size and place before anything is clicked.
    void settle_frames(VeltoApp& app) {
        for (int i = 0; i < 3; ++i) frame(app);
    }
    // The reference points into the dialog's stage variant, so it must be fetched again after
    // anything that may change the stage. In any other stage std::get throws.
    DeleteDialog::Confirm& confirm(VeltoApp& app) {
        EXPECT_TRUE(app.delete_dialog);
        return std::get<DeleteDialog::Confirm>(app.delete_dialog->stage);
    }
    void press(VeltoApp& app, const char* text) {
        click(app, at(text));
        // The extra frame draws the outcome of the click, so the next lookup by text sees the new
        // step rather than the old one.
        frame(app);
    }
    // Through both boxes to the last step, then the path as typed.
    void to_final(VeltoApp& app, const std::string& typed) {
        press(app, kPathBox);
        press(app, kNext);
        press(app, kImpactBox);
        press(app, kNext);
        ASSERT_EQ(confirm(app).step, Step::Final);
        // Set only after the last step is reached, because entering that step clears whatever was
        // typed before. The frame that follows lets the dialog draw with the new text.
        confirm(app).typed_path = typed;
        frame(app);
    }
    // Starts the removal with the red button; the removal's worker is held.
    void start(VeltoApp& app, const std::string& path) {
        to_final(app, path);
        // Counted after the confirmation steps and just before the red button, so the one thread
        // added by the press is the removal.
        const std::size_t worker = threads.size();
        press(app, kRed);
        ASSERT_EQ(app.delete_dialog->state(), State::Deleting);
        ASSERT_EQ(threads.size(), worker + 1);
        removal = worker;
    }

    // Both indices are meaningful only once begin and start have set them; the zero they begin
    // with may name a counter's thread.
    std::size_t checks = 0;
    std::size_t removal = 0;
};

TEST_F(DeleteDialogTest, StepsOpenOnlyWithTheirBoxesAndTheLastOneWantsThePathExactly) {
    const std::string root = repository("repo");
    auto app = listed({root});
    begin(*app, root);
    ASSERT_EQ(app->delete_dialog->state(), State::Confirm);
    EXPECT_TRUE(app->busy);
    EXPECT_EQ(app->status_text, "请完成三步确认；确认前不会删除文件。");
    EXPECT_TRUE(shown("第 1 / 3 步：核对文件夹目录"));
    EXPECT_TRUE(shown(root));

    // The box is still unticked, so the press must leave the step where it is. The second step
    // gets the same trial below.
    press(*app, kNext);
    EXPECT_EQ(confirm(*app).step, Step::Repository);
    press(*app, kPathBox);
    press(*app, kNext);
    EXPECT_EQ(confirm(*app).step, Step::Impact);
    EXPECT_TRUE(shown("检测到未提交的工作区变更；这些内容也会被删除。"));
    press(*app, kNext);
    EXPECT_EQ(confirm(*app).step, Step::Impact);
    confirm(*app).typed_path = root;  // typed before the last step: dropped on entering it
    press(*app, kImpactBox);
    press(*app, kNext);
    EXPECT_EQ(confirm(*app).step, Step::Final);
    EXPECT_EQ(confirm(*app).typed_path, "");

    struct Case {
        const char* name;
        std::string typed;
    };
    // Near misses that a trimming or normalising comparison would let through: root with a
    // trailing slash names the same folder and is still refused. A refusal leaves the dialog in
    // Confirm, so the rows can share one dialog.
    for (const Case& c : {Case{"empty", ""}, Case{"a trailing slash", root + "/"}, Case{"a trailing space", root + " "},
                          Case{"a leading space", " " + root}, Case{"the folder above", fs::path(root).parent_path()}}) {
        SCOPED_TRACE(c.name);
        confirm(*app).typed_path = c.typed;
        frame(*app);
        press(*app, kRed);
        EXPECT_EQ(app->delete_dialog->state(), State::Confirm);
    }
    EXPECT_TRUE(fs::exists(root));

    confirm(*app).typed_path = root;
    frame(*app);
    press(*app, kRed);
    ASSERT_EQ(app->delete_dialog->state(), State::Deleting);
    EXPECT_EQ(app->status_text, "正在删除已确认的本地文件夹…");
    // Lets the held removal run; the frame after it takes the result and draws the final stage.
    settle(*app);
    frame(*app);
    ASSERT_EQ(app->delete_dialog->state(), State::Done);
    EXPECT_TRUE(shown("删除完成"));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(app->busy);  // until the dialog is closed
}

TEST_F(DeleteDialogTest, CancelBeforeTheRemovalLeavesDiskAndListAlone) {
    struct Case {
        const char* name;
        // Brings the dialog from held checks to the point of cancelling. Rows that go past the
        // first stage release the checks themselves.
        std::function<void(VeltoApp&)> reach;
        const char* cancel;
        bool escape;
    };
    const Case cases[] = {
        {"while the checks run", [](VeltoApp&) {}, "取消", false},
        {"at the first step", [this](VeltoApp& app) { threads.run(checks); settle_frames(app); },
         kKeep, false},
        {"at the last step with the path typed",
         [this](VeltoApp& app) {
             threads.run(checks);
             settle_frames(app);
             to_final(app, confirm(app).plan.canonical_path);
         },
         kKeep, false},
        {"Escape at the second step",
         [this](VeltoApp& app) {
             threads.run(checks);
             settle_frames(app);
             press(app, kPathBox);
             press(app, kNext);
         },
         nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's position gives each case its own folder, repo-0 to repo-3, because all rows
        // share one sandbox.
        const std::string root = repository(std::string("repo-") + std::to_string(&c - cases));
        // Taken before the dialog opens and compared at the very end, so a change made by the
        // checks themselves would show as well.
        const std::string before = test::tree_state(root);
        auto app = listed({root, "/elsewhere"});
        begin(*app, root, false);
        c.reach(*app);
        // A null label means there is no button to press and the row cancels with the Escape key.
        if (c.cancel) {
            press(*app, c.cancel);
        } else {
            frame(*app, ImVec2(-1, -1), false, true);
            frame(*app);
        }
        EXPECT_FALSE(app->delete_dialog);
        EXPECT_FALSE(app->busy);
        EXPECT_EQ(app->status_text, "已取消删除，文件夹未修改。");
        EXPECT_EQ(app->recent_repos, (std::vector<std::string>{root, "/elsewhere"}));
        threads.run_all();  // a preparation still running ends unheard
        frame(*app);
        // In the first row the checks finish only after the cancel; their late answer must not
        // bring the dialog back.
        EXPECT_FALSE(app->delete_dialog);
        EXPECT_EQ(test::tree_state(root), before);
    }
}

TEST_F(DeleteDialogTest, WhileRemovingNothingClosesTheDialogOrTheWindow) {
    const std::string root = repository("repo");
    auto app = listed({root});
    begin(*app, root);
    start(*app, root);

    frame(*app, ImVec2(-1, -1), false, true);  // Escape
    click(*app, ImVec2(20, 880));              // the backdrop
    EXPECT_EQ(app->delete_dialog->state(), State::Deleting);
    EXPECT_TRUE(shown("正在删除文件夹…"));
    // Passing true asks to close the window. The request is refused while the removal is held, and
    // accepted further down once the stage is Done, even with the dialog still open.
    EXPECT_TRUE(app->update_logic(true).cancel_close);
    EXPECT_EQ(app->status_text, "正在删除或回退本地仓库，请等待操作结果后再关闭程序。");

    threads.run(removal);
    frame(*app);
    ASSERT_EQ(app->delete_dialog->state(), State::Done);
    EXPECT_FALSE(app->update_logic(true).cancel_close);
    frame(*app);
    // Kept to show that closing the dialog frees the application but leaves the result's status
    // text in place.
    const std::string status = app->status_text;
    press(*app, "关闭");
    EXPECT_FALSE(app->delete_dialog);
    EXPECT_FALSE(app->busy);
    EXPECT_EQ(app->status_text, status);
}

TEST_F(DeleteDialogTest, AWorkerThatEndsWithoutAnAnswerIsAnInterruption) {
    for (const bool removing : {false, true}) {
        SCOPED_TRACE(removing ? "the removal" : "the checks");
        const std::string root = repository(removing ? "removed" : "checked");
        auto app = listed({root});
        // The removal row needs finished checks to reach the red button; the other row keeps them
        // held so that they can be dropped.
        begin(*app, root, removing);
        if (removing) start(*app, root);
        threads.drop(removing ? removal : checks);
        frame(*app);
        frame(*app);
        ASSERT_EQ(app->delete_dialog->state(), State::Done);
        EXPECT_TRUE(shown("未能完成删除"));
        EXPECT_TRUE(shown(native_repo_delete::kWorkerLost));
        EXPECT_EQ(app->status_text, "就绪");
        EXPECT_TRUE(fs::exists(root));
    }
}

TEST_F(DeleteDialogTest, TheFolderTakesItsEntriesAndTheOpenRepositoryWithIt) {
    const std::string root = repository("repo");
    // Shares its leading characters with "repo" but is a different folder, so matching entries by
    // plain string prefix would wrongly remove it.
    const std::string beside = repository("repo2");
    // Three entries must go: the folder itself, a path inside it and the same folder spelled with
    // extra slashes. Only the neighbour stays.
    auto app = listed({root, beside, root + "/sub", root + "//"});
    // A background fetch in the open folder would hold the deletion back until it ends.
    app->monitor.auto_fetch = false;
    app->load_repo(root);
    settle(*app);
    ASSERT_EQ(app->repo_path, root);
    // Page and message are moved off their empty state, so the checks after the removal can tell a
    // real reset from values that never changed.
    app->page = Page::History;
    app->commit_message = "半句话";
    frame(*app);

    begin(*app, root);
    start(*app, root);
    threads.run(removal);
    frame(*app);
    ASSERT_EQ(app->delete_dialog->state(), State::Done);
    EXPECT_EQ(app->recent_repos, (std::vector<std::string>{beside}));
    // The saved file is compared whole, which shows that the shortened list reached the disk and
    // not just memory.
    EXPECT_EQ(read_file(recent_path()), "[\n  \"" + beside + "\"\n]");
    EXPECT_EQ(app->status_text, "本地文件夹已删除");
    EXPECT_EQ(app->repo_path, "");
    EXPECT_FALSE(app->snapshot);
    EXPECT_EQ(app->commit_message, "");
    EXPECT_EQ(app->page, Page::Files);
    EXPECT_TRUE(fs::exists(beside));
    EXPECT_TRUE(std::get<DeleteDialog::Done>(app->delete_dialog->stage)
                    .message.starts_with(velto::format("已删除磁盘上的整个文件夹：{}\n本地提交、分支", root)));
}

TEST_F(DeleteDialogTest, AListThatCannotBeSavedIsNotedInTheSuccess) {
    const std::string root = repository("repo");
    auto app = listed({root, "/elsewhere"});
    begin(*app, root);
    start(*app, root);
    // Done while the removal is held: a plain file now sits where the settings folder was, so
    // saving the list afterwards fails although the deletion itself succeeds.
    fs::remove_all(config());
    test::write_file(config(), "a file where the folder should be");
    threads.run(removal);
    frame(*app);
    auto& done = std::get<DeleteDialog::Done>(app->delete_dialog->stage);
    EXPECT_TRUE(done.success);
    EXPECT_TRUE(done.message.starts_with(velto::format("已删除磁盘上的整个文件夹：{}\n", root))) << done.message;
    EXPECT_NE(done.message.find("远程仓库未修改。\n最近仓库列表保存失败："), std::string::npos) << done.message;
    EXPECT_NE(done.message.find("；重启后可能仍显示这条失效记录。"), std::string::npos) << done.message;
    // The entry leaves the list in memory even though the save failed, so it could return only
    // after a restart.
    EXPECT_EQ(app->recent_repos, (std::vector<std::string>{"/elsewhere"}));
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(DeleteDialogTest, ThePathsShownAndCopied) {
    const std::string root = repository("repo");
    // Three spellings of one folder. None counts as a different path, so the extra line with the
    // listed path stays hidden and the copy button gives the canonical form.
    for (const std::string& listed_path : {root, root + "//", root + "/./"}) {
        SCOPED_TRACE(listed_path);
        auto app = listed({listed_path});
        begin(*app, listed_path);
        ASSERT_EQ(app->delete_dialog->state(), State::Confirm);
        EXPECT_FALSE(shown(velto::format("最近仓库列表中的路径：{}", listed_path)));
        press(*app, "复制完整路径");
        EXPECT_EQ(std::string(ImGui::GetClipboardText()), root);

        // The checks refuse links and ".." on the way, so only a plan made elsewhere differs.
        confirm(*app).plan.path = "/mnt/old-name/repo";
        frame(*app);
        EXPECT_TRUE(shown("最近仓库列表中的路径：/mnt/old-name/repo"));
        press(*app, kKeep);
    }
}

TEST_F(DeleteDialogTest, TheRedButtonWaitsForACounterWorkingInTheFolder) {
    const std::string root = repository("repo");
    auto app = listed({root, root + "/sub"});
    begin(*app, root);
    to_final(*app, root);

    // The test keeps the sending end, so it decides when this hand-made counter finishes.
    auto [sender, receiver] = make_channel<Result<std::optional<std::uint32_t>>>();
    // The counter works in a subfolder of the one to delete, which shows that work anywhere below
    // the folder blocks the button, not just work at its root.
    app->behind_workers.push_back(RecentBehindWorker{std::move(receiver), root + "/sub"});
    frame(*app);
    EXPECT_TRUE(shown("Velto 的后台 Git 操作（自动获取或最近仓库计数）可能仍在写入此文件夹；它结束后才能删除。"));
    press(*app, kRed);
    EXPECT_EQ(app->delete_dialog->state(), State::Confirm);

    sender.send(std::optional<std::uint32_t>(2));  // the count comes back
    // This frame collects the answer and drops the finished worker, after which the same press
    // with the same typed path is accepted.
    frame(*app);
    EXPECT_TRUE(app->behind_workers.empty());
    press(*app, kRed);
    EXPECT_EQ(app->delete_dialog->state(), State::Deleting);
}

}  // namespace
}  // namespace velto

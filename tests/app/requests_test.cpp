/*
 * Drives the app's background requests (diffs, commit details, commits, staging) through real git
 * repositories in a sandbox. A request holds its worker thread until the test runs it, drops it or
 * calls settle, so answers can arrive in a chosen order or not at all, and update_logic then takes
 * what has arrived. An answer counts only while it still matches what the app is showing;
 * otherwise it is discarded without touching the panel. Other tests hand a freshly read snapshot
 * to apply_snapshot and check which selections, diffs and recent entries survive.
 */
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "git/snapshot.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using native_hunk_rollback::HunkState;

// A test must call open_repo before it uses the other members: that call creates the repository
// and fills in both commit hashes, and read dereferences the repository without a check.
class RequestsTest : public test::AppTest {
protected:
    // A repository with two commits (a.txt, then b.txt) and an unstaged change to a.txt, opened.
    std::unique_ptr<VeltoApp> open_repo() {
        repo.emplace(test::Repo::init(sandbox.dir("repo")));
        first = repo->commit_file("a.txt", "a\n", "first");
        second = repo->commit_file("b.txt", "b\n", "second");
        // Written but not added, so a.txt has an unstaged change while b.txt stays clean. Tests
        // tell the two diffs apart by the added line "+a changed".
        repo->write("a.txt", "a changed\n");
        auto app = make_app();
        // Adopted directly, with no load job, so the app starts with a snapshot and no held
        // thread. The false keeps the folder out of the recent list.
        app->apply_snapshot(read(), false);
        return app;
    }
    SnapshotPtr read() {
        runner_testing::OffGuiThread off_gui;  // the test's own read, as a load job makes it
        auto snap = read_repo(repo->path().string());
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failed read is
        // recorded here and the caller goes on with a null snapshot.
        EXPECT_TRUE(snap) << snap.error();
        return snap.value_or(nullptr);
    }
    std::size_t index_of(const VeltoApp& app, const std::string& hash) {
        for (std::size_t i = 0; i < app.snapshot->commits.size(); ++i) {
            if (app.snapshot->commits[i].hash == hash) return i;
        }
        // The 0 returned after this only satisfies the signature; the test has already failed and
        // the index means nothing.
        ADD_FAILURE() << "no commit " << hash;
        return 0;
    }

    std::optional<test::Repo> repo;
    std::string first, second;
};

TEST_F(RequestsTest, OnlyTheLatestDiffIsShownWhateverOrderTheyFinishIn) {
    auto app = open_repo();
    app->start_group_diff("b.txt", false);
    app->start_group_diff("a.txt", false);
    EXPECT_EQ(app->diff_key, "unstaged:a.txt");
    EXPECT_EQ(app->diff_text, "正在读取文件差异…");
    // Held threads are numbered in the order they started: 1 is the request for a.txt, 0 the
    // earlier one for b.txt.
    threads.run(1);
    threads.run(0);  // finishes last, on a channel nobody reads any more
    app->update_logic(false);
    EXPECT_FALSE(app->diff_receiver);
    EXPECT_NE(app->diff_text.find("+a changed"), std::string::npos) << app->diff_text;
    EXPECT_FALSE(app->error_message);
    EXPECT_EQ(app->selected_file, "a.txt");
}

TEST_F(RequestsTest, DiffWithTheCurrentTokenButAnotherKeyIsDropped) {
    auto app = open_repo();
    app->start_group_diff("a.txt", false);
    // Changed by hand without a new request, so the token still matches and the key alone can
    // reject the answer.
    app->diff_key = "staged:a.txt";
    app->diff_text = "shown";
    settle(*app);
    EXPECT_FALSE(app->diff_receiver);
    EXPECT_EQ(app->diff_text, "shown");
}

TEST_F(RequestsTest, FailedDiffIsReportedAndEmptiesThePanel) {
    auto app = open_repo();
    // The folder does not exist, so the worker's git call fails and the error path is taken
    // instead of an empty diff.
    app->repo_path = (sandbox.root() / "vanished").string();
    app->start_group_diff("b.txt", true);
    EXPECT_EQ(app->diff_key, "staged:b.txt");
    EXPECT_TRUE(app->worktree.diff_staged);
    settle(*app);
    EXPECT_EQ(app->diff_text, "");
    ASSERT_TRUE(app->error_message);
    EXPECT_EQ(app->status_text, "就绪");
}

TEST_F(RequestsTest, WorkerEndingWithoutAWordIsAFailureAndTheRequestCanRunAgain) {
    auto app = open_repo();
    app->start_group_diff("a.txt", false);
    // The worker is discarded without running, so its channel closes with no result. That must end
    // the request, or the panel would wait for good.
    threads.drop(0);
    app->update_logic(false);
    EXPECT_FALSE(app->diff_receiver);
    EXPECT_EQ(app->diff_text, "");
    ASSERT_TRUE(app->error_message);
    EXPECT_NE(app->error_message->find("意外结束"), std::string::npos) << *app->error_message;
    app->close_error_dialog(false);
    app->start_group_diff("a.txt", false);
    settle(*app);
    EXPECT_NE(app->diff_text.find("+a changed"), std::string::npos) << app->diff_text;

    app->start_commit_detail(first);
    // The list still counts the earlier diff threads, so the detail request just started is the
    // last entry, not entry 0.
    threads.drop(threads.size() - 1);
    app->update_logic(false);
    EXPECT_FALSE(app->commit_detail_receiver);
    EXPECT_FALSE(app->commit_detail_loading);
    ASSERT_TRUE(app->error_message);
    EXPECT_NE(app->error_message->find("意外结束"), std::string::npos) << *app->error_message;
}

TEST_F(RequestsTest, CommitDetailAcceptedOnlyForTheCurrentRequestAndLoadsItsFirstFile) {
    auto app = open_repo();
    app->start_commit_detail(first);
    app->start_commit_detail(second);
    threads.run(1);
    threads.run(0);
    app->update_logic(false);
    EXPECT_FALSE(app->commit_detail_loading);
    ASSERT_EQ(app->detail_files.size(), 1u);
    EXPECT_EQ(app->detail_files[0].path, "b.txt");
    EXPECT_EQ(app->selected_file, "b.txt");
    // Accepting the detail selects its first file and starts that file's diff in the same update.
    // The placeholder text is therefore expected here, and the diff itself needs another settle.
    EXPECT_EQ(app->diff_key, "commit:" + second + ":b.txt");
    EXPECT_EQ(app->diff_text, "正在读取提交差异…");
    settle(*app);
    EXPECT_NE(app->diff_text.find("+b"), std::string::npos) << app->diff_text;
}

TEST_F(RequestsTest, LateCommitDetailForAnotherCommitIsDroppedButEndsLoading) {
    auto app = open_repo();
    app->start_commit_detail(first);
    // Only the commit id moves, with no second request. The answer is refused for its id, yet the
    // loading flag must still be cleared or the page would keep showing it as loading.
    app->detail_commit_id = second;  // the user moved on
    settle(*app);
    EXPECT_FALSE(app->commit_detail_loading);
    EXPECT_FALSE(app->commit_detail_receiver);
    EXPECT_TRUE(app->detail_files.empty());
    EXPECT_FALSE(app->selected_file);
}

TEST_F(RequestsTest, ClosingTheRepositoryDropsResultsInFlight) {
    auto app = open_repo();
    app->start_commit_detail(first);
    app->clear_repo_context();
    settle(*app);
    EXPECT_TRUE(app->detail_files.empty());
    EXPECT_FALSE(app->error_message);
}

TEST_F(RequestsTest, HistorySelectionFollowsItsCommitIdAcrossAdoptions) {
    auto app = open_repo();
    app->history_selection = index_of(*app, first);
    app->detail_commit_id = first;
    repo->commit_file("c.txt", "c\n", "third");
    app->apply_snapshot(read(), false);
    ASSERT_TRUE(app->history_selection);
    // Commits are listed newest first: the third commit takes index 0, second moves to 1, and
    // first goes from 1 to 2. A selection kept by index would now point at second.
    EXPECT_EQ(*app->history_selection, 2u);
    EXPECT_EQ(app->snapshot->commits[*app->history_selection].hash, first);
    EXPECT_EQ(app->detail_commit_id, first);

    // History rewritten without the selected commit: selection, detail and diff go.
    app->history_selection = index_of(*app, second);
    std::uint64_t detail_generation = app->detail_generation;
    repo->git({"reset", "--hard", first});
    app->apply_snapshot(read(), false);
    // The detail still names first, which the reset leaves in the history, yet it is cleared
    // together with the lost selection.
    EXPECT_FALSE(app->history_selection);
    EXPECT_FALSE(app->detail_commit_id);
    EXPECT_EQ(app->detail_generation, detail_generation + 1);
}

TEST_F(RequestsTest, ShownCommitDiffIsAskedAgainWithTextAndHunksKept) {
    auto app = open_repo();
    app->monitor.auto_fetch = false;  // only diff requests start threads here
    app->history_selection = index_of(*app, second);
    app->selected_file = "b.txt";
    // The key for a commit's file is "commit:", the hash, a colon and the path; an asterisk in
    // place of the path means the whole commit. The fields are set by hand, as if this diff were
    // already on screen.
    app->diff_key = "commit:" + second + ":b.txt";
    app->diff_text = "old diff";
    app->diff_hunks = {HunkState::Available};
    std::uint64_t generation = app->diff_generation;
    app->apply_snapshot(read(), false);
    EXPECT_TRUE(app->diff_receiver);
    EXPECT_EQ(app->diff_generation, generation + 1);
    // The old text and hunks stay until the new answer arrives, so a refresh does not blank the
    // panel.
    EXPECT_EQ(app->diff_text, "old diff");
    EXPECT_EQ(app->diff_hunks, std::vector<HunkState>{HunkState::Available});

    // A request already in flight is not doubled; a whole-commit diff is never asked again.
    std::size_t started = threads.size();
    app->apply_snapshot(read(), false);
    // The count was taken after the first repeat request had started and does not fall when
    // threads finish, so an equal count means nothing new was started.
    EXPECT_EQ(threads.size(), started);
    settle(*app);
    app->diff_key = "commit:" + second + ":*";
    app->apply_snapshot(read(), false);
    EXPECT_EQ(threads.size(), started);
}

TEST_F(RequestsTest, WorkingTreeDiffFollowsItsFileOrEnds) {
    auto app = open_repo();
    app->start_group_diff("a.txt", false);
    settle(*app);
    std::string shown = app->diff_text;
    app->apply_snapshot(read(), false);
    EXPECT_TRUE(app->diff_receiver);
    EXPECT_EQ(app->diff_text, shown);
    settle(*app);

    repo->git({"add", "a.txt"});  // no longer unstaged
    app->apply_snapshot(read(), false);
    // The file is still changed but is now staged, while the shown diff was keyed as unstaged. The
    // diff ends rather than switching to the staged version.
    EXPECT_FALSE(app->diff_receiver);
    EXPECT_EQ(app->diff_key, "");
    EXPECT_EQ(app->diff_text, "");
    EXPECT_FALSE(app->selected_file);
}

TEST_F(RequestsTest, MonitorSnapshotsNeverTouchTheRecentList) {
    auto app = open_repo();
    EXPECT_TRUE(app->recent_repos.empty());
    EXPECT_FALSE(fs::exists(recent_path()));
    app->apply_snapshot(read(), true);
    // The second argument decides this: the same snapshot applied with true is recorded, with
    // false it is not.
    EXPECT_EQ(app->recent_repos, std::vector<std::string>{repo->path().string()});
}

TEST_F(RequestsTest, OpeningThroughALinkToAListedFolderAddsNoSecondEntry) {
    auto app = open_repo();
    fs::path link = sandbox.root() / "link";
    fs::create_directory_symlink(repo->path(), link);
    app->recent_repos = {link.string()};
    app->apply_snapshot(read(), true);
    // The listed path is the link and the snapshot comes from the real folder. The entry is
    // matched by the folder it leads to and keeps its own spelling.
    EXPECT_EQ(app->recent_repos, std::vector<std::string>{link.string()});
}

TEST_F(RequestsTest, CommitFilesRefusesWithReasonsAndCommitsAsTheActiveIdentity) {
    auto app = open_repo();
    // The refusals are met one at a time: no files, then a message of whitespace alone, then an
    // active id that matches no profile. None of them may leave the app busy.
    app->commit_files({});
    EXPECT_EQ(app->error_message, "请先选择并暂存文件");
    app->commit_message = " \n\t";
    app->commit_files({"a.txt"});
    EXPECT_EQ(app->error_message, "提交信息不能为空");
    app->commit_message = "\n修复 a\n\n";
    app->identity_store.active_id = "id-missing";
    app->commit_files({"a.txt"});
    EXPECT_EQ(app->error_message, "请先到配置中保存并启用一个提交身份");
    EXPECT_FALSE(app->busy);

    native_identity::IdentityProfile me;
    me.id = "id-me";
    me.name = "李四";
    me.email = "li@example.com";
    app->identity_store.profiles = {me};
    app->identity_store.active_id = "id-me";
    repo->git({"add", "a.txt"});
    app->commit_dialog_open = true;
    app->commit_files({"a.txt"});
    EXPECT_TRUE(app->busy);
    EXPECT_EQ(app->status_text, "正在创建提交…");
    // The text is held exactly as typed, blank lines included, while the job runs; the subject in
    // git's log has none of them.
    EXPECT_EQ(app->pending_commit_message, "\n修复 a\n\n");
    app->commit_files({"a.txt"});  // a second click while busy does nothing
    // One thread in the whole test so far: neither the three refusals nor the second click started
    // any.
    EXPECT_EQ(threads.size(), 1u);
    settle(*app);
    EXPECT_EQ(app->status_text, "仓库状态已更新");
    EXPECT_EQ(repo->git_line({"log", "-1", "--format=%an <%ae>|%s"}), "李四 <li@example.com>|修复 a");
    EXPECT_EQ(app->commit_message, "");
    EXPECT_FALSE(app->commit_dialog_open);
}

TEST_F(RequestsTest, StageJobStagesAndRefreshes) {
    auto app = open_repo();
    app->start_job("正在暂存…", Work::Writes, jobs::stage_job(repo->path().string(), {"a.txt"}, true));
    settle(*app);
    ASSERT_TRUE(app->snapshot);
    ASSERT_EQ(app->snapshot->files.size(), 1u);
    EXPECT_TRUE(app->snapshot->files[0].staged);

    app->start_job("正在暂存…", Work::Writes, jobs::stage_job((sandbox.root() / "gone").string(), {"a.txt"}, true));
    settle(*app);
    ASSERT_TRUE(app->error_message);
    // The failed job reports its error and leaves the earlier snapshot in place, with a.txt still
    // staged.
    EXPECT_TRUE(app->snapshot->files[0].staged);
}

}  // namespace
}  // namespace velto

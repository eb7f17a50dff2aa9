// The push dialog in the whole application, drawn headless and clicked at its texts, against the
// HTTPS fixture. RemoteTest::TearDown proves that no argv and no file held the token.
#include <gtest/gtest.h>

#include <functional>

#include "push/push_dialog.h"
#include "push_dialog_fixture.h"

namespace velto {
namespace {

using test::Repo;

constexpr const char* kConfirmBusy = "正在更新仓库状态，请稍后再确认推送。";
constexpr const char* kUndoBusy = "正在更新仓库状态，请稍后再撤销提交。";
constexpr const char* kSelectiveHint = "勾选提交可选择性推送；每条右侧可单独撤销该本地提交。";
constexpr const char* kReplayWarning = "跳过中间提交会生成新的远程提交 ID，本地分支保持原样，之后可能出现分叉。";

class PushDialogApp : public test::PushDialogTest {
protected:
    // The served repository gains "dev" and "dev##2" at R; the work clone has A, B, C on main.
    void clone_with_dev() {
        served_repo().git({"branch", "dev", "main"});
        served_repo().git({"branch", "dev##2", "main"});
        clone_work();
        commit_abc();
        open_work();
    }

    // Lets held background work (the counters started after a job) finish until the app is idle.
    void settle() {
        for (int i = 0; i < 10 && !app->push_dialog_idle(); ++i) {
            threads.run_all();
            frame();
        }
        ASSERT_TRUE(app->push_dialog_idle());
    }

    void open_dialog() {
        app->open_push_dialog();
        // The read runs on a worker; the window meanwhile says it waits.
        EXPECT_EQ(app->status_text, "正在读取待推送提交…");
        loaded();
        ASSERT_TRUE(app->push_dialog.has_value()) << app->error_message.value_or("");
        // A dialog that has just appeared settles its size over two frames; the first clips it.
        frame();
        frame();
    }

    // "仅推送勾选提交": the plan is worked out on a worker while the dialog says it waits.
    void decide() {
        click("仅推送勾选提交");
        EXPECT_TRUE(shown("正在判断推送方式…")) << all_texts();
        loaded();
        frame();  // the dialog grew by the confirmation: it settles its size
    }

    std::string outgoing_subjects() const { return work->git({"log", "--format=%s", base + "..main"}); }
};

TEST_F(PushDialogApp, WhileARemoteActionWaitsTheOpenerDoesNothingAndTheUndoRequestSaysWhy) {
    clone_work();
    commit_abc();
    open_work();
    struct Case {
        const char* name;
        std::function<void(PushDialogApp&)> hold, release;
    };
    std::optional<Sender<native_auto_refresh::FetchMessage>> fetch;
    const Case cases[] = {
        {"a job runs", [](PushDialogApp& t) { t.app->busy = true; }, [](PushDialogApp& t) { t.app->busy = false; }},
        {"a background fetch runs", [&](PushDialogApp& t) { fetch = t.start_background_fetch(); },
         [&](PushDialogApp& t) {
             t.app->monitor.fetch_job.reset();
             fetch.reset();
         }},
        {"the behind counter of the open repository runs",
         [](PushDialogApp& t) {
             auto [sender, receiver] = make_channel<Result<std::optional<std::uint32_t>>>();
             t.app->behind_workers.push_back({std::move(receiver), t.app->repo_path, 0});
         },
         [](PushDialogApp& t) { t.app->behind_workers.clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.hold(*this);
        EXPECT_FALSE(app->push_dialog_idle());
        app->open_push_dialog();
        EXPECT_FALSE(app->push_dialog.has_value());
        EXPECT_FALSE(app->error_message.has_value());
        app->request_commit_undo(id_c);
        EXPECT_FALSE(app->push_dialog.has_value());
        EXPECT_EQ(app->error_message.value_or(""), kUndoBusy);
        app->error_message.reset();
        c.release(*this);
        app->open_push_dialog();
        loaded();
        EXPECT_TRUE(app->push_dialog.has_value());
        app->push_dialog.reset();
    }
    EXPECT_EQ(push_requests(), 0u);
}

TEST_F(PushDialogApp, AnUndoRequestOpensOnlyForAnOutgoingCommitWithALinearTail) {
    clone_work();
    id_a = work->commit_file("a.txt", "a\n", "A");
    work->git({"checkout", "-q", "-b", "side"});
    work->commit_file("s.txt", "s\n", "S");
    work->git({"checkout", "-q", "main"});
    id_b = work->commit_file("b.txt", "b\n", "B");
    work->merge("side", "M");
    id_c = work->commit_file("c.txt", "c\n", "C");
    open_work();
    struct Case {
        const char* name;
        std::string id;
        const char* message;  // none: the undo view opens
    };
    const Case cases[] = {
        {"already on the upstream", base, "该提交已不在当前分支的预推送列表中，请刷新后重试。"},
        {"followed by a merge", id_a, "此提交之后的历史包含合并或分叉，无法安全地只撤销这一项。"},
        {"the newest commit", id_c, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app->request_commit_undo(c.id);
        loaded();
        if (c.message) {
            EXPECT_FALSE(app->push_dialog.has_value());
            EXPECT_EQ(app->error_message.value_or(""), c.message);
            app->error_message.reset();
            continue;
        }
        ASSERT_TRUE(app->push_dialog.has_value());
        frame();
        EXPECT_TRUE(shown("确认撤销这项预推送提交？")) << all_texts();
        EXPECT_TRUE(shown(c.id.substr(0, 7) + "  C"));
        EXPECT_FALSE(shown("目标远程分支"));
        click("返回");
        EXPECT_TRUE(shown("目标远程分支"));
        app->push_dialog.reset();
    }

    // In the dialog the oldest row's button is disabled and says why on hover.
    app->open_push_dialog();
    loaded();
    frame();
    frame();
    const auto first = std::find(texts.begin(), texts.end(), "撤销提交");
    ASSERT_NE(first, texts.end());
    const ImVec2 button = positions[static_cast<std::size_t>(first - texts.begin())];
    click_at(ImVec2(button.x + 3, button.y + 6));
    frame(ImVec2(button.x + 3, button.y + 6));
    EXPECT_TRUE(shown("此项之后包含合并或分叉提交，无法安全地单独撤销。")) << all_texts();
    ASSERT_TRUE(app->push_dialog.has_value());
    EXPECT_FALSE(app->push_dialog->undo_target.has_value());
}

TEST_F(PushDialogApp, TicksDecideWhatIsOfferedAndTheTwoPlansPushWhatWasTicked) {
    clone_with_dev();
    ASSERT_NO_FATAL_FAILURE(open_dialog());
    // The upstream comes ticked.
    EXPECT_TRUE(shown("origin/dev") && shown("origin/dev##2") && shown("origin/main")) << all_texts();
    EXPECT_TRUE(shown(kSelectiveHint)) << all_texts();
    tick_commit(id_a);
    ASSERT_TRUE(app->push_dialog->commits[0].selected);

    // A second target hides the commit ticks; back to the upstream alone they return as they were.
    click("origin/dev");
    EXPECT_FALSE(shown(kSelectiveHint));
    EXPECT_FALSE(shown("仅推送勾选提交"));
    click("origin/dev");
    EXPECT_TRUE(shown("仅推送勾选提交"));
    EXPECT_TRUE(app->push_dialog->commits[0].selected);

    // Any tick change hides the plan worked out for the ticks before.
    const std::function<void()> changes[] = {[&] { tick_commit(id_b); }, [&] { tick_commit(id_b); },
                                             [&] {
                                                 click("origin/dev");
                                                 click("origin/dev");
                                             }};
    for (const auto& change : changes) {
        decide();
        ASSERT_TRUE(shown("确认选择性推送")) << all_texts();
        change();
        EXPECT_FALSE(shown("确认选择性推送"));
        EXPECT_FALSE(app->push_dialog->selection->plan.has_value());
    }

    // A alone goes directly.
    decide();
    EXPECT_TRUE(shown("仅推送勾选的 1 个提交到 origin/main。")) << all_texts();
    EXPECT_FALSE(shown(kReplayWarning));
    click("确认选择性推送");
    EXPECT_FALSE(app->push_dialog.has_value());
    EXPECT_EQ(app->status_text, "正在选择性推送…");
    finish_job();
    EXPECT_EQ(app->push_notice.value_or(""), "已推送 1 个所选提交，其余本地提交仍未推送。");
    EXPECT_EQ(server_ref("refs/heads/main"), id_a);
    app->close_notice_dialog();
    settle();

    // C without B is copied onto the server's A; the local branch stays.
    ASSERT_NO_FATAL_FAILURE(open_dialog());
    tick_commit(id_c);
    decide();
    EXPECT_TRUE(shown(kReplayWarning)) << all_texts();
    click("确认选择性推送");
    finish_job();
    EXPECT_EQ(app->push_notice.value_or(""),
              "已将 1 个所选提交的改动复制到目标远程分支。当前本地分支未改动，后续同步前请检查是否出现分叉。");
    const std::string tip = server_ref("refs/heads/main");
    EXPECT_NE(tip, id_c);
    EXPECT_EQ(served_repo().git_line({"rev-parse", tip + "^"}), id_a);
    EXPECT_EQ(served_repo().git_line({"show", tip + ":c.txt"}), "c");
    EXPECT_EQ(work->git_line({"rev-parse", "main"}), id_c);
}

TEST_F(PushDialogApp, TwoTargetsPushTogetherAfterTheConfirmationThatRefusesWhileAFetchRuns) {
    clone_with_dev();
    ASSERT_NO_FATAL_FAILURE(open_dialog());
    click("origin/dev");
    click("推送到所选分支");
    EXPECT_TRUE(shown("确认将当前本地提交推送到：origin/dev、origin/main")) << all_texts();
    EXPECT_TRUE(shown("多个分支会在同一远程仓库中原子推送；若服务器不支持原子推送，本次不会修改任何分支。"));

    // A click on the backdrop closes every view without a job.
    click_at(ImVec2(20, 880));
    EXPECT_FALSE(app->push_dialog.has_value());
    EXPECT_FALSE(app->busy);
    // The monitor's own reads may be held here too; whatever ran, nothing reached the server.
    threads.run_all();
    frame();
    EXPECT_EQ(push_requests(), 0u);
    EXPECT_EQ(server_ref("refs/heads/main"), base);
    EXPECT_EQ(server_ref("refs/heads/dev"), base);

    ASSERT_NO_FATAL_FAILURE(open_dialog());
    click("origin/dev");
    click("推送到所选分支");
    {
        auto fetch = start_background_fetch();
        click("确认推送");
        EXPECT_FALSE(app->busy);
        ASSERT_TRUE(app->push_dialog.has_value());
        EXPECT_TRUE(app->push_dialog->confirm_targets);
        EXPECT_EQ(app->error_message.value_or(""), kConfirmBusy);
        app->monitor.fetch_job.reset();
    }
    app->close_error_dialog(false);
    frame();
    click("确认推送");
    EXPECT_EQ(app->status_text, "正在推送到所选分支…");
    EXPECT_FALSE(app->push_dialog.has_value());
    finish_job();
    EXPECT_EQ(app->status_text, "仓库状态已更新");
    EXPECT_EQ(server_ref("refs/heads/main"), id_c);
    EXPECT_EQ(server_ref("refs/heads/dev"), id_c);
    EXPECT_EQ(push_requests(), 1u);
}

TEST_F(PushDialogApp, AnUndoFromTheHistoryRebuildsTheLaterCommitsAndStagesTheChange) {
    clone_work();
    commit_abc();
    open_work();
    app->request_commit_undo(id_b);
    loaded();
    frame();
    frame();
    EXPECT_TRUE(shown(id_b.substr(0, 7) + "  B")) << all_texts();
    EXPECT_TRUE(shown("后续 1 个本地提交会重新生成，提交 ID 将改变。若提交之间有冲突，操作会取消并保持原样。"));
    click("确认撤销此提交");
    EXPECT_EQ(app->status_text, "正在撤销本地提交…");
    finish_job();
    EXPECT_EQ(app->status_text, "仓库状态已更新");
    EXPECT_EQ(outgoing_subjects(), "C\nA\n");
    EXPECT_EQ(work->git({"diff", "--cached", "--name-only"}), "b.txt\n");
    EXPECT_EQ(push_requests(), 0u);
}

}  // namespace
}  // namespace velto

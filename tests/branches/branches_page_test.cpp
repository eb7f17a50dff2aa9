// The branches page drawn headless on a real repository: its rows, the new-branch form, the
// remote rows' buttons, and the held click that lets a double click reach the page.
#include <gtest/gtest.h>

#include <chrono>

#include "branches/branch_ui.h"
#include "branches/branch_ui_fixture.h"
#include "support/repo_builder.h"

namespace velto::native_branch_tree {
namespace {

using namespace std::chrono_literals;
using test::Repo;

class BranchesPage : public test::BranchUiTest {
protected:
    void SetUp() override {
        BranchUiTest::SetUp();
        app->page = Page::Branches;
        ui.idle(*app);
    }
    // The page's own row of a local branch (the sidebar draws the bare name).
    ImVec2 row(const std::string& name) { return ui.at("本地：" + name); }
};

TEST_F(BranchesPage, ShowsTheCurrentBranchAndEveryBranchOnce) {
    const std::string head = work.head();
    EXPECT_TRUE(ui.shown("分支"));
    EXPECT_TRUE(ui.shown("本地：main  (" + head + ")")) << ui.all_texts();
    EXPECT_TRUE(ui.shown("本地：main  · 当前"));
    EXPECT_TRUE(ui.shown("本地：dev"));
    for (const char* name : {"origin/B", "origin/a", "origin/dev", "origin/main"}) {
        EXPECT_TRUE(ui.shown("远程：" + std::string(name) + "  (" + work.rev(name) + ")")) << name;
    }
    EXPECT_EQ(ui.starting_with("远程：").size(), 4u);
}

TEST_F(BranchesPage, AnUnbornHeadShowsEmptyParentheses) {
    Repo empty = Repo::init(sandbox.dir("empty"));
    open(empty);
    app->page = Page::Branches;
    ui.idle(*app);
    EXPECT_TRUE(ui.shown("本地：main  ()")) << ui.all_texts();
}

TEST_F(BranchesPage, AClickSelectsOnlyAfterTheDoubleClickTime) {
    ui.click(*app, row("dev"));
    // Still here for the second click of a double click.
    ui.idle(*app, 3);
    EXPECT_EQ(app->page, Page::Branches);
    EXPECT_EQ(app->branch_scope, BranchScope::all());
    clock.advance(std::chrono::milliseconds(310));
    ui.idle(*app);
    EXPECT_EQ(app->page, Page::History);
    EXPECT_EQ(app->branch_scope, BranchScope::local("dev"));
    EXPECT_FALSE(app->busy);
}

TEST_F(BranchesPage, ADoubleClickSwitchesToTheBranch) {
    ui.double_click(*app, row("dev"));
    EXPECT_TRUE(app->busy);
    EXPECT_EQ(app->status_text, "正在切换本地分支…");
    EXPECT_FALSE(app->branch_row_click);
    EXPECT_EQ(app->page, Page::History);
    finish_job();
    EXPECT_EQ(app->snapshot->branch, "dev");
    EXPECT_EQ(app->branch_scope, BranchScope::local("dev"));

    // On the current branch a double click only selects it.
    // Later than the double-click time, or the toolkit counts a third and a fourth click.
    app->page = Page::Branches;
    ui.idle(*app, 20);
    ui.double_click(*app, row("dev  · 当前"));
    EXPECT_FALSE(app->busy);
    EXPECT_EQ(app->page, Page::History);
}

TEST_F(BranchesPage, AHeldClickIsDroppedWhenThePageIsLeft) {
    ui.click(*app, row("dev"));
    app->page = Page::Files;
    ui.idle(*app);
    clock.advance(1s);
    app->page = Page::Branches;
    ui.idle(*app, 2);
    EXPECT_EQ(app->page, Page::Branches);
    EXPECT_EQ(app->branch_scope, BranchScope::all());
    EXPECT_FALSE(app->branch_row_click);
}

TEST(HeldClickRule, WaitsSelectsOrDrops) {
    const Instant t0 = Instant{} + 1h;
    const PendingRowClick click{"/repo", "dev", t0, 10};
    const Duration wait = 300ms;
    struct Case {
        const char* name;
        std::string repo;
        int frame;
        Duration after;
        HeldClick expected;
    };
    const Case cases[] = {
        {"within the double-click time", "/repo", 11, 299ms, HeldClick::Wait},
        {"at the double-click time", "/repo", 11, 300ms, HeldClick::Select},
        {"a frame was missed", "/repo", 12, 10ms, HeldClick::Drop},
        {"another repository", "/other", 11, 400ms, HeldClick::Drop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(held_click(click, c.repo, c.frame, t0 + c.after, wait), c.expected);
    }
}

TEST_F(BranchesPage, NewBranchFormTrimsRefusesBlanksAndEmptiesTheField) {
    app->new_branch_name = "   ";
    ui.idle(*app);
    ui.press(*app, "创建并切换");
    EXPECT_EQ(app->error_message, std::optional<std::string>("请输入新分支名称"));
    EXPECT_EQ(app->new_branch_name, "   ");
    EXPECT_FALSE(app->busy);
    app->error_message.reset();

    app->new_branch_name = "  feature ";
    ui.idle(*app);
    ui.press(*app, "创建并切换");
    EXPECT_EQ(app->status_text, "正在创建分支…");
    EXPECT_EQ(app->new_branch_name, "");
    finish_job();
    EXPECT_EQ(app->snapshot->branch, "feature");

    // Another job runs: the field empties and nothing is created.
    app->busy = true;
    app->new_branch_name = "second";
    ui.idle(*app);
    ui.press(*app, "创建并切换");
    EXPECT_EQ(app->new_branch_name, "");
    app->busy = false;
    reload();
    EXPECT_FALSE(app->snapshot->local_heads.contains("second"));
}

TEST_F(BranchesPage, RemoteRowsViewOrOpenTheCheckout) {
    // Each row's buttons sit on its label's line.
    const float line = ui.at("远程：origin/a  (" + work.rev("origin/a") + ")").y;
    const ImVec2 view = ui.at_on_line("查看", line);
    const ImVec2 checkout = ui.at_on_line("检出…", line);
    ui.click(*app, view);
    EXPECT_EQ(app->branch_scope, BranchScope::remote("origin/a"));
    EXPECT_EQ(app->page, Page::History);

    app->page = Page::Branches;
    ui.idle(*app);
    ui.click(*app, checkout);
    ASSERT_TRUE(app->remote_checkout);
    EXPECT_EQ(app->remote_checkout->remote_branch, "origin/a");
    EXPECT_EQ(app->remote_checkout->local_name, "a");
}

}  // namespace
}  // namespace velto::native_branch_tree

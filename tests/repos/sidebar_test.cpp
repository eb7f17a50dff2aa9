// The sidebar: its decisions called directly (where a dragged row lands, the name's width, the
// split by identity, the row menu, what "验证并关联当前身份" does on real repositories), and whole
// frames in which rows are clicked and dragged with the pointer.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <functional>

#include "app/shell_fixture.h"
#include "identity/identity_fixture.h"
#include "git/identity_probe.h"
#include "repos/recent_list.h"
#include "repos/sidebar.h"
#include "ui/panels.h"
#include "util/format.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::read_file;

// A drop target is a row index plus a flag that says "after this row", which is needed for the
// place behind the last row. The index is that of the first row whose centre lies below the
// pointer.
TEST(RecentDrop, TargetFollowsTheRowCentresAndStaysInItsGroup) {
    // Three rows 20 points high with 10 points between them; the sidebar clips at x 0..200.
    const RecentRowDrop rows = {
        {"/a", ImVec2(10, 100), ImVec2(150, 120)},
        {"/b", ImVec2(10, 130), ImVec2(150, 150)},
        {"/c", ImVec2(10, 160), ImVec2(150, 180)},
    };
    const ImVec2 clip_min(0, 0), clip_max(200, 600);
    using Target = std::optional<RecentDropTarget>;
    struct Case {
        const char* name;
        std::optional<ImVec2> pointer;
        // Index of the first row of the second group; empty when the list isn't split.
        std::optional<std::size_t> other_start;
        bool dragged_other;
        Target expected;
    };
    // The centres are at y 110, 140 and 170. A pointer at 125 has passed the first but not the
    // second, so it gives {1, false}; 175 has passed the last, so it gives {2, true}. The slack of
    // 4 points reaches from 96 to 184. With other_start 2, rows 0 and 1 form the first group and
    // row 2 the other, so 175 is refused for a row dragged out of the first group and accepted for
    // one of the other.
    const Case cases[] = {
        {"above the first centre", ImVec2(50, 105), {}, false, RecentDropTarget{0, false}},
        {"up to 4 points above the first row", ImVec2(50, 96), {}, false, RecentDropTarget{0, false}},
        {"more than 4 points above", ImVec2(50, 95.5f), {}, false, std::nullopt},
        {"below the first centre", ImVec2(50, 115), {}, false, RecentDropTarget{1, false}},
        {"in the gap", ImVec2(50, 125), {}, false, RecentDropTarget{1, false}},
        {"below the last centre", ImVec2(50, 175), {}, false, RecentDropTarget{2, true}},
        {"up to 4 points below the last row", ImVec2(50, 184), {}, false, RecentDropTarget{2, true}},
        {"more than 4 points below", ImVec2(50, 184.5f), {}, false, std::nullopt},
        {"outside the sidebar", ImVec2(250, 115), {}, false, std::nullopt},
        {"no pointer", std::nullopt, {}, false, std::nullopt},
        {"into the other group", ImVec2(50, 175), 2, false, std::nullopt},
        {"out of the other group", ImVec2(50, 105), 2, true, std::nullopt},
        {"within the other group", ImVec2(50, 175), 2, true, RecentDropTarget{2, true}},
        {"within the first group", ImVec2(50, 125), 2, false, RecentDropTarget{1, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recent_drop_target(rows, c.pointer, clip_min, clip_max, c.other_start, c.dragged_other), c.expected);
    }
    // Without rows there is no target, even for a pointer inside the clip.
    EXPECT_EQ(recent_drop_target({}, ImVec2(50, 105), clip_min, clip_max, {}, false), std::nullopt);
}

// The name gets what remains of the row after the counts, the manage mode's 48 points and a
// spacing for each of them, less one more spacing. A count of zero takes no room at all. With 3
// dirty and 150 behind, 200 - 21 - 30 - 16 - 8 leaves 125. In the narrow panel the parts need more
// than the 60 points there are, so the floor of 48 applies.
TEST(RecentRow, NameWidthLeavesRoomForTheCountsAndNeverFallsBelow48) {
    struct Case {
        const char* name;
        float available;
        std::uint32_t dirty, behind;
        bool manage;
        float expected;
    };
    // Spacing 8: a count below 100 takes 21 points, a larger one 30, each with one spacing.
    const Case cases[] = {
        {"no counts", 200, 0, 0, false, 192},
        {"one small count", 200, 3, 0, false, 200 - 21 - 8 - 8},
        {"two counts, one large", 200, 3, 150, false, 200 - 21 - 30 - 16 - 8},
        {"manage mode", 200, 0, 0, true, 200 - 48 - 8 - 8},
        {"manage mode with a count", 200, 0, 7, true, 200 - 48 - 21 - 8 - 8 - 8},
        {"a narrow panel", 60, 100, 100, true, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(recent_name_width(c.available, c.dirty, c.behind, 8.0f, c.manage), c.expected);
    }
}

TEST(RecentRow, IsNamedByItsPathsLastRealComponent) {
    struct Case {
        const char* name;
        const char* path;
        const char* expected;
    };
    // Trailing separators and "." parts are dropped until a real name is found. Where that gives
    // no usable name, the row shows the path unchanged: for the root, for a last "..", and for a
    // last part that isn't UTF-8, which comes back with its "/work/" and its raw bytes.
    const Case cases[] = {
        {"plain", "/work/项目", "项目"},
        {"trailing separator", "/home/u/repo/", "repo"},
        {"trailing dot", "/home/u/repo/.", "repo"},
        {"dots and doubled separators", "/home/u//repo/././/", "repo"},
        {"a dot step inside", "/home/u/./repo", "repo"},
        {"root", "/", "/"},
        {"parent reference last", "/home/u/repo/..", "/home/u/repo/.."},
        {"not UTF-8", "/work/\xff\xfe", "/work/\xff\xfe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recent_row_name(c.path), c.expected);
    }
}

class SidebarIdentities : public test::IdentityAppTest {};

TEST_F(SidebarIdentities, TheWholeListPutsOtherIdentitiesLast) {
    const Profile me = add_identity("我", {});
    const Profile other = add_identity("同事", {});
    const Profile third = add_identity("外包", {});
    const std::string a = make_repo("a", ""), b = make_repo("b", ""), c = make_repo("c", ""), d = make_repo("d", "");
    bind(a, other);
    bind(b, me);
    bind(d, third);
    // The stored order is a, b, c, d, where a belongs to another identity, b to the active one, c
    // to none and d to a third. Split by identity this becomes b, c, a, d: unbound repositories
    // stay with the active identity's own, and both groups keep the stored order. The second group
    // therefore starts at index 2.
    app->recent_repos = std::vector<std::string>{a, b, c, d};

    struct Case {
        const char* name;
        bool active, show_all, manage;
        std::vector<std::string> paths;
        std::optional<std::size_t> other_start;
        bool whole;
    };
    // Manage mode shows the whole list even though show_all is off. With no active identity there
    // is nothing to split by, so the stored order stays. In the last row even b is absent,
    // although it is bound to the active identity, because its access hasn't been checked.
    const Case cases[] = {
        {"全部仓库", true, true, false, {b, c, a, d}, 2, true},
        {"manage mode", true, false, true, {b, c, a, d}, 2, true},
        {"no active identity", false, true, false, {a, b, c, d}, std::nullopt, true},
        {"仅当前身份 with nothing checked yet", true, false, false, {}, std::nullopt, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        if (row.active) {
            activate(me);
        } else {
            // The rows share one app, so the identity activated by an earlier row has to be taken
            // away again.
            app->identity_store.active_id.reset();
        }
        app->show_all_recent = row.show_all;
        app->manage_recent = row.manage;
        app->update_logic(false);
        const ShownRecent shown = app->shown_recent();
        EXPECT_EQ(shown.paths, row.paths);
        EXPECT_EQ(shown.other_start, row.other_start);
        EXPECT_EQ(shown.whole_list, row.whole);
    }
    // The flag says whether the whole list is shown: an empty filtered list needs a hint that more
    // may exist, an empty whole list doesn't.
    EXPECT_EQ(empty_recent_text(true), "暂无最近仓库");
    EXPECT_EQ(empty_recent_text(false), "此身份暂无已关联且令牌可访问的仓库；查看全部可了解原因");
    EXPECT_EQ(app->recent_owner_label(a), "同事");
    EXPECT_EQ(app->recent_owner_label(c), "未绑定");
}

TEST_F(SidebarIdentities, VerifyAndBindConfiguresUntilATokenCanBeTried) {
    const std::string https = "https://git.example.com/team/app.git";
    const AuthEntry entry{"https://git.example.com/team/app.git", "zhang"};
    struct Case {
        const char* name;
        std::string remote;  // none: no repository open
        std::vector<AuthEntry> entries;
        std::string token;
        CurrentRepoBinding::Action action;
        // Whether the decision carries a text for the user. A missing entry or token leads to the
        // settings without one.
        bool notice;
    };
    using Action = CurrentRepoBinding::Action;
    const Case cases[] = {
        {"no remote", "-", {entry}, "t0ken", Action::Configure, true},
        {"an SSH remote", "git@git.example.com:team/app.git", {entry}, "t0ken", Action::Configure, true},
        {"no matching entry", https, {{"https://other.example.com/", "li"}}, "t0ken", Action::Configure, false},
        {"no token", https, {entry}, "", Action::Configure, false},
        {"a token", https, {entry}, "t0ken", Action::Probe, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The index comes from the element's address, which works because c is a reference into
        // the array. It gives each row its own identity name and repository folder.
        const std::size_t row = static_cast<std::size_t>(&c - cases);
        const Profile p = add_identity(velto::format("身份{}", row), c.entries, c.token);
        activate(p);
        // "-" marks the row whose repository gets no remote.
        open(make_repo(velto::format("repo{}", row), c.remote == "-" ? "" : c.remote));
        // Declared outside the block because the result is needed after the guard is gone; the
        // initial failure is overwritten at once.
        Result<std::string> remote = fail("");
        {
            // The guard covers just the test's own read. It has to end before the app's methods
            // below are called, as those belong to the GUI side.
            runner_testing::OffGuiThread off_gui;
            remote = native_identity_probe::identity_remote_url(app->repo_path);
        }
        // The decision is first taken directly, then the click below has to arrive at the same
        // outcome from its own read of the remote.
        const CurrentRepoBinding decision = app->current_repo_binding_decision(remote);
        EXPECT_EQ(decision.action, c.action);
        EXPECT_EQ(decision.notice.has_value(), c.notice) << decision.notice.value_or("");

        // The click reads the remote on a worker and goes on when it came.
        app->verify_and_bind_current_repo();
        ASSERT_TRUE(app->binding_remote_read.has_value());
        EXPECT_EQ(app->status_text, "正在读取当前仓库远程…");
        // The newest held body is the read that the click has just started; the thread list may
        // still hold older ones.
        threads.run(threads.size() - 1);
        // Counted after the read and before its result is taken in, so a higher number afterwards
        // means that the probe was started.
        const std::size_t started = threads.size();
        app->update_logic(false);
        EXPECT_FALSE(app->binding_remote_read.has_value());
        if (c.action == Action::Probe) {
            EXPECT_TRUE(app->pending_identity_binding);
            EXPECT_GT(threads.size(), started);
            threads.run_all();
            app->update_logic(false);
            // Cleared by hand whatever the probe answered, so that a pending binding can't reach a
            // row added after this one.
            app->pending_identity_binding.reset();
        } else {
            EXPECT_EQ(app->page, Page::Settings);
            if (c.notice) {
                EXPECT_EQ(app->auth_notice, *decision.notice);
            }
            EXPECT_FALSE(app->pending_identity_binding);
        }
        // The app is reused, and a notice left here would still be there in the next row.
        app->auth_notice.clear();
    }
    app->clear_repo_context();
    app->repo_path.clear();
    // The remote given here is a good one, which shows that the missing repository alone decides.
    EXPECT_EQ(app->current_repo_binding_decision(Result<std::string>("https://git.example.com/team/app.git")),
              (CurrentRepoBinding{Action::Configure, "请先打开本地仓库。"}));
}

class SidebarEmptyList : public test::IdentityAppTest, protected test::DrawnFrames {};

TEST_F(SidebarEmptyList, TheLineOfAnIdentitysEmptyListWrapsWithinTheSidebar) {
    // Chosen in the picker: the list shows only this identity's repositories, and there are none.
    app->use_identity_id(add_identity("我", {}).id);
    // ImGui takes some sizes from the frame before, so the second frame is the one to measure.
    frame(*app);
    frame(*app);
    const std::string line(empty_recent_text(false));
    ASSERT_TRUE(shown(line)) << all_texts();
    const ImGuiWindow* side = ImGui::FindWindowByName(panels::SIDE_ID);
    // An assertion rather than an expectation, because the pointer is dereferenced below.
    ASSERT_NE(side, nullptr);
    // On one line it would be wider than the sidebar; wrapped, nothing drawn reaches past its edge.
    EXPECT_GT(ImGui::CalcTextSize(line.c_str()).x, side->WorkRect.GetWidth());
    EXPECT_LE(side->DC.CursorMaxPos.x, side->WorkRect.Max.x);
}

class SidebarRows : public test::ShellTest {};

TEST_F(SidebarRows, MenuEntriesFollowWhatElseIsRunning) {
    struct Case {
        const char* name;
        std::function<void(VeltoApp&)> set;
        RecentRowMenu expected;
    };
    // The two flags part ways in the last row: a deletion dialog, even one that is already done,
    // switches off the first entry and leaves the second on. A job or a pending roll-back switches
    // off both.
    const Case cases[] = {
        {"nothing running", [](VeltoApp&) {}, {true, true}},
        {"a job", [](VeltoApp& app) { app.busy = true; }, {false, false}},
        {"a pending hunk roll-back", [](VeltoApp& app) { app.hunk_rollback.emplace(); }, {false, false}},
        {"a deletion dialog", [](VeltoApp& app) { app.delete_dialog = native_repo_delete::DeleteDialog{native_repo_delete::DeleteDialog::Done{}}; },
         {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new app for each row, since the states set here would otherwise add up.
        auto app = make_app({"/a"});
        c.set(*app);
        EXPECT_EQ(app->recent_row_menu(), c.expected);
    }
}

// The same press can end as a click or as a drag. The test goes through a drag that changes
// nothing, a drag that reorders, and a plain click, and checks after each whether a repository was
// opened.
TEST_F(SidebarRows, AClickOpensARowAndADragOnlyMovesIt) {
    std::vector<std::string> roots;
    for (const char* name : {"alpha", "beta", "gamma"}) {
        auto repo = test::Repo::init(sandbox.dir(name));
        repo.commit_file("a.txt", "a\n", "first");
        // Canonical paths contain no links, so they can be compared as strings with what the app
        // holds and saves.
        roots.push_back(fs::canonical(repo.path()).string());
    }
    auto app = make_app(roots);
    frame(*app);
    frame(*app);
    const ImVec2 alpha = at("alpha");
    const ImVec2 gamma = at("gamma");

    // Pressed, dragged within its own row and let go there: no click.
    frame(*app, alpha, false);
    // The pointer was placed on the row in the frame before, so the press finds the row already
    // hovered.
    frame(*app, alpha, true);
    frame(*app, ImVec2(alpha.x, alpha.y + 8), true);
    // While the button is down the app remembers the row by its path, not by its index. Letting go
    // clears it.
    EXPECT_EQ(app->dragged_recent, roots[0]);
    frame(*app, ImVec2(alpha.x, alpha.y + 8), false);
    frame(*app);
    EXPECT_FALSE(app->dragged_recent);
    EXPECT_FALSE(app->busy);
    EXPECT_EQ(app->repo_path, "");
    EXPECT_EQ(app->recent_repos, roots);

    // Dragged below the last row's centre: it goes to the end and the file says so.
    frame(*app, alpha, false);
    frame(*app, alpha, true);
    // A short step starts the drag while the pointer is still near the row where it was pressed;
    // the jump to the last row follows in the next frame.
    frame(*app, ImVec2(alpha.x, alpha.y + 10), true);
    frame(*app, ImVec2(gamma.x, gamma.y + 10), true);
    frame(*app, ImVec2(gamma.x, gamma.y + 10), false);
    frame(*app);
    EXPECT_EQ(app->recent_repos, (std::vector<std::string>{roots[1], roots[2], roots[0]}));
    // The new order is on disk as soon as the drag has ended, in the same pretty form that the
    // list is otherwise saved in.
    EXPECT_EQ(read_file(recent_path()),
              velto::format("[\n  \"{}\",\n  \"{}\",\n  \"{}\"\n]", roots[1], roots[2], roots[0]));
    EXPECT_EQ(app->repo_path, "");

    // The position is looked up again because beta has moved up to the first row.
    click(*app, at("beta"));
    settle(*app);
    EXPECT_EQ(app->repo_path, roots[1]);
}

}  // namespace
}  // namespace velto

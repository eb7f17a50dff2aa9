// What a recent row shows: its status badge over real folders and bindings, the short names of
// failed checks, and the count badges of the sidebar and the toolbar.
#include <gtest/gtest.h>

#include "app/headless_imgui.h"
#include "identity/identity_fixture.h"
#include "repos/toolbar_icons.h"
#include "repos/recent_badges.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RecentStatusTest : public test::IdentityAppTest {
protected:
    // With `git` set the folder gets an empty ".git" directory and no real repository, which is
    // enough for the facts the badge looks at. The canonical path serves as the key for the list,
    // the bindings and the checks alike, so they all have to use this string.
    std::string folder(const std::string& name, bool git) {
        const fs::path dir = sandbox.dir(name);
        if (git) fs::create_directories(dir / ".git");
        return fs::canonical(dir).string();
    }
    std::string badge(const std::string& path) { return app->recent_status(path).badge; }
    // The facts table reads each path at most once a second: the next frame sees the change.
    void next_second() {
        clock.advance(1s);
        app->update_logic(false);
    }
};

// Each folder is set up to be stopped by a different condition: first the folder itself, then
// ".git", then the binding and whose it is, and last the access check. A new status needs a folder
// here that passes every earlier condition.
TEST_F(RecentStatusTest, FirstMatchingRowOfTheTableDecides) {
    Profile me = add_identity("工作", {});
    Profile other = add_identity("个人", {});
    Profile removed = add_identity("旧身份", {});
    activate(me);
    const std::string missing = (sandbox.root() / "missing").string();
    const std::string no_git = folder("no-git", false);
    const std::string unbound = folder("unbound", true);
    const std::string theirs = folder("theirs", true);
    const std::string orphan = folder("orphan", true);
    const std::string old = folder("old", true);
    const std::string failed = folder("failed", true);
    const std::string accessible = folder("accessible", true);
    const std::string checking = folder("checking", true);
    const std::string unchecked = folder("unchecked", true);
    bind(theirs, other);
    bind(orphan, removed);
    // The record is pushed by hand with its flag false, to get a binding to the active identity
    // that is not confirmed.
    app->repo_bindings.bindings.push_back({old, me.id, false, {}});  // an older version's record
    for (const std::string& p : {failed, accessible, checking, unchecked}) bind(p, me);
    // Deleting the identity leaves the binding of `orphan` naming an id no profile has.
    app->identity_store.profiles.erase(app->identity_store.profiles.end() - 1);
    app->sync_identity_profiles();
    app->recent_repos = {missing, no_git, unbound, theirs, orphan, old, failed, accessible, checking, unchecked};
    // The frame runs before the results are put in. Whatever it leaves in recent_checks for these
    // four paths is then overwritten or erased, so each row starts from a known result.
    app->update_logic(false);
    // Results as the checks would have left them (no check thread is run here).
    app->recent_checks[failed] = RecentCheck::failed("当前身份尚未保存访问令牌；请先保存。");
    app->recent_checks[accessible] = RecentCheck::accessible();
    app->recent_checks[checking] = RecentCheck::checking();
    app->recent_checks.erase(unchecked);

    struct Case {
        const char* name;
        std::string path;
        RecentStatus status;
    };
    // Some rows share a badge on purpose. A binding to a deleted identity reads like one to
    // another identity, with a general word where the name would be, and a path without a result
    // reads like one being checked. For the failed check the badge is the short label and the
    // second text is the full message.
    const Case cases[] = {
        {"missing folder", missing,
         {"本地目录不存在", "最近仓库记录指向的文件夹已不存在。右击该记录可从最近仓库移除。"}},
        {"no .git", no_git,
         {"缺少 .git", "文件夹存在，但没有 Git 元数据。请检查是否选错目录；右击可从最近仓库移除，磁盘文件会保留。"}},
        {"no binding", unbound,
         {"未关联身份",
          "此仓库尚未关联身份。打开后点击“验证并关联当前身份”；若已有匹配令牌会直接验证，否则进入配置。"}},
        {"another identity", theirs,
         {"其他身份", "此仓库关联到“个人”。切换对应身份并通过远程认证后，才会出现在“仅当前身份”。"}},
        {"a deleted identity", orphan,
         {"其他身份", "此仓库关联到“其他身份”。切换对应身份并通过远程认证后，才会出现在“仅当前身份”。"}},
        {"an unconfirmed binding", old,
         {"历史绑定待确认",
          "此仓库是旧版本自动记录的身份关联，尚未验证。打开后点击“验证并关联当前身份”；验证通过后才会进入“仅当前身份”。"}},
        {"failed check", failed, {"未保存访问令牌", "当前身份尚未保存访问令牌；请先保存。"}},
        {"passed check", accessible,
         {"当前身份令牌可访问",
          "已用当前身份保存的 HTTPS 令牌成功读取远程。公开仓库也可能允许匿名读取；关联由你明确确认。"}},
        {"check running", checking, {"正在验证远程", "验证完成前，此仓库只显示在“全部仓库”。"}},
        {"no result yet", unchecked, {"正在验证远程", "验证完成前，此仓库只显示在“全部仓库”。"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app->recent_status(c.path), c.status);
    }

    // Without an active identity every folder with ".git" reads the same.
    app->identity_store.active_id.reset();
    for (const std::string& p : {unbound, theirs, old, accessible}) EXPECT_EQ(badge(p), "未启用身份") << p;
    // The folder's absence is looked at before the identity, so this badge stays even with no
    // identity active.
    EXPECT_EQ(badge(missing), "本地目录不存在");
}

// The passing check is stored once and not touched by the test again. The badge still has to
// change as first ".git" and then the whole folder disappears, so an old result cannot hide what
// is on disk.
TEST_F(RecentStatusTest, FolderFactsComeBeforeBindingAndCheck) {
    Profile me = add_identity("工作", {});
    activate(me);
    const std::string path = folder("repo", true);
    bind(path, me);
    app->recent_repos = {path};
    app->update_logic(false);
    app->recent_checks[path] = RecentCheck::accessible();
    EXPECT_EQ(badge(path), "当前身份令牌可访问");

    fs::remove_all(fs::path(path) / ".git");
    next_second();
    EXPECT_EQ(badge(path), "缺少 .git");
    fs::remove_all(path);
    next_second();
    // Bound, confirmed and accessible before: the missing folder still comes first.
    EXPECT_EQ(badge(path), "本地目录不存在");
}

// The order of the rules matters when a message fits several. "令牌未通过验证；无法连接远程主机" names both a
// refused token and an unreachable host, and the token rule comes first. "认证地址已保存；无法连接远程主机" has
// the address but no mismatch, so it goes on to the connection rule. A message that fits none gets
// "远程验证失败".
TEST(RecentFailureLabel, FirstRuleWhoseWordsTheMessageHoldsDecides) {
    struct Case {
        const char* name;
        const char* message;
        const char* badge;
    };
    const Case cases[] = {
        {"no token", "当前身份尚未保存访问令牌；请在配置中保存。", "未保存访问令牌"},
        {"login mismatch", "令牌与认证用户名的配对未通过", "令牌登录名不匹配"},
        {"no https entry", "当前身份未配置 HTTPS 认证", "未配置身份认证"},
        {"address mismatch needs both words", "认证地址与远程不匹配", "认证地址不匹配"},
        {"address alone falls through", "认证地址已保存；无法连接远程主机", "远程连接失败"},
        {"no remote", "仓库没有可检测的远程", "未配置远程"},
        {"not https", "远程不是 HTTPS 地址", "远程不是 HTTPS"},
        {"token refused and host unreachable: the earlier rule wins", "令牌未通过验证；无法连接远程主机",
         "认证失败或无权限"},
        {"no read permission", "账号没有仓库读取权限", "认证失败或无权限"},
        {"host unreachable", "无法连接远程主机 git.example.com", "远程连接失败"},
        {"time-out", "Git 操作超过 20 秒，已停止", "远程连接失败"},
        {"the checks' own text", "最近仓库目录缺少 .git 或已不存在；请从“全部仓库”检查此记录。", "远程验证失败"},
        {"nothing known", "出现未知错误", "远程验证失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recent_failure_label(c.message), c.badge);
    }
}

// The sidebar stops counting at 99 and the toolbar at 999, so 100 reads "99+" in one and "100" in
// the other. The width follows the sidebar text: 21 for one or two digits, 30 for "99+". A count
// of 0 has no width in the sidebar and no text at all in the toolbar.
TEST(CountBadges, SidebarAndToolbarRoundDifferently) {
    struct Case {
        std::uint32_t count;
        const char* sidebar;
        float width;
        std::optional<std::string> toolbar;
    };
    const Case cases[] = {
        {0, "0", 0, std::nullopt},
        {9, "9", 21, "9"},
        {99, "99", 21, "99"},
        {100, "99+", 30, "100"},
        {999, "99+", 30, "999"},
        {1000, "99+", 30, "999+"},
        {4'000'000'000u, "99+", 30, "999+"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(recent_badge_text(c.count), c.sidebar);
        EXPECT_EQ(recent_badge_width(c.count), c.width);
        EXPECT_EQ(native_toolbar::badge_text(c.count), c.toolbar);
    }
    // An unknown count gives no badge, the same as 0.
    EXPECT_EQ(native_toolbar::badge_text(std::nullopt), std::nullopt);
    EXPECT_EQ(recent_dirty_tooltip(3), "3 个未提交文件（包括已暂存、未暂存和未跟踪文件）");
    EXPECT_EQ(recent_behind_tooltip(2), "当前分支落后上游 2 个提交");
}

// GetItemRectSize describes only the item drawn last, so each size is read directly after the call
// it belongs to. The button in the first frame gives the row height, and the lone badge in the
// second frame must match it without a button beside it.
TEST(CountBadges, PillTakesItsWidthAndTheRowHeight) {
    test::HeadlessImGui gui;
    ImVec2 first, second;
    float height = 0;
    gui.frame({0, 0}, false, [&] {
        ImGui::Begin("row");
        ImGui::Button("name");
        height = ImGui::GetItemRectSize().y;
        // Of the two counts, 120 belongs to the badge drawn last. It is shown as "99+", which
        // gives the width of 30 expected below.
        recent_row_count_badges(7, 120);
        second = ImGui::GetItemRectSize();
        ImGui::End();
    });
    gui.frame({0, 0}, false, [&] {
        ImGui::Begin("row");
        recent_count_badge(5, kDirtyBadgeFill, kDirtyBadgeText, "tip");
        first = ImGui::GetItemRectSize();
        ImGui::End();
    });
    // The count of 5 has a single digit, hence the narrow pill.
    EXPECT_EQ(first.x, 21);
    EXPECT_EQ(first.y, height);
    EXPECT_EQ(second.x, 30);  // the behind badge, drawn last
}

}  // namespace
}  // namespace velto

// The configuration page's decisions, called directly on a headless application state.
#include "app/identity/settings_decisions.h"

#include <gtest/gtest.h>

#include "identity/identity_fixture.h"
#include "identity/identity_rules.h"

namespace velto::settings_page {
namespace {

using native_identity::AuthEntry;

constexpr const char* kRemote = "https://git.example.com/team/app.git";
const std::string kGiteeRepo = std::string(native_settings::GITEE_SITE_URL) + "/team/app.git";

// Runs the page's decision functions on an application state with no window. Tests set fields such
// as the editor's inputs, the bindings and the pending probe directly, then compare what the
// functions return.
class SettingsDecisions : public test::IdentityAppTest {
protected:
    // Stands in for an open repository: the page only looks at the path and the snapshot's presence.
    void open_fake(const std::string& path) {
        app->snapshot = std::make_shared<Snapshot>();
        app->repo_path = path;
    }
    PendingIdentityBinding pending(const std::string& path, const std::string& id) {
        auto [tx, rx] = make_channel<Result<std::string>>();
        // The sending end is kept in senders, so the channel has a live sender and the probe looks
        // as if it were still running while the case is checked.
        senders.push_back(std::move(tx));
        return {path, id, {}, std::move(rx)};
    }
    std::vector<Sender<Result<std::string>>> senders;
};

// A running probe for this repository and the active identity outranks the bindings and leaves the
// lines empty. Without one, the text depends on whether the binding is absent, confirmed, kept
// unconfirmed or held by another identity. A confirmed binding gets a second line from the last
// check or from a missing entry, except that a failed check is reported in check_failure.
TEST_F(SettingsDecisions, BindingPanelShowsOneStateLineByTheFirstRuleThatHolds) {
    const std::string repo = "/repos/app";
    const Profile work = add_identity("工作", {{kRemote, "zhang", false}});
    const Profile home = add_identity("个人", {{"https://other.example.com/x.git", "li", false}});
    const Profile bare = add_identity("无认证", {});
    struct Case {
        const char* name;
        const Profile* active;
        std::function<void()> setup;
        std::vector<Line> lines;
        bool probe_row = false;
        bool check_failure = false;
    };
    auto bind_to = [&](const Profile& p, bool confirmed) {
        // confirmed is a by-value parameter that is gone once bind_to returns, so it's copied. p
        // refers to one of the test's own profiles, which outlive the cases, so the reference
        // stays valid.
        return [&, confirmed] {
            app->repo_bindings.bindings.push_back({repo, p.id, confirmed, {}});
        };
    };
    const Case cases[] = {
        {"unbound", &work, [] {}, {{"尚未关联当前启用身份；请在下方保存认证并验证关联。", Tone::Normal}}},
        {"probe for this repository and identity wins over an old binding", &work,
         [&] {
             // The second pair of parentheses runs the returned setup at once. Without the probe
             // set below, this binding would give the line about 个人.
             bind_to(home, true)();
             app->pending_identity_binding = pending(repo, work.id);
         },
         {},
         true},
        {"probe for another repository is not shown", &work,
         [&] { app->pending_identity_binding = pending("/repos/other", work.id); },
         {{"尚未关联当前启用身份；请在下方保存认证并验证关联。", Tone::Normal}}},
        {"confirmed, check passed", &work,
         [&] {
             bind_to(work, true)();
             app->recent_checks[repo] = RecentCheck::accessible();
         },
         {{"已关联当前启用身份：工作", Tone::Normal}, {"上次远程验证通过，可继续使用已保存的认证。", Tone::Success}}},
        {"confirmed, check failed", &work,
         [&] {
             bind_to(work, true)();
             app->recent_checks[repo] = RecentCheck::failed("认证失败");
         },
         {{"已关联当前启用身份：工作", Tone::Normal}},
         false,
         true},
        {"confirmed, no check yet", &work, bind_to(work, true),
         {{"已关联当前启用身份：工作", Tone::Normal}, {"正在检查远程访问，已有身份关联已保留。", Tone::Weak}}},
        {"confirmed, but the identity lost its entry", &bare, bind_to(bare, true),
         {{"已关联当前启用身份：无认证", Tone::Normal},
          {"当前启用身份缺少此远程地址的认证，请编辑当前身份补充配置。", Tone::Error}}},
        {"kept from an older file", &work, bind_to(work, false),
         {{"此仓库保留了旧版本关联记录；请验证一次以确认当前身份可访问远程。", Tone::Normal}}},
        {"bound to another identity", &work, bind_to(home, true),
         {{"此仓库已关联“个人”；如需改为当前身份，请在下方保存认证并验证关联。", Tone::Normal}}},
        {"bound to an identity that is gone", &work,
         [&] { app->repo_bindings.bindings.push_back({repo, "id-gone", true, {}}); },
         {{"此仓库已关联“其他身份”；如需改为当前身份，请在下方保存认证并验证关联。", Tone::Normal}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one application state, so a binding, check or probe left by the previous
        // case would change which rule holds.
        app->repo_bindings.bindings.clear();
        app->recent_checks.clear();
        app->pending_identity_binding.reset();
        open_fake(repo);
        activate(*c.active);
        c.setup();
        const BindingPanel panel = binding_panel(*app, std::string(kRemote));
        EXPECT_EQ(panel.address_line, std::string("远程地址：") + kRemote);
        EXPECT_FALSE(panel.no_active_identity);
        EXPECT_EQ(panel.lines, c.lines);
        EXPECT_EQ(panel.probe_row, c.probe_row);
        EXPECT_EQ(panel.check_failure.has_value(), c.check_failure);
        if (c.check_failure) {
            EXPECT_EQ(*panel.check_failure, "认证失败");
        }
    }
}

TEST_F(SettingsDecisions, BindingPanelWithoutRemoteOrActiveIdentityStopsEarly) {
    open_fake("/repos/app");
    // The remote arrives as a result; a failed one ends the panel after its message, with no
    // address line and no edit button.
    const BindingPanel failed = binding_panel(*app, fail("此仓库的远程不是 HTTPS"));
    EXPECT_EQ(failed.remote_failure, "此仓库的远程不是 HTTPS");
    EXPECT_TRUE(failed.address_line.empty());
    EXPECT_FALSE(failed.edit_button);

    add_identity("工作", {{kRemote, "zhang", false}});
    const BindingPanel inactive = binding_panel(*app, std::string(kRemote));
    EXPECT_TRUE(inactive.no_active_identity);
    EXPECT_TRUE(inactive.lines.empty());
    EXPECT_FALSE(inactive.edit_button);
}

TEST_F(SettingsDecisions, EditCurrentIdentityButtonHidesOnceTheEditorHoldsIt) {
    open_fake("/repos/app");
    const Profile work = add_identity("工作", {{kRemote, "zhang", false}});
    const Profile home = add_identity("个人", {});
    activate(work);
    // An empty argument opens the form for a new identity. The button is offered for that form and
    // for another profile, as either keeps the active identity out of the editor.
    app->edit_identity(std::nullopt);
    EXPECT_TRUE(binding_panel(*app, std::string(kRemote)).edit_button);
    app->edit_identity(home);
    EXPECT_TRUE(binding_panel(*app, std::string(kRemote)).edit_button);
    app->edit_identity(work);
    EXPECT_FALSE(binding_panel(*app, std::string(kRemote)).edit_button);
}

TEST_F(SettingsDecisions, HeaderAndRowsFollowTheActiveIdentity) {
    EXPECT_EQ(header_text(*app), "尚未启用提交身份");
    const Profile work = add_identity("工作", {}, "", "Zhang San", "zhang@example.com");
    const Profile home = add_identity("个人", {}, "", "Li Si", "li@example.com");
    activate(home);
    EXPECT_EQ(header_text(*app), "当前启用：个人 · Li Si <li@example.com>");
    EXPECT_EQ(identity_row_text(work), "工作 · Zhang San <zhang@example.com>");
    EXPECT_STREQ(enable_button(*app, home).text, "已启用");
    EXPECT_FALSE(enable_button(*app, home).enabled);
    EXPECT_STREQ(enable_button(*app, work).text, "启用");
    EXPECT_TRUE(enable_button(*app, work).enabled);
}

TEST_F(SettingsDecisions, EntryStateTextsOfTheTable) {
    const Profile work = add_identity("工作", {{kRemote, "zhang", false}, {"https://git.example.com", "zhang", false}});
    app->edit_identity(work);
    // Pushed after edit_identity() has filled the draft from the profile, so it becomes row 2 and
    // is in the draft but not among the stored entries.
    app->auth_entries_draft.push_back({"https://git.example.com/team/new.git", "zhang", false});
    const std::vector<AuthEntry> stored = stored_entries(*app);
    // url_field and login_field are the form's contents for the selected row; row0 to row2 are the
    // texts expected for the three draft rows. When a repository is given, saved rows that cover
    // it carry a suffix.
    struct Case {
        const char* name;
        std::size_t selected;
        std::string url_field, login_field;
        std::optional<std::string> repository;
        std::string row0, row1, row2;
    };
    // The fields are trimmed before they are compared with the selected row: " li " becomes li,
    // which isn't zhang, so row 0 is being edited, while "zhang " is unchanged. Row 2 stays 待保存
    // even when selected, as it has no saved counterpart. In the last case the site address covers
    // kRemote on the same host; row 2 names another repository and gets no suffix.
    const Case cases[] = {
        {"form shows row 0 unchanged", 0, kRemote, "zhang", std::nullopt, "已保存", "已保存", "待保存"},
        {"login of row 0 changed", 0, kRemote, " li ", std::nullopt, "编辑中", "已保存", "待保存"},
        {"surrounding blanks are not a change", 0, std::string("  ") + kRemote, "zhang ", std::nullopt, "已保存",
         "已保存", "待保存"},
        {"the new row selected and unchanged", 2, "https://git.example.com/team/new.git", "zhang", std::nullopt,
         "已保存", "已保存", "待保存"},
        {"rows covering the repository, the site row included", 1, "https://git.example.com", "zhang",
         std::string(kRemote), "已保存 · 适用当前仓库", "已保存 · 适用当前仓库", "待保存"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app->selected_auth_entry = c.selected;
        app->auth_url_input = c.url_field;
        app->auth_username_input = c.login_field;
        EXPECT_EQ(entry_state_text(*app, 0, stored, c.repository), c.row0);
        EXPECT_EQ(entry_state_text(*app, 1, stored, c.repository), c.row1);
        EXPECT_EQ(entry_state_text(*app, 2, stored, c.repository), c.row2);
    }
    // A path after the host limits an entry to one repository; slashes alone still mean the whole
    // site.
    EXPECT_STREQ(scope_text(kRemote), "单仓库");
    EXPECT_STREQ(scope_text("https://git.example.com//"), "站点共享");
}

TEST_F(SettingsDecisions, NewIdentityRowsAreNeverSaved) {
    // With no saved profile behind the form there are no entries to match, so even fields equal to
    // the row don't make it saved.
    app->edit_identity(std::nullopt);
    app->auth_entries_draft = {{kRemote, "zhang", false}};
    app->selected_auth_entry = 0;
    app->auth_url_input = kRemote;
    app->auth_username_input = "zhang";
    EXPECT_EQ(entry_state_text(*app, 0, stored_entries(*app), std::nullopt), "待保存");
}

TEST_F(SettingsDecisions, WordingFollowsTheGiteeHost) {
    struct Case {
        const char* name;
        std::string address;
        bool gitee;
    };
    // Blanks around the address and a closing slash don't matter. The SSH form names the same host
    // but isn't an HTTPS address, so it doesn't count as Gitee.
    const Case cases[] = {
        {"repository on gitee", kGiteeRepo, true},
        {"gitee site with blanks", "  " + std::string(native_settings::GITEE_SITE_URL) + "/ ", true},
        {"other host", kRemote, false},
        {"not https", "git@gitee.com:team/app.git", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(on_gitee(c.address), c.gitee);
    }
    EXPECT_STREQ(login_label(true), "Gitee 登录名（个人空间地址）");
    EXPECT_STREQ(login_label(false), "当前认证用户名");
    EXPECT_STREQ(login_hint(true), "令牌所属账号的个人空间地址（login），不是昵称或仓库所有者");
    EXPECT_STREQ(login_hint(false), "Git 平台登录用户名，不是提交姓名");
    EXPECT_EQ(address_hint(), "仓库或站点地址，例如 " + std::string(native_settings::GITEE_SITE_URL) + "/用户/仓库.git");
    EXPECT_EQ(gitee_site_scope_tooltip(),
              "明确选择后，将认证作用范围设为 gitee.com；当前仓库的单独认证会被替换，已有令牌可沿用");
}

// The offer depends on two things: the repository is on Gitee, and the address field doesn't name
// the site yet. An empty field still gets the offer; the site written with a leading blank and a
// closing slash counts as already named.
TEST_F(SettingsDecisions, GiteeSiteButtonOnlyForGiteeRepositoriesUntilTheFieldNamesTheSite) {
    struct Case {
        const char* name;
        std::string repository, field;
        bool offered;
    };
    const std::string site(native_settings::GITEE_SITE_URL);
    const Case cases[] = {
        {"gitee repository, repository field", kGiteeRepo, kGiteeRepo, true},
        {"gitee repository, empty field", kGiteeRepo, "", true},
        {"field names the site", kGiteeRepo, site, false},
        {"field names the site with a slash", kGiteeRepo, " " + site + "/", false},
        {"other host", kRemote, kRemote, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app->auth_url_input = c.field;
        EXPECT_EQ(offer_gitee_site_scope(*app, c.repository), c.offered);
    }
}

TEST_F(SettingsDecisions, EnabledButtonsFollowProbeTokenAndEditor) {
    const std::string repo = "/repos/app";
    open_fake(repo);
    const Profile work = add_identity("工作", {{kRemote, "zhang", false}}, "tok-1");
    const Profile home = add_identity("个人", {{kRemote, "li", false}});
    activate(work);
    struct Case {
        const char* name;
        std::function<void()> setup;
        SaveButtons save;
        bool verify_enabled, spinner, hint;
    };
    // delete_token needs the saved entry shown unchanged and an empty token field; it doesn't ask
    // for a stored token, as home has it enabled though it was added without one. Verifying is
    // possible for the active identity, or for a new one while the repository is unbound.
    // Otherwise hint is set, except during a probe, which disables the buttons and shows the
    // spinner instead.
    const Case cases[] = {
        {"active identity, saved entry shown", [&] { app->edit_identity(work); }, {true, true, true}, true, false, false},
        {"a token typed", [&] { app->edit_identity(work); app->auth_token_input = "new"; }, {true, true, false}, true,
         false, false},
        {"entry edited", [&] { app->edit_identity(work); app->auth_username_input = "other"; }, {true, true, false},
         true, false, false},
        {"another saved identity", [&] { app->edit_identity(home); }, {true, true, true}, false, false, true},
        {"new identity, unbound repository", [&] { app->edit_identity(std::nullopt); }, {true, true, false}, true,
         false, false},
        {"new identity, bound repository",
         [&] {
             app->edit_identity(std::nullopt);
             app->repo_bindings.bindings.push_back({repo, home.id, true, {}});
         },
         {true, true, false}, false, false, true},
        {"a probe runs",
         [&] {
             app->edit_identity(work);
             app->pending_identity_binding = pending(repo, work.id);
         },
         {false, false, false}, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Bindings and the probe are reset here; the form's fields are reset by the
        // edit_identity() call in a case's setup. Without that call, the token typed in the second
        // case would keep delete_token off for home.
        app->repo_bindings.bindings.clear();
        app->pending_identity_binding.reset();
        c.setup();
        const SaveButtons s = save_buttons(*app);
        EXPECT_EQ(s.save, c.save.save);
        EXPECT_EQ(s.save_and_enable, c.save.save_and_enable);
        EXPECT_EQ(s.delete_token, c.save.delete_token);
        const VerifyButton v = verify_button(*app);
        EXPECT_EQ(v.enabled, c.verify_enabled);
        EXPECT_EQ(v.spinner, c.spinner);
        EXPECT_EQ(v.hint, c.hint);
        EXPECT_STREQ(v.text, c.spinner ? "正在验证远程…" : "保存并验证关联当前仓库");
    }
}

TEST_F(SettingsDecisions, MissingEntryWarningOnlyForSavedIdentitiesWithoutCoveringEntry) {
    const Profile work = add_identity("工作", {{"https://git.example.com/team/other.git", "zhang", false}});
    app->edit_identity(work);
    EXPECT_TRUE(warn_no_matching_entry(*app, kRemote));
    // The address typed in the form counts before it's saved, and a site address covers the
    // repositories on its host.
    app->auth_url_input = "https://git.example.com/";
    EXPECT_FALSE(warn_no_matching_entry(*app, kRemote));
    app->edit_identity(std::nullopt);
    EXPECT_FALSE(warn_no_matching_entry(*app, kRemote));
}

TEST_F(SettingsDecisions, RemovingRowsKeepsTheSelectedEntry) {
    const std::vector<AuthEntry> three = {{"https://a.example.com/x.git", "u", false},
                                          {"https://b.example.com/x.git", "u", false},
                                          {"https://c.example.com/x.git", "u", false}};
    struct Case {
        const char* name;
        std::size_t selected, removed;
        std::optional<std::size_t> selected_after;
        bool fields_emptied;
    };
    // Removing an earlier row shifts the selection: with the third entry at index 2 and row 0
    // removed, that entry moves to 1 and the selection follows it. Removing the selected row
    // clears the selection and the fields, so they don't describe an entry that is gone. Removing
    // a later row changes neither.
    const Case cases[] = {
        {"row above the selection", 2, 0, 1, false},
        {"the selected row", 1, 1, std::nullopt, true},
        {"row below the selection", 0, 2, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app->auth_entries_draft = three;
        app->selected_auth_entry = c.selected;
        app->auth_url_input = three[c.selected].url;
        app->auth_username_input = "u";
        remove_draft_entry(*app, c.removed);
        ASSERT_EQ(app->auth_entries_draft.size(), 2u);
        EXPECT_EQ(app->selected_auth_entry, c.selected_after);
        EXPECT_EQ(app->auth_url_input.empty(), c.fields_emptied);
        EXPECT_EQ(app->auth_notice, "已从表单移除 " + three[c.removed].url + "；点击“保存身份”后删除该条及其令牌。");
    }
    app->auth_entries_draft = three;
    app->auth_notice.clear();
    // A typed token hasn't been saved yet, so removal is refused until it's saved or cleared, and
    // the draft must stay as it was.
    app->auth_token_input = "typed";
    remove_draft_entry(*app, 0);
    EXPECT_EQ(app->auth_entries_draft, three);
    EXPECT_EQ(app->error_message, "请先保存当前输入的访问令牌，或清空令牌输入框，再移除认证。");
}

TEST_F(SettingsDecisions, CleanupWarningCountsTheSavedProfilesPendingDeletions) {
    Profile work = add_identity("工作", {});
    app->edit_identity(work);
    EXPECT_FALSE(cleanup_warning(*app));
    // work is a copy, so the new list counts only once upsert() has stored it and
    // sync_identity_profiles() has refreshed the app's profiles. Two entries give the 2 in the
    // text.
    work.pending_token_deletes = {{kRemote, "a", false}, {"https://x.example.com/y.git", "b", false}};
    ASSERT_TRUE(app->identity_store.upsert(work).has_value());
    app->sync_identity_profiles();
    EXPECT_EQ(cleanup_warning(*app), "2 条旧认证令牌仍待清理；再次保存身份可重试。");
}

}  // namespace
}  // namespace velto::settings_page

/*
 * Exercises the rules for editing an identity's HTTPS entries, first as free functions on plain
 * lists and then through the app's editor. Loading a profile fills a draft list and puts one entry
 * into the form. Leaving that entry stages the form back into the draft, which changes the entry,
 * appends a new one or is refused with a message. Comparing the stored profile with the edited one
 * yields the tokens still to be deleted. The editor tests load a profile first and then write to
 * the input fields directly, as typing would.
 */
#include <gtest/gtest.h>

#include "identity/identity_rules.h"
#include "identity_fixture.h"

namespace velto {
namespace {

using native_identity::AuthEntry;
namespace ns = native_settings;

// The three addresses share one host, so only the path decides which entry fits.
constexpr const char* kRepoA = "https://git.example.com/team/a.git";
constexpr const char* kRepoB = "https://git.example.com/team/b.git";
constexpr const char* kSite = "https://git.example.com";

TEST(NativeSettings, SiteScopeIsNothingButSlashesAfterTheHost) {
    struct Case {
        const char* name;
        const char* address;
        bool site;
    };
    // Surrounding spaces are ignored and several slashes count as none, but "//x" still has a path
    // after them. Without a scheme the address is no site scope even if it is a bare host.
    const Case cases[] = {
        {"host only", "https://gitee.com", true},
        {"trailing slashes", " https://gitee.com// ", true},
        {"repository", "https://gitee.com/team/app.git", false},
        {"no scheme", "gitee.com", false},
        {"path after slashes", "https://gitee.com//x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ns::site_auth_scope(c.address), c.site);
    }
}

TEST(NativeSettings, StagingKeepsTheFormAsOneEntryOrSaysWhy) {
    // The first entry has the legacy flag so that the cases can show when it is kept and when it
    // is dropped.
    const std::vector<AuthEntry> base = {{kRepoA, "alice", true}, {kRepoB, "bob", false}};
    struct Case {
        const char* name;
        std::optional<std::size_t> selected;
        const char* address;
        const char* login;
        bool typed;
        // The entry that now holds the form. The first case succeeds with nullopt because an empty
        // form stages nothing.
        std::optional<std::size_t> index;      // when it succeeds
        std::vector<AuthEntry> draft;          // afterwards
        const char* message;                   // when it fails
    };
    const Case cases[] = {
        {"empty form, nothing selected", std::nullopt, " ", "", false, std::nullopt, base, nullptr},
        {"login without address", std::nullopt, "", "alice", false, {}, base,
         "已填写认证用户名或令牌，请同时填写 HTTPS 远程地址。"},
        {"token without address", std::nullopt, "", "", true, {}, base,
         "已填写认证用户名或令牌，请同时填写 HTTPS 远程地址。"},
        {"emptied address of a selected entry", 0, "", "", false, {}, base,
         "要移除仓库认证，请点击“移除当前认证”并保存身份。"},
        {"address without login", std::nullopt, kSite, " ", false, {}, base,
         "已填写 HTTPS 地址，但认证用户名为空。请填写 Git 平台的登录用户名；提交姓名不会自动用于远程认证。"},
        {"new entry is appended trimmed", std::nullopt, " https://git.example.com ", " carol ", false, 2,
         {base[0], base[1], {kSite, "carol", false}}, nullptr},
        {"new entry of a taken scope", std::nullopt, "https://GIT.example.com:443/team/a", "x", false, {}, base,
         "此 HTTPS 地址已有仓库认证；请在上方选择已有条目修改，不能重复添加。"},
        {"same login keeps the legacy flag", 0, kRepoA, "alice", false, 0, base, nullptr},
        {"corrected login drops the legacy flag", 0, kRepoA, "alice2", false, 0,
         {{kRepoA, "alice2", false}, base[1]}, nullptr},
        {"another scope adds an entry and keeps the old", 0, kSite, "alice", false, 2,
         {base[0], base[1], {kSite, "alice", false}}, nullptr},
        {"scope of another entry", 0, kRepoB, "alice", false, {}, base,
         "此 HTTPS 地址已有仓库认证；请在上方选择已有条目修改，不能重复添加。"},
        {"selection out of range", 5, kSite, "alice", false, {}, base, "当前仓库认证不存在，请重新选择。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Staging edits the list in place, so every case starts from a new copy.
        std::vector<AuthEntry> draft = base;
        auto staged = ns::stage_auth_entry(draft, c.selected, c.address, c.login, c.typed);
        if (c.message) {
            ASSERT_FALSE(staged.has_value());
            EXPECT_EQ(staged.error(), c.message);
        } else {
            ASSERT_TRUE(staged.has_value()) << staged.error();
            EXPECT_EQ(*staged, c.index);
        }
        // Compared after failures too: a refused form must leave the draft as it was.
        EXPECT_EQ(draft, c.draft);
    }
}

TEST(NativeSettings, BestEntryHasTheLongestWrittenPathAndTheLaterOneOnATie) {
    const std::vector<AuthEntry> entries = {
        {kSite, "a", false}, {kRepoA, "b", false}, {"https://other.example.com/team/a.git", "c", false},
        {kRepoA, "d", false}};
    // The site and two equal repository entries cover this address. The longer path beats the
    // site, and of the entries at 1 and 3 the later one wins.
    EXPECT_EQ(ns::matching_auth_editor_index(entries, kRepoA), 3u);
    // No entry names this repository, so the site entry at 0 is the one that covers it.
    EXPECT_EQ(ns::matching_auth_editor_index(entries, kRepoB), 0u);
    EXPECT_EQ(ns::matching_auth_editor_index(entries, "https://nowhere.example.com/x"), std::nullopt);
    // The exact search takes the first of the two equal entries, unlike the best match, and
    // ignores the missing .git.
    EXPECT_EQ(ns::exact_auth_editor_index(entries, "https://git.example.com/team/a"), 1u);
}

TEST(NativeSettings, PendingDeletesFollowRemovedEntriesAndForgetReaddedOnes) {
    native_identity::IdentityProfile stored;
    stored.auth_entries = {{kRepoA, "alice", false}, {kRepoB, "bob", false}};
    // Kept outside auth_entries, so the comparison has to consider this pair separately.
    stored.auth_url = kSite;  // the legacy pair
    stored.auth_username = "alice";
    stored.pending_token_deletes = {{"https://git.example.com/team/c.git", "carol", true}};

    native_identity::IdentityProfile edited;
    // b removed, the legacy site pair removed, c added again.
    edited.auth_entries = {{kRepoA, "alice", false}, {"https://git.example.com/team/c", "carol", false}};
    // The entry for a is unchanged and yields nothing. Those for b and the site pair are gone, so
    // they become pending, the pair with the legacy flag. The delete already pending for c is
    // forgotten because c is back: carrying it out would remove a token in use. Its legacy flag
    // moves to the new entry.
    ns::carry_pending_token_deletes(stored, edited);
    EXPECT_EQ(edited.pending_token_deletes,
              (std::vector<AuthEntry>{{kRepoB, "bob", false}, {kSite, "alice", true}}));
    EXPECT_TRUE(edited.auth_entries[1].legacy_vault_key) << "the re-added entry may still read the legacy item";

    native_identity::IdentityProfile fresh;
    fresh.auth_entries = {{kRepoA, "alice", false}};
    // A profile that was not stored before has no tokens to clean up.
    ns::carry_pending_token_deletes(std::nullopt, fresh);
    EXPECT_TRUE(fresh.pending_token_deletes.empty());

    // Pending deletes come first, then the entries, then the legacy pair as a flagged entry. The
    // order is part of what is compared.
    EXPECT_EQ(ns::identity_vault_entries(stored),
              (std::vector<AuthEntry>{stored.pending_token_deletes[0], stored.auth_entries[0], stored.auth_entries[1],
                                      {kSite, "alice", true}}));
}

class IdentityEditor : public test::IdentityAppTest {};

TEST_F(IdentityEditor, LoadingShowsTheLegacyPairAndPrefersTheOpenRepositorysEntry) {
    Profile p = add_identity("工作", {{kSite, "alice", false}, {kRepoB, "alice", false}}, "tok");
    // Set on the local copy alone, which is enough because edit_identity takes the profile it is
    // given.
    p.auth_url = kRepoA;
    p.auth_username = "legacy";
    app->edit_identity(p);
    EXPECT_TRUE(app->identity_editor_loaded);
    EXPECT_EQ(app->editing_identity_id, p.id);
    EXPECT_EQ(app->identity_label_input, "工作");
    ASSERT_EQ(app->auth_entries_draft.size(), 3u);
    EXPECT_EQ(app->auth_entries_draft[2], (AuthEntry{kRepoA, "legacy", true}));
    // With no remote known, the first entry is chosen.
    EXPECT_EQ(app->selected_auth_entry, 0u);
    EXPECT_EQ(app->auth_url_input, kSite);
    EXPECT_EQ(app->auth_notice, "");  // the site entry has its token

    app->binding_remote_url = std::string(kRepoB);
    // A token typed for the previous form must not survive loading, or it could be saved for
    // another entry.
    app->auth_token_input = "typed";
    app->edit_identity(p);
    EXPECT_EQ(app->selected_auth_entry, 1u);
    EXPECT_EQ(app->auth_url_input, kRepoB);
    EXPECT_EQ(app->auth_token_input, "");

    // The pair appended at index 2 is the best match now. The token was saved for the two ordinary
    // entries, so this one reports that it has none.
    app->binding_remote_url = std::string(kRepoA);
    app->edit_identity(p);
    EXPECT_EQ(app->selected_auth_entry, 2u);
    EXPECT_EQ(app->auth_notice, "此仓库认证尚未保存令牌");

    app->edit_identity(std::nullopt);
    EXPECT_EQ(app->editing_identity_id, std::nullopt);
    EXPECT_TRUE(app->auth_entries_draft.empty());
    EXPECT_EQ(app->selected_auth_entry, std::nullopt);
    EXPECT_EQ(app->auth_url_input, "");
}

TEST_F(IdentityEditor, SwitchingEntriesStagesTheFormOrRefuses) {
    Profile p = add_identity("工作", {{kRepoA, "alice", false}, {kRepoB, "bob", false}});
    app->edit_identity(p);

    // Switching would discard a typed token, so it is refused and both the selection and the input
    // stay.
    app->auth_token_input = "typed";
    app->select_auth_editor(1);
    EXPECT_EQ(app->error_message, "请先保存当前输入的访问令牌，再切换仓库认证。");
    EXPECT_EQ(app->selected_auth_entry, 0u);
    EXPECT_EQ(app->auth_token_input, "typed");
    app->auth_token_input.clear();
    app->error_message.reset();

    // The address of entry 1 typed into entry 0's form, then entry 1 chosen: a switch.
    app->auth_url_input = kRepoB;
    // Staged as an edit, this address would be refused as a duplicate of entry 1. As entry 1 is
    // also the target, the form is taken as a way to find it and entry 0 keeps its own address.
    app->select_auth_editor(1);
    EXPECT_FALSE(app->error_message);
    EXPECT_EQ(app->selected_auth_entry, 1u);
    EXPECT_EQ(app->auth_username_input, "bob");
    EXPECT_EQ(app->auth_entries_draft[0], (AuthEntry{kRepoA, "alice", false}));
    EXPECT_EQ(app->auth_notice, "此仓库认证尚未保存令牌");

    app->auth_username_input = "bobby";
    // Going to an empty form is a switch as well and stages the new login into entry 1 first.
    app->select_auth_editor(std::nullopt);
    EXPECT_EQ(app->auth_entries_draft[1], (AuthEntry{kRepoB, "bobby", false}));
    EXPECT_EQ(app->selected_auth_entry, std::nullopt);
    EXPECT_EQ(app->auth_url_input, "");
    EXPECT_EQ(app->auth_notice, "");

    app->select_auth_editor(0);
    app->auth_url_input = "";
    app->auth_username_input = "";
    // An emptied form is not taken as a removal, so the switch is refused and the draft keeps both
    // entries.
    app->select_auth_editor(1);
    EXPECT_EQ(app->error_message, "要移除仓库认证，请点击“移除当前认证”并保存身份。");
    EXPECT_EQ(app->selected_auth_entry, 0u);
    EXPECT_EQ(app->auth_entries_draft.size(), 2u);
}

TEST_F(IdentityEditor, SavedEntryOfTheFormOnlyWhileTheFormShowsItUnchanged) {
    Profile p = add_identity("工作", {{kRepoA, "alice", false}});
    app->edit_identity(p);
    EXPECT_EQ(app->selected_saved_auth(), (AuthEntry{kRepoA, "alice", false}));
    app->auth_username_input = "alice2";
    EXPECT_EQ(app->selected_saved_auth(), std::nullopt);
    // The login is compared trimmed, so added spaces do not count as a change.
    app->auth_username_input = " alice ";
    EXPECT_EQ(app->selected_saved_auth(), (AuthEntry{kRepoA, "alice", false}));
    app->edit_identity(std::nullopt);
    // The same text as a saved entry, but with no identity being edited there is no saved entry it
    // could belong to.
    app->auth_url_input = kRepoA;
    app->auth_username_input = "alice";
    EXPECT_EQ(app->selected_saved_auth(), std::nullopt);
    EXPECT_EQ(app->auth_notice, "");  // a new identity never misses a token
}

}  // namespace
}  // namespace velto

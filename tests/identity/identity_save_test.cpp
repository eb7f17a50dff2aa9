#include <gtest/gtest.h>

#include "identity_fixture.h"

namespace velto {
namespace {

using native_identity::AuthEntry;
using native_keyring::MemoryKeyring;
using test::read_file;

constexpr const char* kRepoA = "https://git.example.com/team/a.git";
constexpr const char* kRepoB = "https://git.example.com/team/b.git";
constexpr const char* kSite = "https://git.example.com";
constexpr const char* kReused = "已为当前认证沿用系统保存的令牌；请重新验证。更换令牌所属账号时请填写新令牌。";

class IdentitySave : public test::IdentityAppTest {
protected:
    void fill_new(const std::string& label, const std::string& url, const std::string& login,
                  const std::string& token, const std::string& name = "Zhang San") {
        app->edit_identity(std::nullopt);
        app->identity_label_input = label;
        app->identity_name_input = name;
        app->identity_email_input = "zhang@example.com";
        app->auth_url_input = url;
        app->auth_username_input = login;
        app->auth_token_input = token;
    }
    const Profile* saved(const std::string& label) const {
        for (const Profile& p : app->identity_store.profiles) {
            if (p.label == label) return &p;
        }
        return nullptr;
    }
    // The file holds exactly what the store's methods wrote.
    void expect_file_matches_store() const {
        EXPECT_EQ(read_file(config() / "identities-v3.json"), native_identity::serialize_store(app->identity_store));
    }
};

TEST_F(IdentitySave, NewIdentityStoresProfileAndToken) {
    fill_new("工作", kRepoA, " alice ", "tok-1");
    EXPECT_TRUE(app->save_identity_editor(false));
    const Profile* p = saved("工作");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->auth_entries, (std::vector<AuthEntry>{{kRepoA, "alice", false}}));
    EXPECT_EQ(token(*p, kRepoA, "alice"), "tok-1");
    EXPECT_EQ(app->editing_identity_id, p->id);
    EXPECT_EQ(app->auth_token_input, "");
    EXPECT_EQ(app->auth_notice, "令牌已保存到系统钥匙串");
    EXPECT_EQ(app->status_text, "身份已保存；点击“启用”后用于提交和认证");
    EXPECT_EQ(app->identity_profiles, app->identity_store.profiles);
    EXPECT_FALSE(app->identity_store.active_id);
    expect_file_matches_store();

    EXPECT_TRUE(app->save_identity_editor(true));
    EXPECT_EQ(app->identity_store.active_id, p->id);
    EXPECT_EQ(app->status_text, "身份已保存并启用；重启后保持启用状态");
    EXPECT_EQ(app->chosen_identity, 0u);
    expect_file_matches_store();
}

TEST_F(IdentitySave, TokenThatCannotBeStoredRollsTheStoreBack) {
    fill_new("工作", kRepoA, "alice", "bad\x01token");
    EXPECT_FALSE(app->save_identity_editor(false));
    EXPECT_FALSE(saved("工作"));
    ASSERT_TRUE(app->error_message);
    EXPECT_TRUE(app->error_message->starts_with("令牌未保存，身份变更已撤销：")) << *app->error_message;
    EXPECT_EQ(app->auth_token_input, "bad\x01token");
    EXPECT_EQ(app->status_text, "就绪");
    expect_file_matches_store();

    // An edited identity goes back to its stored state when the keychain refuses the write.
    Profile p = add_identity("家", {{kRepoA, "alice", false}}, "old");
    app->edit_identity(p);
    app->identity_name_input = "Li Si";
    app->auth_token_input = "new";
    memory->fail(MemoryKeyring::Op::Add, {-25293, ""});
    EXPECT_FALSE(app->save_identity_editor(false));
    EXPECT_EQ(saved("家")->name, "Zhang San");
    EXPECT_EQ(*app->error_message, "令牌未保存，身份变更已撤销：凭据操作失败：系统钥匙串错误 -25293：系统钥匙串服务返回错误。请确认系统钥匙串服务正在运行并已解锁，然后重试");
    EXPECT_EQ(token(p, kRepoA, "alice"), "old");
    expect_file_matches_store();
}

TEST_F(IdentitySave, FailedTokenSaveLeavesTheEntryListAsTheStoreHoldsIt) {
    struct Case {
        const char* name;
        bool existing;  // an identity with one stored entry, or a new one
    };
    for (const Case c : {Case{"new identity", false}, Case{"stored identity gains an entry", true}}) {
        SCOPED_TRACE(c.name);
        memory->clear();
        std::size_t held = 0;
        if (c.existing) {
            Profile p = add_identity(std::string("家") + c.name, {{kRepoA, "alice", false}}, "old");
            app->edit_identity(p);
            app->auth_url_input = kRepoB;
            app->auth_username_input = "alice";
            app->auth_token_input = "new";
            held = p.auth_entries.size();
        } else {
            fill_new("工作", kRepoB, "alice", "new");
        }
        const std::size_t shown_before = app->auth_entries_draft.size();
        memory->fail(MemoryKeyring::Op::Add, {-25293, ""});
        EXPECT_FALSE(app->save_identity_editor(false));
        ASSERT_TRUE(app->error_message);
        EXPECT_TRUE(app->error_message->starts_with("令牌未保存，身份变更已撤销：")) << *app->error_message;
        // The counter above the list counts the entries the store holds, and the form still holds
        // what was typed, so saving again retries.
        EXPECT_EQ(app->auth_entries_draft.size(), held);
        EXPECT_EQ(app->auth_entries_draft.size(), shown_before);
        EXPECT_EQ(app->auth_url_input, kRepoB);
        EXPECT_EQ(app->auth_token_input, "new");
        app->error_message.reset();
    }
}

TEST_F(IdentitySave, StoredTokenIsKeptAndAnotherIdentitysTokenIsReused) {
    Profile home = add_identity("家", {{kRepoA, "alice", false}}, "tok-a");
    app->edit_identity(home);
    app->identity_email_input = "zhang@example.com";
    EXPECT_TRUE(app->save_identity_editor(false));
    EXPECT_EQ(app->auth_notice, "");  // the token is already there: nothing reused
    EXPECT_EQ(token(home, kRepoA, "alice"), "tok-a");

    // Same name, e-mail and login on the same host: the other identity's token serves.
    fill_new("工作", kRepoB, "alice", "");
    EXPECT_TRUE(app->save_identity_editor(false));
    const Profile* work = saved("工作");
    ASSERT_TRUE(work);
    EXPECT_EQ(token(*work, kRepoB, "alice"), "tok-a");
    EXPECT_EQ(app->auth_notice, kReused);

    // Another commit name never borrows.
    fill_new("三", kRepoB, "alice", "", "Wang Wu");
    EXPECT_TRUE(app->save_identity_editor(false));
    EXPECT_EQ(token(*saved("三"), kRepoB, "alice"), std::nullopt);
}

TEST_F(IdentitySave, AmbiguousOrForeignSavedTokensAreRefused) {
    add_identity("一", {{kRepoA, "alice", false}}, "tok-1");
    add_identity("二", {{kSite, "alice", false}}, "tok-2");
    fill_new("三", kRepoB, "alice", "");
    EXPECT_FALSE(app->save_identity_editor(false));
    EXPECT_EQ(app->error_message,
              "同一提交姓名、邮箱及认证登录名下有多个不同的已保存令牌；请明确填写本次使用的访问令牌。");
    EXPECT_FALSE(saved("三"));
    EXPECT_EQ(app->identity_profiles, app->identity_store.profiles);

    fill_new("三", kRepoB, "mallory", "");
    EXPECT_FALSE(app->save_identity_editor(false));
    EXPECT_EQ(app->error_message, "同一站点的已保存令牌属于其他认证登录名；请填写新账号的访问令牌。");
}

TEST_F(IdentitySave, CorrectedLoginCarriesTheEntrysTokenOver) {
    Profile p = add_identity("家", {{kRepoA, "alcie", false}}, "tok-a");
    app->edit_identity(p);
    app->auth_username_input = "alice";
    EXPECT_TRUE(app->save_identity_editor(false));
    EXPECT_EQ(token(p, kRepoA, "alice"), "tok-a");
    EXPECT_EQ(saved("家")->auth_entries, (std::vector<AuthEntry>{{kRepoA, "alice", false}}));
    // The old login's token went with the entry the correction replaced.
    EXPECT_EQ(token(p, kRepoA, "alcie"), std::nullopt);
    EXPECT_EQ(app->auth_notice, "身份变更已保存，旧认证令牌已删除。");
}

TEST_F(IdentitySave, RemovedEntrysTokenIsDeletedOrStaysPendingUntilItIs) {
    Profile p = add_identity("家", {{kRepoA, "alice", false}, {kRepoB, "alice", false}}, "tok");
    app->edit_identity(p);
    app->auth_entries_draft.pop_back();  // what "移除当前认证" leaves behind
    const auto key_b = native_identity::CredentialKey::from_remote(p.id, kRepoB, "alice")->target_name();
    memory->fail(MemoryKeyring::Op::Remove, {-25293, ""}, key_b);
    EXPECT_TRUE(app->save_identity_editor(false));
    EXPECT_EQ(app->auth_notice, "身份变更已保存，但旧认证令牌尚未全部清理；再次保存身份可重试：凭据操作失败：系统钥匙串错误 -25293：系统钥匙串服务返回错误。请确认系统钥匙串服务正在运行并已解锁，然后重试");
    EXPECT_EQ(saved("家")->pending_token_deletes, (std::vector<AuthEntry>{{kRepoB, "alice", false}}));
    EXPECT_EQ(token(p, kRepoB, "alice"), "tok");

    memory->clear();
    ASSERT_TRUE(app->identity_store.save_token(p.id, kRepoB, "alice", "tok").has_value());
    EXPECT_TRUE(app->save_identity_editor(false));
    EXPECT_EQ(app->auth_notice, "身份变更已保存，旧认证令牌已删除。");
    EXPECT_TRUE(saved("家")->pending_token_deletes.empty());
    EXPECT_EQ(token(p, kRepoB, "alice"), std::nullopt);
    expect_file_matches_store();
}

TEST_F(IdentitySave, ReaddingARemovedEntryBeforeSavingKeepsItsToken) {
    Profile p = add_identity("家", {{kRepoA, "alice", false}, {kRepoB, "alice", false}}, "tok");
    app->edit_identity(p);
    app->auth_entries_draft.pop_back();
    app->select_auth_editor(std::nullopt);
    app->auth_url_input = "https://git.example.com/team/b";
    app->auth_username_input = "alice";
    EXPECT_TRUE(app->save_identity_editor(false));
    EXPECT_TRUE(saved("家")->pending_token_deletes.empty());
    EXPECT_EQ(token(p, kRepoB, "alice"), "tok");
}

TEST_F(IdentitySave, SiteTokenNotesTheRepositoryEntriesThatStayAhead) {
    Profile p = add_identity("家", {{kRepoA, "alice", false}, {kRepoB, "alice", false}, {kSite, "alice", false}});
    app->edit_identity(p);
    app->select_auth_editor(2);
    app->auth_token_input = "site-token";
    EXPECT_TRUE(app->save_identity_editor(false));
    EXPECT_EQ(app->auth_notice,
              "令牌已保存到系统钥匙串 另有 2 条单仓库认证优先，不随站点令牌更新；请逐条更新或移除以使用站点认证。");
}

TEST_F(IdentitySave, RefusedWhileAProbeRunsAndActivationRefusedWhileAJobRuns) {
    Profile p = add_identity("家", {{kRepoA, "alice", false}});
    app->edit_identity(p);
    app->identity_name_input = "Li Si";
    auto [sender, receiver] = make_channel<Result<std::string>>();
    app->pending_identity_binding = PendingIdentityBinding{"/r", p.id, {}, std::move(receiver)};
    app->identity_profiles.clear();
    EXPECT_FALSE(app->save_identity_editor(false));
    EXPECT_EQ(app->error_message, "正在验证远程访问；完成后再保存身份或令牌。");
    EXPECT_TRUE(app->identity_profiles.empty());  // not even the list is refreshed
    app->pending_identity_binding.reset();
    app->error_message.reset();

    app->busy = true;
    EXPECT_FALSE(app->save_identity_editor(true));
    EXPECT_EQ(app->status_text, "正在执行 Git 操作，请完成后再保存并启用身份。");
    EXPECT_FALSE(app->error_message);
    EXPECT_EQ(saved("家")->name, "Zhang San");
    EXPECT_FALSE(app->identity_store.active_id);
    // Saving without enabling stays possible during a job.
    EXPECT_TRUE(app->save_identity_editor(false));
    EXPECT_EQ(saved("家")->name, "Li Si");
}

TEST_F(IdentitySave, SaveAndEnableShowsAllRecordsOnlyForARepositoryNotConfirmedToIt) {
    Profile p = add_identity("家", {{kRepoA, "alice", false}}, "tok");
    std::string bound = make_repo("bound", kRepoA);
    std::string loose = make_repo("loose", kRepoA);
    bind(bound, p);
    struct Case {
        const char* name;
        std::string repo;
        bool show_all;
    };
    const Case cases[] = {{"bound and confirmed", bound, false}, {"unbound", loose, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.repo);
        app->edit_identity(p);
        const auto context = app->monitor.context_id;
        EXPECT_TRUE(app->save_identity_editor(true));
        EXPECT_EQ(app->show_all_recent, c.show_all);
        EXPECT_GT(app->monitor.context_id, context);  // the automatic refresh starts over
        EXPECT_EQ(app->repo_path, c.repo);  // enabling the edited identity keeps the repository open
    }
}

}  // namespace
}  // namespace velto

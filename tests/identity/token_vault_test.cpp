/*
 * Tokens are saved, read and deleted through an IdentityStore while an in-memory keyring stands in
 * for the system one, so the resulting items can be inspected directly. The fixture installs that
 * keyring before a test and puts the system one back afterwards. Expected account names come from
 * v2, which includes the repository path, and legacy, which does not. Tests plant items under
 * those names or inject keyring failures, call the store, then compare the token, the exact error
 * text, the items left or the reads made.
 */
#include "identity/token_vault.h"

#include <gtest/gtest.h>

#include "platform/keyring.h"

namespace velto::native_identity {
namespace {

namespace kr = native_keyring;
using Op = kr::MemoryKeyring::Op;

std::string hex(std::string_view s) {
    std::string out;
    char buf[3];
    // The unsigned type matters for non-ASCII text: the first byte of "张" is 0xe5, which as a
    // negative char would be widened to ffffffe5 and cut to "ff" by the three-byte buffer.
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// Host, login and path are hex-encoded, so a slash or colon inside them cannot be taken for a
// separator. An empty path leaves the name ending in a slash.
std::string v2(const std::string& id, const std::string& host, const std::string& user, const std::string& path) {
    return "velto/git-v2/" + id + "/" + hex(host) + "/" + hex(user) + "/" + hex(path);
}
// With no path in the name, all repositories on one host with the same identity and login share a
// single legacy item. The tests on reading and deleting below turn on this.
std::string legacy(const std::string& id, const std::string& host, const std::string& user) {
    return "velto/git/" + id + "/" + hex(host) + "/" + hex(user);
}

// The id is chosen by the test instead of being generated, so the expected account names can be
// written out in advance.
IdentityProfile profile(std::string id, std::vector<AuthEntry> entries) {
    IdentityProfile p;
    p.id = std::move(id);
    p.label = "工作";
    p.name = "Velto";
    p.email = "v@example.com";
    p.auth_entries = std::move(entries);
    return p;
}

// The pointer refers to the same keyring the store uses, which lets a test plant or look at an
// item without going through the store.
class TokenVault : public ::testing::Test {
protected:
    void SetUp() override { memory = &kr::use_memory_keyring(); }
    void TearDown() override { kr::use_system_keyring(); }

    std::optional<std::string> item(const std::string& account) const { return memory->peek(kTokenService, account); }
    void plant(const std::string& account, std::string data) { memory->plant(kTokenService, account, std::move(data)); }
    // Only lookups are listed, in the order they were made, so a test can prove which accounts
    // were read and not just what came back.
    std::vector<std::string> finds() const {
        std::vector<std::string> out;
        for (const auto& c : memory->calls()) {
            if (c.op == Op::Find) out.push_back(c.account);
        }
        return out;
    }

    kr::MemoryKeyring* memory = nullptr;
};

TEST_F(TokenVault, AccountNamesHexEncodeHostLoginAndPath) {
    struct Case {
        const char* name;
        const char* url;
        const char* user;
        std::string v2;
        std::string legacy;
    };
    // In the first case the host is lowercased, the default port 443 dropped and the root path
    // reduced to nothing. In the second the login is trimmed and ".git/" removed, but the path
    // keeps its capitals. A port such as 8443 stays part of the host.
    const Case cases[] = {
        {"site entry ends in a slash", "https://Gitee.com:443/", "alice", v2("p1", "gitee.com", "alice", ""),
         legacy("p1", "gitee.com", "alice")},
        {"repository path without .git", "https://gitee.com/Team/App.git/", " alice ",
         v2("p1", "gitee.com", "alice", "/Team/App"), legacy("p1", "gitee.com", "alice")},
        {"non-ASCII login and a port", "https://git.example.com:8443/a", "张三",
         v2("p1", "git.example.com:8443", "张三", "/a"), legacy("p1", "git.example.com:8443", "张三")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = CredentialKey::from_remote("p1", c.url, c.user);
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(key->target_name(), c.v2);
        EXPECT_EQ(key->legacy_target_name(), c.legacy);
    }
    // A literal pins the helpers themselves: the nine bytes of "gitee.com" become eighteen hex
    // digits, and the empty path gives the final slash.
    EXPECT_EQ(v2("p1", "gitee.com", "alice", ""), "velto/git-v2/p1/67697465652e636f6d/616c696365/");
}

TEST_F(TokenVault, OneItemPerScopeAndSavingReplacesTheToken) {
    IdentityStore store;
    store.profiles = {profile("p1", {{"https://gitee.com", "alice", false}})};
    ASSERT_TRUE(store.save_token("p1", "https://gitee.com", "alice", "first").has_value());
    // Capitals, port 443 and the final slash are all normalised away, so this address names the
    // same item and "second" replaces "first".
    ASSERT_TRUE(store.save_token("p1", "https://GITEE.com:443/", "alice", "second").has_value());
    EXPECT_EQ(memory->size(), 1u);
    EXPECT_EQ(item(v2("p1", "gitee.com", "alice", "")), "second");
    // Saving writes the version-2 item only and creates no legacy one.
    EXPECT_FALSE(item(legacy("p1", "gitee.com", "alice")).has_value());
}

// The entry keeps its login with spaces while the item is stored under the trimmed one, so both
// the entry match and the account name have to ignore them. The ".git" ending in the last lookup
// makes no difference either.
TEST_F(TokenVault, UntrimmedLoginFindsTheEntryAndTheTrimmedItem) {
    IdentityStore store;
    store.profiles = {profile("p1", {{"https://gitee.com/team/app", " alice ", false}})};
    ASSERT_TRUE(store.save_token("p1", "https://gitee.com/team/app", " alice ", "tok").has_value());
    EXPECT_EQ(item(v2("p1", "gitee.com", "alice", "/team/app")), "tok");
    EXPECT_EQ(store.has_token("p1", "https://gitee.com/team/app.git", " alice "), true);
}

TEST_F(TokenVault, UnknownProfileIsRefusedByEveryOperation) {
    IdentityStore store;
    store.profiles = {profile("p1", {{"https://gitee.com", "alice", false}})};
    // A token does exist for p2, so the refusals below come from the missing profile and not from
    // a missing item.
    plant(v2("p2", "gitee.com", "alice", ""), "tok");
    const std::string expected = "身份配置无效：身份不存在";
    EXPECT_EQ(store.save_token("p2", "https://gitee.com", "alice", "t").error().display(), expected);
    EXPECT_EQ(store.has_token("p2", "https://gitee.com", "alice").error().display(), expected);
    EXPECT_EQ(store.delete_token_entry("p2", {"https://gitee.com", "alice", false}).error().display(), expected);
    // Passing a whole profile does not get round the check: its id must still be in the store.
    EXPECT_EQ(store.token_for_remote(profile("p2", {{"https://gitee.com", "alice", false}}), "https://gitee.com/a")
                  .error()
                  .display(),
              expected);
    EXPECT_EQ(item(v2("p2", "gitee.com", "alice", "")), "tok");
}

TEST_F(TokenVault, FailedSaveKeepsTheEarlierToken) {
    IdentityStore store;
    store.profiles = {profile("p1", {{"https://gitee.com", "alice", false}})};
    const std::string account = v2("p1", "gitee.com", "alice", "");
    plant(account, "old");
    // The line feed is a control character, so this token is refused for its content. The next
    // save has a valid token and fails in the keyring instead.
    EXPECT_EQ(store.save_token("p1", "https://gitee.com", "alice", "bad\n").error().display(),
              "身份配置无效：令牌不能为空、不能包含控制字符且不能超过 2560 字节");
    memory->fail(Op::Add, {kr::kLocked, "系统钥匙串已锁定，请先解锁系统钥匙串后重试"});
    EXPECT_EQ(store.save_token("p1", "https://gitee.com", "alice", "new").error().display(),
              "凭据操作失败：系统钥匙串错误 -25308：系统钥匙串已锁定，请先解锁系统钥匙串后重试");
    EXPECT_EQ(item(account), "old");
}

TEST_F(TokenVault, LegacyItemIsReadOnlyForFlaggedMatchingEntries) {
    IdentityStore store;
    store.profiles = {profile("p1", {{"https://gitee.com/team/app", "alice", true},
                                     {"https://gitee.com/team/lib", "alice", false}})};
    plant(legacy("p1", "gitee.com", "alice"), "old-token");

    // No version-2 item was planted, so a true answer can only come from the legacy item, which
    // the entry's flag allows.
    EXPECT_EQ(store.has_token("p1", "https://gitee.com/team/app", "alice"), true);
    auto pair = store.token_for_remote(store.profiles[0], "https://gitee.com/team/app.git");
    ASSERT_TRUE(pair.has_value() && pair->has_value());
    EXPECT_EQ(**pair, (std::pair<std::string, std::string>{"alice", "old-token"}));

    // Not flagged, or no entry for the address at all: only the version-2 item is read.
    struct Case {
        const char* name;
        const char* url;
    };
    for (const Case c : {Case{"unflagged entry", "https://gitee.com/team/lib"},
                         Case{"no matching entry", "https://gitee.com/team/other"}}) {
        SCOPED_TRACE(c.name);
        // The recorded calls have to go along with the items, because the check below expects
        // exactly one lookup for this case.
        memory->clear();
        plant(legacy("p1", "gitee.com", "alice"), "old-token");
        EXPECT_EQ(store.has_token("p1", c.url, "alice"), false);
        auto key = CredentialKey::from_remote("p1", c.url, "alice");
        EXPECT_EQ(finds(), std::vector<std::string>{key->target_name()});
    }
}

TEST_F(TokenVault, KeyringErrorOnTheCurrentItemIsReportedWithoutTryingLegacy) {
    IdentityStore store;
    store.profiles = {profile("p1", {{"https://gitee.com/team/app", "alice", true}})};
    plant(legacy("p1", "gitee.com", "alice"), "old-token");
    const std::string current = v2("p1", "gitee.com", "alice", "/team/app");
    // Only the current account fails. A fallback to the legacy item would succeed and hide the
    // locked keyring, which is why the accounts read are checked as well.
    memory->fail(Op::Find, {kr::kLocked, "系统钥匙串已锁定，请先解锁系统钥匙串后重试"}, current);
    const std::string expected = "凭据操作失败：系统钥匙串错误 -25308：系统钥匙串已锁定，请先解锁系统钥匙串后重试";
    EXPECT_EQ(store.has_token("p1", "https://gitee.com/team/app", "alice").error().display(), expected);
    EXPECT_EQ(store.token_for_remote(store.profiles[0], "https://gitee.com/team/app").error().display(), expected);
    for (const auto& account : finds()) EXPECT_EQ(account, current);
}

TEST_F(TokenVault, DeletingKeepsTheLegacyItemWhileAnotherRepositoryNeedsIt) {
    const AuthEntry app{"https://gitee.com/team/app", "alice", true};
    const AuthEntry lib{"https://gitee.com/team/lib", "alice", true};
    IdentityStore store;
    store.profiles = {profile("p1", {app, lib})};
    const std::string shared = legacy("p1", "gitee.com", "alice");
    plant(shared, "old");
    plant(v2("p1", "gitee.com", "alice", "/team/app"), "a");
    plant(v2("p1", "gitee.com", "alice", "/team/lib"), "b");

    // Of the three items only the one for app goes, because lib is also flagged and shares the
    // legacy item.
    ASSERT_TRUE(store.delete_token_entry("p1", app).has_value());
    EXPECT_FALSE(item(v2("p1", "gitee.com", "alice", "/team/app")).has_value());
    EXPECT_EQ(item(shared), "old");

    // The entry itself still being stored does not keep the legacy item.
    store.profiles = {profile("p1", {lib})};
    // With lib as the only entry, its own item and the shared one are both removed, taking the
    // count from two to zero. Deleting once more still succeeds, so an absent item is no error.
    ASSERT_TRUE(store.delete_token_entry("p1", lib).has_value());
    EXPECT_EQ(memory->size(), 0u);
    EXPECT_TRUE(store.delete_token_entry("p1", lib).has_value());
}

TEST_F(TokenVault, FailedDeleteLeavesTheItem) {
    const AuthEntry app{"https://gitee.com/team/app", "alice", false};
    IdentityStore store;
    store.profiles = {profile("p1", {app})};
    plant(v2("p1", "gitee.com", "alice", "/team/app"), "a");
    // The reason is left empty here, so the full message expected below has to be derived from the
    // status alone.
    memory->fail(Op::Remove, {kr::kNotAvailable, ""});
    EXPECT_EQ(store.delete_token_entry("p1", app).error().display(), "凭据操作失败：系统钥匙串错误 -25291：系统钥匙串不可用：没有可连接的 Secret Service。请在桌面会话中启动系统钥匙串服务（如 gnome-keyring）并解锁后重试");
    EXPECT_EQ(memory->size(), 1u);
}

TEST_F(TokenVault, TokenForRemoteWithoutEntriesOnOtherHostsAndWithUserInfo) {
    IdentityStore store;
    // The two profiles separate two outcomes: no entries at all is a success that holds no token,
    // while entries that match no part of the remote's host are an error.
    store.profiles = {profile("none", {}), profile("other", {{"https://github.com", "alice", false}})};
    auto none = store.token_for_remote(store.profiles[0], "https://gitee.com/team/app");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(store.token_for_remote(store.profiles[1], "https://gitee.com/team/app").error().display(),
              "身份配置无效：当前身份的 HTTPS 认证地址与仓库远程地址不匹配；请在“配置”中检查地址，或切换身份");
    EXPECT_EQ(store.token_for_remote(store.profiles[1], "https://bob@github.com/team/app").error().display(),
              "身份配置无效：HTTPS 远程地址不能包含用户信息");
    // The caller's copy decides, not the stored one.
    IdentityProfile edited = profile("none", {{"https://gitee.com", "bob", false}});
    plant(v2("none", "gitee.com", "bob", ""), "tok");
    auto pair = store.token_for_remote(edited, "https://gitee.com/x");
    ASSERT_TRUE(pair.has_value() && pair->has_value());
    EXPECT_EQ((*pair)->second, "tok");
}

TEST_F(TokenVault, ItemDataThatIsNotUtf8IsAnErrorForEveryReader) {
    IdentityStore store;
    store.profiles = {profile("p1", {{"https://gitee.com", "alice", false}})};
    // The bytes 0xff and 0xfe never occur in valid UTF-8. Even has_token, which returns no text,
    // must report the damaged item rather than answer true or false.
    plant(v2("p1", "gitee.com", "alice", ""), std::string("\xff\xfe", 2));
    const std::string expected = "凭据操作失败：钥匙串中的令牌不是有效 UTF-8";
    EXPECT_EQ(store.has_token("p1", "https://gitee.com", "alice").error().display(), expected);
    EXPECT_EQ(store.token_for_remote(store.profiles[0], "https://gitee.com/a").error().display(), expected);
    EXPECT_EQ(platform_read_target(v2("p1", "gitee.com", "alice", "")).error().display(), expected);
}

}  // namespace
}  // namespace velto::native_identity

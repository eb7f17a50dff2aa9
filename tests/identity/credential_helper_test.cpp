/*
 * Checks how a credential request in git's key=value form is parsed and then answered from an
 * identity's HTTPS entries and their stored tokens. The parser cases turn text into a struct and
 * need no state. The fixture installs an in-memory keyring, fills a store with two profiles and
 * plants tokens under the names CredentialKey computes. Its tests then pass the store, an identity
 * id and the request text to credential_helper, which ends in one of three ways: an answer,
 * success without an answer, or an error.
 */
#include "identity/credential_helper.h"

#include <gtest/gtest.h>

#include "identity/token_vault.h"
#include "platform/keyring.h"

namespace velto::native_identity {
namespace {

namespace kr = native_keyring;

TEST(CredentialRequestParser, ReadsUpToTheFirstEmptyLine) {
    struct Case {
        const char* name;
        std::string text;
        // Filled in the order protocol, host, path, username; nullopt stands for a key that was
        // not read.
        CredentialRequest expected;
    };
    // Splitting is at the first =, so "path= /p=q " yields " /p=q " with both spaces. Protocol and
    // host are trimmed instead. With host=a followed by host=b the result is b, while Protocol=ftp
    // does not count because keys are case-sensitive.
    const Case cases[] = {
        {"protocol trimmed and lower-cased, host trimmed", "protocol= HTTPS \nhost= gitee.com \n\n",
         {"https", "gitee.com", std::nullopt, std::nullopt}},
        {"second request after the empty line is ignored", "protocol=https\nhost=a\n\nprotocol=http\nhost=b\n",
         {"https", "a", std::nullopt, std::nullopt}},
        {"last line without a line feed counts", "protocol=https\nhost=a",
         {"https", "a", std::nullopt, std::nullopt}},
        {"carriage returns, and a line of only CR ends the request",
         "protocol=https\r\nhost=a\r\n\r\nusername=x\n", {"https", "a", std::nullopt, std::nullopt}},
        {"values keep everything after the first =, path and username unchanged",
         "protocol=https\nhost=a\npath= /p=q \nusername= bob \n", {"https", "a", " /p=q ", " bob "}},
        {"other keys, wrong case and lines without = are skipped; the last value wins",
         "Protocol=ftp\nurl=https://x\npassword=secret\ncapability[]=authtype\nnoequals\nhost=a\nhost=b\n"
         "protocol=https\n",
         {"https", "b", std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_credential_request(c.text), c.expected);
    }
}

class CredentialHelper : public ::testing::Test {
protected:
    // The keyring is switched first because put() writes through the memory pointer, which is null
    // until then.
    void SetUp() override {
        memory = &kr::use_memory_keyring();
        IdentityProfile both;
        both.id = "both";
        both.label = "双";
        both.name = "n";
        both.email = "e";
        // Two entries cover gitee.com with different tokens, so the token in an answer shows which
        // entry was chosen. The last one carries the legacy flag.
        both.auth_entries = {{"https://gitee.com", "alice", false},
                             {"https://gitee.com/team/app", "alice", false},
                             {"https://git.example.com/x", "bob", true}};
        IdentityProfile repo_only = both;
        repo_only.id = "repo";
        // The address ends in .git and the login has spaces, while its token is planted below
        // without either. A lookup finds it only if both forms lead to the same key.
        repo_only.auth_entries = {{"https://gitee.com/team/app.git", " carol ", false}};
        store.profiles = {both, repo_only};
        put("both", "https://gitee.com", "alice", "site-token");
        put("both", "https://gitee.com/team/app", "alice", "repo-token");
        put("repo", "https://gitee.com/team/app", "carol", "carol-token");
        // Planted under the legacy name alone, so an answer with this token proves that the older
        // item was looked up.
        memory->plant(kTokenService, CredentialKey::from_remote("both", "https://git.example.com/x", "bob")
                                         ->legacy_target_name(),
                      "legacy-token");
    }
    // The keyring choice outlives the fixture object, so it is put back here; gtest runs this
    // after a failed assertion too.
    void TearDown() override { kr::use_system_keyring(); }
    // The key is dereferenced unchecked, so url and user must form a valid one.
    void put(const char* id, const char* url, const char* user, const char* token) {
        memory->plant(kTokenService, CredentialKey::from_remote(id, url, user)->target_name(), token);
    }

    kr::MemoryKeyring* memory = nullptr;
    IdentityStore store;
};

TEST_F(CredentialHelper, AnswersFromTheEntryThatCoversTheRequest) {
    struct Case {
        const char* name;
        const char* id;
        std::string request;
        // nullopt means the helper succeeds but has nothing to offer, which is different from an
        // error.
        std::optional<std::string> answer;
    };
    // Builds the reply in git's credential format: one key=value per line, closed by an empty
    // line.
    const auto ans = [](const char* user, const char* token) {
        return std::optional<std::string>(std::string("username=") + user + "\npassword=" + token + "\n\n");
    };
    // A request with a path prefers the repository entry over the site entry, with or without .git
    // or a leading slash. Port 443 is the https default and equals no port, whereas 8443 is
    // another host. For "repo" the stored login is " carol ": without a username the reply gives
    // carol, but a request naming carol does not match the stored text.
    const Case cases[] = {
        {"repository path with .git", "both", "protocol=https\nhost=gitee.com\npath=team/app.git\n",
         ans("alice", "repo-token")},
        {"repository path with a leading slash", "both", "protocol=https\nhost=gitee.com\npath=/team/app\n",
         ans("alice", "repo-token")},
        {"no path answers from the site entry", "both", "protocol=HTTPS\nhost=gitee.com\n", ans("alice", "site-token")},
        {"port 443 is the same host", "both", "protocol=https\nhost=GITEE.com:443\n", ans("alice", "site-token")},
        {"another port is another host", "both", "protocol=https\nhost=gitee.com:8443\n", std::nullopt},
        {"only a repository entry and no path", "repo", "protocol=https\nhost=gitee.com\n", std::nullopt},
        {"the trimmed login name answers", "repo", "protocol=https\nhost=gitee.com\npath=team/app\n",
         ans("carol", "carol-token")},
        {"another login name gets nothing", "both",
         "protocol=https\nhost=gitee.com\npath=team/app\nusername=bob\n", std::nullopt},
        {"the login name given must match as stored", "repo",
         "protocol=https\nhost=gitee.com\npath=team/app\nusername=carol\n", std::nullopt},
        {"plain http is not an error", "both", "protocol=http\nhost=gitee.com\n", std::nullopt},
        {"legacy-only token of a flagged entry", "both", "protocol=https\nhost=git.example.com\npath=x\n",
         ans("bob", "legacy-token")},
        {"no covering entry", "both", "protocol=https\nhost=github.com\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = credential_helper(store, c.id, c.request);
        // The outer result tells failure from success, the inner optional whether there is an
        // answer. The assertion must come first because the next line dereferences the outer one.
        ASSERT_TRUE(answer.has_value()) << answer.error().display();
        EXPECT_EQ(*answer, c.answer);
    }
}

TEST_F(CredentialHelper, ErrorsOfTheRequestTheStoreAndTheKeyring) {
    // Planted directly so that the tab is first met when the token is read back for a request.
    put("both", "https://gitee.com/team/bad", "alice", "bad\ttoken");
    // The repository entry is needed as well: without it the site entry would cover team/bad and
    // answer with its own token.
    store.profiles[0].auth_entries.push_back({"https://gitee.com/team/bad", "alice", false});
    struct Case {
        const char* name;
        const char* id;
        std::string request;
        std::string error;
    };
    // Malformed requests and an unknown identity are errors, unlike a valid request that no entry
    // covers, which succeeds empty.
    const Case cases[] = {
        {"unknown identity even with tokens stored", "ghost", "protocol=https\nhost=gitee.com\n",
         "身份配置无效：身份不存在"},
        {"no protocol", "both", "host=gitee.com\n", "身份配置无效：Git 凭据请求缺少协议"},
        {"no host", "both", "protocol=https\n", "身份配置无效：Git 凭据请求缺少主机"},
        {"bad host", "both", "protocol=https\nhost=git_hub.com\n",
         "身份配置无效：主机应为域名、IP 或 ASCII/Punycode 域名"},
        {"backslash in the path", "both", "protocol=https\nhost=gitee.com\npath=team\\app\n",
         "身份配置无效：远程地址不能包含控制字符或反斜杠"},
        {"query in the path", "both", "protocol=https\nhost=gitee.com\npath=team/app?x=1\n",
         "身份配置无效：HTTPS 认证地址不能包含查询参数或片段"},
        {"stored token with a control character", "both", "protocol=https\nhost=gitee.com\npath=team/bad\n",
         "身份配置无效：令牌不能为空、不能包含控制字符且不能超过 2560 字节"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = credential_helper(store, c.id, c.request);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().display(), c.error);
    }

    // Set after the table so that the cases above still read a working keyring. The request below
    // is one the site entry can answer, so the failure comes from the lookup alone: a locked
    // keyring must be reported and not pass for a missing token.
    memory->fail(kr::MemoryKeyring::Op::Find, {kr::kLocked, "系统钥匙串已锁定，请先解锁系统钥匙串后重试"});
    auto locked = credential_helper(store, "both", "protocol=https\nhost=gitee.com\n");
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().display(),
              "凭据操作失败：系统钥匙串错误 -25308：系统钥匙串已锁定，请先解锁系统钥匙串后重试");
}

}  // namespace
}  // namespace velto::native_identity

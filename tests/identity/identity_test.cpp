#include "identity/identity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velto::native_identity {
namespace {

// The message of an `Invalid` error, or "" on success.
template <class T>
std::string message_of(const IdResult<T>& r) {
    if (r) return "";
    EXPECT_EQ(r.error().kind, IdentityError::Kind::Invalid) << r.error().display();
    return r.error().detail;
}

TEST(HttpsAddress, HostAndPathOfEveryKindOfAddress) {
    const std::string long_path = "/" + std::string(2047, 'a');
    struct Case {
        const char* name;
        std::string url;
        std::string host;  // expected host, or the error of parse_https_remote
        std::string path;  // expected canonical path, or its error
    } cases[] = {
        {"host lower-cased, path keeps case, .git dropped", "https://Gitee.COM/Owner/Repo.git", "gitee.com", "/Owner/Repo"},
        {"scheme in any case", "HtTpS://example.com/r", "example.com", "/r"},
        {"surrounding white space trimmed", "  https://example.com/r \n", "example.com", "/r"},
        {"site without path", "https://example.com", "example.com", ""},
        {"site with only a slash", "https://example.com/", "example.com", ""},
        {"port 443 dropped", "https://example.com:443/r", "example.com", "/r"},
        {"port 443 with leading zeros dropped", "https://example.com:00443/r", "example.com", "/r"},
        {"other port kept", "https://example.com:8443/r", "example.com:8443", "/r"},
        {"leading zeros and plus sign of a port", "https://example.com:+08443/r", "example.com:8443", "/r"},
        {"port 0", "https://example.com:0/r", "主机端口格式无效", "主机端口格式无效"},
        {"port 65536", "https://example.com:65536/r", "主机端口格式无效", "主机端口格式无效"},
        {"empty port", "https://example.com:/r", "主机端口格式无效", "主机端口格式无效"},
        {"port with letters", "https://example.com:84a3/r", "主机端口格式无效", "主机端口格式无效"},
        {"IPv6 in brackets", "https://[2001:DB8::1]/r", "[2001:db8::1]", "/r"},
        {"IPv6 with port", "https://[::1]:8443/r", "[::1]:8443", "/r"},
        {"IPv6 with port 443", "https://[::1]:443", "[::1]", ""},
        {"IPv6 with dotted IPv4 tail", "https://[::ffff:10.0.0.1]/r", "[::ffff:10.0.0.1]", "/r"},
        {"IPv6 without brackets", "https://::1/r", "IPv6 主机必须使用方括号", "IPv6 主机必须使用方括号"},
        {"IPv6 without closing bracket", "https://[::1/r", "IPv6 主机格式无效", "IPv6 主机格式无效"},
        {"IPv6 not an address", "https://[zz::1]/r", "IPv6 主机格式无效", "IPv6 主机格式无效"},
        {"IPv6 zone suffix", "https://[fe80::1%25eth0]/r", "IPv6 主机格式无效", "IPv6 主机格式无效"},
        {"junk after IPv6 bracket", "https://[::1]x/r", "主机端口格式无效", "主机端口格式无效"},
        {"IPv4 address", "https://192.168.0.1:8080/r", "192.168.0.1:8080", "/r"},
        {"user info refused", "https://alice@example.com/r", "HTTPS 远程地址不能包含用户信息", "HTTPS 远程地址不能包含用户信息"},
        {"token in user info refused", "https://alice:tok@example.com/r", "HTTPS 远程地址不能包含用户信息", "HTTPS 远程地址不能包含用户信息"},
        {"empty authority", "https:///r", "HTTPS 远程地址不能包含用户信息", "HTTPS 远程地址不能包含用户信息"},
        {"@ in the path is not user info", "https://example.com/a@b", "example.com", "/a@b"},
        {"empty host before a port", "https://:8443/r", "主机格式无效", "主机格式无效"},
        {"space inside host", "https://exa mple.com/r", "主机格式无效", "主机格式无效"},
        {"underscore in host", "https://exa_mple.com/r", "主机应为域名、IP 或 ASCII/Punycode 域名", "主机应为域名、IP 或 ASCII/Punycode 域名"},
        {"non-ASCII host", "https://例子.com/r", "主机应为域名、IP 或 ASCII/Punycode 域名", "主机应为域名、IP 或 ASCII/Punycode 域名"},
        {"plain HTTP", "http://example.com/r", "令牌只允许绑定 HTTPS 远程地址", "令牌只允许绑定 HTTPS 远程地址"},
        {"SSH URL", "ssh://git@example.com/r", "令牌只允许绑定 HTTPS 远程地址", "令牌只允许绑定 HTTPS 远程地址"},
        {"scp-style address", "git@example.com:o/r.git", "远程地址必须是 HTTPS URL", "远程地址必须是 HTTPS URL"},
        {"backslash", "https://example.com\\r", "远程地址不能包含控制字符或反斜杠", "远程地址不能包含控制字符或反斜杠"},
        {"control character inside", "https://example.com/a\tb", "远程地址不能包含控制字符或反斜杠", "远程地址不能包含控制字符或反斜杠"},
        {"C1 control character", "https://example.com/a\u0085b", "远程地址不能包含控制字符或反斜杠", "远程地址不能包含控制字符或反斜杠"},
        {"query forms no scope", "https://example.com/r?x=1", "example.com", "HTTPS 认证地址不能包含查询参数或片段"},
        {"fragment forms no scope", "https://example.com#top", "example.com", "HTTPS 认证地址不能包含查询参数或片段"},
        {"trailing slash", "https://h/o/r/", "h", "/o/r"},
        {"several trailing slashes", "https://h/o/r///", "h", "/o/r"},
        {".git and trailing slash", "https://h/o/r.git/", "h", "/o/r"},
        {".git after a slash uncovers the slash", "https://h/o/r/.git", "h", "/o/r/"},
        {"only /.git", "https://h/.git", "h", "/"},
        {".git in capitals stays", "https://h/o/r.GIT", "h", "/o/r.GIT"},
        {".git twice loses only one", "https://h/o/r.git.git", "h", "/o/r.git"},
        {"percent escapes and double slashes stay", "https://h/o//r%20x", "h", "/o//r%20x"},
        {"path of 2048 bytes", "https://h" + long_path, "h", long_path},
        {"path of 2049 bytes even with trailing slash", "https://h" + long_path + "/", "h", "HTTPS 认证地址过长"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = parse_https_remote(c.url);
        EXPECT_EQ(host ? *host : host.error().detail, c.host);
        auto path = canonical_auth_path(c.url);
        EXPECT_EQ(path ? *path : path.error().detail, c.path);
    }
}

TEST(HttpsAddress, NormalizeHostIsIdempotentAndChecksTheTextRule) {
    struct Case {
        const char* name;
        const char* input;
        const char* expected;  // the host, or the error message
    } cases[] = {
        {"capitals and port 443", " Example.COM:443 ", "example.com"},
        {"port kept without leading zeros", "example.com:0022", "example.com:22"},
        {"bracketed IPv6 only lower-cased", "[2001:DB8:0::1]", "[2001:db8:0::1]"},
        {"empty", "  ", "主机不能为空且不能包含控制字符"},
        {"control character", "exa\x01mple.com", "主机不能为空且不能包含控制字符"},
        {"slash", "example.com/x", "主机格式无效"},
        {"at sign", "a@example.com", "主机格式无效"},
        {"too many colons", "1:2:3", "IPv6 主机必须使用方括号"},
        {"a host of 513 bytes", nullptr, "主机不能为空且不能包含控制字符"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string input = c.input ? c.input : std::string(513, 'a');
        auto host = normalize_host(input);
        EXPECT_EQ(host ? *host : host.error().detail, c.expected);
        if (host) {
            EXPECT_EQ(normalize_host(*host).value(), *host);
        }
    }
}

TEST(HttpsAddress, SiteEntryCoversRepositoriesButNotTheOtherWayRound) {
    EXPECT_TRUE(auth_scope_matches("https://h", "https://H:443/o/r.git").value());
    EXPECT_FALSE(auth_scope_matches("https://h/o/r", "https://h").value());
    EXPECT_FALSE(auth_scope_matches("https://h/o", "https://h/o/r").value()) << "no prefix matching";
    EXPECT_FALSE(auth_scope_matches("https://h/o/r", "https://h:8443/o/r").value());
    EXPECT_FALSE(auth_scope_matches("https://h/O/R", "https://h/o/r").value()) << "path case matters";
    EXPECT_EQ(message_of(auth_scope_matches("ssh://h/o/r", "https://h/o/r")), "令牌只允许绑定 HTTPS 远程地址");
    EXPECT_EQ(message_of(auth_scope_matches("https://h/o/r", "https://u@h/o/r")), "HTTPS 远程地址不能包含用户信息");
}

TEST(MatchingAuthEntry, RepositoryEntryBeatsSiteAndFirstWinsOnATie) {
    IdentityProfile p;
    p.id = "p1";
    p.auth_entries = {
        {"https://gitee.com", "site", false},
        {"https://gitee.com/o/r.git", "first", false},
        {"https://GITEE.com/o/r/", "second", false},
        {"https://gitee.com/o/other", "other", false},
    };
    auto hit = p.matching_auth_entry("https://gitee.com/o/r");
    ASSERT_TRUE(hit.has_value());
    ASSERT_TRUE(hit->has_value());
    EXPECT_EQ((*hit)->username, "first");

    auto site = p.matching_auth_entry("https://gitee.com/o/unlisted.git");
    EXPECT_EQ(site.value()->username, "site");
    EXPECT_FALSE(p.matching_auth_entry("https://github.com/o/r").value().has_value());
}

TEST(MatchingAuthEntry, UnreadableEntryBeforeTheMatchEndsTheSearch) {
    IdentityProfile p;
    p.id = "p1";
    p.auth_entries = {{"http://gitee.com/o/r", "bad", false}, {"https://gitee.com/o/r", "good", false}};
    EXPECT_EQ(message_of(p.matching_auth_entry("https://gitee.com/o/r")), "令牌只允许绑定 HTTPS 远程地址");
}

TEST(MatchingAuthEntry, LegacyPairTakesPartAsAFlaggedEntry) {
    IdentityProfile p;
    p.id = "p1";
    p.auth_url = "https://gitee.com/o/r.git";
    p.auth_username = "old";
    auto hit = p.matching_auth_entry("https://gitee.com/o/r").value();
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(*hit, (AuthEntry{"https://gitee.com/o/r.git", "old", true}));
}

TEST(CredentialKey, NormalizesHostTrimsLoginAndKeepsPathCase) {
    auto key = CredentialKey::from_remote("id-1", "https://Gitee.com:443/Owner/Repo.git/", "  张三 ");
    ASSERT_TRUE(key.has_value()) << key.error().display();
    EXPECT_EQ(*key, (CredentialKey{"id-1", "gitee.com", "张三", "/Owner/Repo"}));
    EXPECT_NE(CredentialKey::from_remote("id-1", "https://h/owner/repo", "u").value(),
              CredentialKey::from_remote("id-1", "https://h/Owner/Repo", "u").value());

    EXPECT_EQ(message_of(CredentialKey::from_remote("bad.id", "https://h/r", "u")), "身份 ID 格式无效");
    EXPECT_EQ(message_of(CredentialKey::from_remote("id-1", "https://h/r", " ")), "用户名不能为空且不能包含控制字符");
    EXPECT_EQ(message_of(CredentialKey::from_remote("bad.id", "http://h/r", "u")), "令牌只允许绑定 HTTPS 远程地址")
        << "the address is checked before the id";
}

IdentityProfile valid_profile() {
    IdentityProfile p;
    p.id = "id-1";
    p.label = "工作";
    p.name = "张三";
    p.email = "z@example.com";
    return p;
}

TEST(ValidateProfile, FirstFailingRuleWins) {
    struct Case {
        const char* name;
        void (*change)(IdentityProfile&);
        const char* expected;  // "" = valid
    } cases[] = {
        {"valid", [](IdentityProfile&) {}, ""},
        {"id with a dot", [](IdentityProfile& p) { p.id = "id.1"; }, "身份 ID 格式无效"},
        {"id of 129 bytes", [](IdentityProfile& p) { p.id = std::string(129, 'a'); }, "身份 ID 格式无效"},
        {"id of 128 letters", [](IdentityProfile& p) { p.id = std::string(128, 'a'); }, ""},
        {"empty id", [](IdentityProfile& p) { p.id = ""; }, "身份 ID 格式无效"},
        {"label of 512 bytes", [](IdentityProfile& p) { p.label = std::string(512, 'x'); }, ""},
        {"label of 513 bytes", [](IdentityProfile& p) { p.label = std::string(513, 'x'); }, "身份名称不能为空且不能包含控制字符"},
        {"label of spaces only", [](IdentityProfile& p) { p.label = " \u3000 "; }, "身份名称不能为空且不能包含控制字符"},
        {"untrimmed label within 512 bytes", [](IdentityProfile& p) { p.label = " " + std::string(510, 'x') + " "; }, ""},
        {"untrimmed label over 512 bytes", [](IdentityProfile& p) { p.label = " " + std::string(511, 'x') + " "; },
         "身份名称不能为空且不能包含控制字符"},
        {"tab in name", [](IdentityProfile& p) { p.name = "张\t三"; }, "姓名不能为空且不能包含控制字符"},
        {"line break in name", [](IdentityProfile& p) { p.name = "张三\n"; }, "姓名不能为空且不能包含控制字符"},
        {"U+0085 in name", [](IdentityProfile& p) { p.name = "张\u0085三"; }, "姓名不能为空且不能包含控制字符"},
        {"empty e-mail", [](IdentityProfile& p) { p.email = ""; }, "邮箱不能为空且不能包含控制字符"},
        {"e-mail syntax not checked", [](IdentityProfile& p) { p.email = "not an address"; }, ""},
        {"legacy address without login name",
         [](IdentityProfile& p) { p.auth_url = "https://gitee.com/o/r"; }, "用户名不能为空且不能包含控制字符"},
        {"legacy login name without address", [](IdentityProfile& p) { p.auth_username = "u"; }, "远程地址必须是 HTTPS URL"},
        {"equivalent entries whatever the login names",
         [](IdentityProfile& p) {
             p.auth_entries = {{"https://Gitee.com/o/r/", "a", false}, {"https://gitee.com:443/o/r.git", "b", false}};
         },
         "同一身份不能重复配置等价的 HTTPS 认证地址"},
        {"site and repository entry on one host",
         [](IdentityProfile& p) { p.auth_entries = {{"https://gitee.com", "a", false}, {"https://gitee.com/o/r", "a", false}}; }, ""},
        {"legacy pair equivalent to an entry adds nothing",
         [](IdentityProfile& p) {
             p.auth_entries = {{"https://gitee.com/o/r", "a", false}};
             p.auth_url = "https://gitee.com/o/r.git";
             p.auth_username = "a";
         },
         ""},
        {"legacy pair of the same scope with another login name",
         [](IdentityProfile& p) {
             p.auth_entries = {{"https://gitee.com/o/r", "a", false}};
             p.auth_url = "https://gitee.com/o/r.git";
             p.auth_username = "b";
         },
         "同一身份不能重复配置等价的 HTTPS 认证地址"},
        {"entry with user info",
         [](IdentityProfile& p) { p.auth_entries = {{"https://a@gitee.com/o/r", "a", false}}; }, "HTTPS 远程地址不能包含用户信息"},
        {"pending deletes of one scope and trimmed login name",
         [](IdentityProfile& p) {
             p.pending_token_deletes = {{"https://gitee.com/o/r", "a", false}, {"https://GITEE.com/o/r.git", " a ", true}};
         },
         "待清理的 HTTPS 认证地址重复"},
        {"pending deletes of one scope with two login names",
         [](IdentityProfile& p) {
             p.pending_token_deletes = {{"https://gitee.com/o/r", "a", false}, {"https://gitee.com/o/r", "b", false}};
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdentityProfile p = valid_profile();
        c.change(p);
        EXPECT_EQ(message_of(validate_profile(p)), c.expected);
    }
}

TEST(ValidateProfile, EffectiveEntriesAppendTheLegacyPairOnlyWithoutEquivalent) {
    IdentityProfile p = valid_profile();
    p.auth_entries = {{"https://gitee.com/o/r", "a", false}};
    p.auth_url = "https://GITEE.com/o/r.git";
    p.auth_username = "a";
    EXPECT_EQ(p.effective_auth_entries(), p.auth_entries);
    p.auth_username = "b";
    auto entries = p.effective_auth_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1], (AuthEntry{"https://GITEE.com/o/r.git", "b", true}));
    p.auth_url.clear();
    EXPECT_EQ(p.effective_auth_entries(), p.auth_entries) << "a half pair is no entry";
}

TEST(ValidateToken, LengthAndControlCharacters) {
    EXPECT_TRUE(validate_token(std::string(2560, 't')).has_value());
    EXPECT_TRUE(validate_token(" spaced token ").has_value()) << "tokens are never trimmed";
    for (std::string bad : {std::string(2561, 't'), std::string(), std::string("token\n"), std::string("to\u009fken")}) {
        EXPECT_EQ(message_of(validate_token(bad)), "令牌不能为空、不能包含控制字符且不能超过 2560 字节");
    }
}

TEST(IdentityProfileCreate, IdsCarryClockAndCounterAndTextsAreTrimmed) {
    ID_COUNTER = 0;
    auto first = IdentityProfile::create("  工作 ", " 张三", "z@example.com ");
    auto second = IdentityProfile::create("个人", "张三", "z@example.com");
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(first->id.size(), 27u);
    EXPECT_EQ(first->id.substr(0, 3), "id-");
    EXPECT_EQ(first->id.substr(19), "00000000");
    EXPECT_EQ(second->id.substr(19), "00000001");
    EXPECT_EQ(first->id.find_first_not_of("0123456789abcdef", 3), std::string::npos);
    EXPECT_EQ(first->label, "工作");
    EXPECT_EQ(first->name, "张三");
    EXPECT_EQ(first->email, "z@example.com");
    EXPECT_TRUE(first->auth_entries.empty() && first->auth_url.empty());

    auto bad = IdentityProfile::create("工作", "", "z@example.com");
    EXPECT_EQ(message_of(bad), "姓名不能为空且不能包含控制字符");
}

TEST(LegacyProfileId, HashesUntrimmedTextsWithThePosition) {
    // FNV-1a 64 of "工作\n张三\nz@example.com\n0", computed independently.
    EXPECT_EQ(legacy_profile_id(0, {"工作", "张三", "z@example.com"}), "legacy-dd678bd0cb98c9d8");
    EXPECT_EQ(legacy_profile_id(0, {" 工作 ", "张三", "z@example.com"}), "legacy-4ea7442f74a7b064");
    EXPECT_NE(legacy_profile_id(0, {"a", "b", "c"}), legacy_profile_id(1, {"a", "b", "c"}));
    EXPECT_EQ(legacy_profile_id(1, {"a", "b", "c"}), "legacy-cf8685f077148522");
}

TEST(IdentityError, DisplayTexts) {
    EXPECT_EQ(IdentityError::io("/x/identities-v3.json", std::make_error_code(std::errc::permission_denied)).display(),
              "无法读写身份文件 /x/identities-v3.json: Permission denied");
    EXPECT_EQ(IdentityError::corrupt("/x/a.json", "坏了").display(), "身份文件 /x/a.json 已损坏：坏了（原文件未覆盖）");
    EXPECT_EQ(IdentityError::credential("m").display(), "凭据操作失败：m");
    EXPECT_EQ(IdentityError::unsupported("m").display(), "当前平台不支持：m");
}

}  // namespace
}  // namespace velto::native_identity

// Profiles, validation, ids and HTTPS auth addressing. The store file is in identity_store.cpp.
#include "identity/identity.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <tuple>

#include "util/format.h"
#include "util/unicode.h"

namespace velto::native_identity {

namespace fs = std::filesystem;

// Keeps ids apart when two profiles are created within the same clock reading. It starts at 0 in
// each process, so the time part of the id separates different runs.
std::atomic<std::uint32_t> ID_COUNTER{0};

// ---------------------------------------------------------------------------------------------
// Errors

IdentityError IdentityError::io(fs::path path, const std::error_code& error) {
    return io(std::move(path), error.message());
}
IdentityError IdentityError::io(fs::path path, std::string error) {
    return IdentityError{Kind::Io, std::move(path), std::move(error)};
}
IdentityError IdentityError::corrupt(fs::path path, std::string reason) {
    return IdentityError{Kind::Corrupt, std::move(path), std::move(reason)};
}
IdentityError IdentityError::invalid(std::string message) {
    return IdentityError{Kind::Invalid, {}, std::move(message)};
}
IdentityError IdentityError::credential(std::string message) {
    return IdentityError{Kind::Credential, {}, std::move(message)};
}
IdentityError IdentityError::unsupported(std::string message) {
    return IdentityError{Kind::Unsupported, {}, std::move(message)};
}

std::string IdentityError::display() const {
    switch (kind) {
        case Kind::Io: return format("无法读写身份文件 {}: {}", path.string(), detail);
        case Kind::Corrupt: return format("身份文件 {} 已损坏：{}（原文件未覆盖）", path.string(), detail);
        case Kind::Invalid: return format("身份配置无效：{}", detail);
        case Kind::Credential: return format("凭据操作失败：{}", detail);
        case Kind::Unsupported: return format("当前平台不支持：{}", detail);
    }
    return detail;
}

namespace {

std::unexpected<IdentityError> invalid(std::string message) {
    return std::unexpected(IdentityError::invalid(std::move(message)));
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return unicode::ascii_lower(a) == unicode::ascii_lower(b);
}

// Walks whole code points, not bytes, so that white space outside ASCII is found as well.
bool has_white_space_or_control(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = unicode::next_code_point(text, pos);
        if (unicode::is_white_space(cp) || unicode::is_control(cp)) return true;
    }
    return false;
}

// "+" then digits, as an unsigned 16-bit number from 1 to 65535.
std::optional<unsigned> parse_port(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Testing after each digit keeps the value at 65535 or less before the next
        // multiplication, so a long run of digits cannot overflow. Leading zeros are accepted:
        // "0443" gives 443.
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return value;
}

// Expects text that is already trimmed. Without "://" the result is empty, the same as when
// nothing follows the separator.
std::string_view after_scheme(std::string_view trimmed) {
    std::size_t at = trimmed.find("://");
    return at == std::string_view::npos ? std::string_view() : trimmed.substr(at + 3);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Validation

bool is_valid_profile_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
    }
    return true;
}

// Trimming serves just the test for emptiness; length and control characters are judged on the
// value as given. The limit counts bytes, so 512 leaves room for 170 Chinese characters of three
// bytes.
IdResult<void> validate_text(std::string_view label, std::string_view value) {
    if (unicode::trim(value).empty() || value.size() > 512 || unicode::has_control(value)) {
        return invalid(format("{}不能为空且不能包含控制字符", label));
    }
    return {};
}

// The token is judged as given, without trimming, so blanks at its ends count towards the limit.
IdResult<void> validate_token(std::string_view token) {
    if (token.empty() || token.size() > 2560 || unicode::has_control(token)) {
        return invalid("令牌不能为空、不能包含控制字符且不能超过 2560 字节");
    }
    return {};
}

// Stops at the first rule that fails and returns that error.
IdResult<void> validate_profile(const IdentityProfile& profile) {
    if (!is_valid_profile_id(profile.id)) return invalid("身份 ID 格式无效");
    if (auto ok = validate_text("身份名称", profile.label); !ok) return ok;
    if (auto ok = validate_text("姓名", profile.name); !ok) return ok;
    if (auto ok = validate_text("邮箱", profile.email); !ok) return ok;
    // One filled half of the legacy pair is enough to demand a valid pair. effective_auth_entries
    // leaves out a half-filled pair, so the loop below would not notice it.
    if (!profile.auth_url.empty() || !profile.auth_username.empty()) {
        auto key = CredentialKey::from_remote(profile.id, profile.auth_url, profile.auth_username);
        if (!key) return std::unexpected(key.error());
    }
    std::set<std::pair<std::string, std::string>> scopes;
    for (const AuthEntry& entry : profile.effective_auth_entries()) {
        auto key = CredentialKey::from_remote(profile.id, entry.url, entry.username);
        if (!key) return std::unexpected(key.error());
        if (!scopes.emplace(key->host, key->path).second) {
            return invalid("同一身份不能重复配置等价的 HTTPS 认证地址");
        }
    }
    // Here the login name does count, since each login has a token of its own to delete; the same
    // address may wait once for each of two logins.
    std::set<std::tuple<std::string, std::string, std::string>> pending;
    for (const AuthEntry& entry : profile.pending_token_deletes) {
        auto key = CredentialKey::from_remote(profile.id, entry.url, entry.username);
        if (!key) return std::unexpected(key.error());
        if (!pending.emplace(key->host, key->path, key->username).second) {
            return invalid("待清理的 HTTPS 认证地址重复");
        }
    }
    return {};
}

// The id depends on nothing but the record and its position, so reading the same old file again
// gives the same ids. The index keeps two identical records apart.
std::string legacy_profile_id(std::size_t index, const LegacyProfile& legacy) {
    std::string text = format("{}\n{}\n{}\n{}", legacy.label, legacy.name, legacy.email, index);
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // Bytes are taken as unsigned: where char is signed, a byte from 0x80 up would be
    // sign-extended and change the upper bits of the hash too.
    for (unsigned char byte : text) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    // Sixteen hex digits and the closing null character.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return format("legacy-{}", hex);
}

// ---------------------------------------------------------------------------------------------
// Profiles

IdResult<IdentityProfile> IdentityProfile::create(std::string_view label, std::string_view name,
                                                  std::string_view email) {
    std::uint32_t counter = ID_COUNTER.fetch_add(1, std::memory_order_seq_cst);
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    std::uint64_t nanos = 0;
    // A clock set before the epoch leaves the time part at 0 instead of wrapping a negative number
    // into a huge one.
    if (since_epoch.count() > 0) {
        nanos = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    }
    // The text takes 3 + 16 + 8 characters and a null character, 28 of the 32 bytes, and uses just
    // characters that is_valid_profile_id accepts.
    char id[32];
    std::snprintf(id, sizeof id, "id-%016llx%08x", static_cast<unsigned long long>(nanos),
                  static_cast<unsigned>(counter));

    IdentityProfile profile;
    profile.id = id;
    profile.label = std::string(unicode::trim(label));
    profile.name = std::string(unicode::trim(name));
    profile.email = std::string(unicode::trim(email));
    // Validation runs on the trimmed texts, so blanks around them do not count towards the length
    // limit.
    if (auto ok = validate_profile(profile); !ok) return std::unexpected(ok.error());
    return profile;
}

bool entries_equivalent(const AuthEntry& a, const AuthEntry& b) {
    if (a.username != b.username) return false;
    auto forward = auth_scope_matches(a.url, b.url);
    if (!forward || !*forward) return false;
    auto backward = auth_scope_matches(b.url, a.url);
    return backward && *backward;
}

std::vector<AuthEntry> IdentityProfile::effective_auth_entries() const {
    std::vector<AuthEntry> entries = auth_entries;
    if (auth_url.empty() || auth_username.empty()) return entries;
    AuthEntry legacy{auth_url, auth_username, true};
    for (const AuthEntry& entry : entries) {
        // The listed entry wins over the equivalent legacy pair and keeps its own legacy_vault_key
        // flag.
        if (entries_equivalent(entry, legacy)) return entries;
    }
    entries.push_back(std::move(legacy));
    return entries;
}

// An empty optional means that no entry covers the address; an error means that the address or an
// entry met on the way could not be read.
IdResult<std::optional<AuthEntry>> IdentityProfile::matching_auth_entry(
    std::string_view remote_url) const {
    auto remote_host = parse_https_remote(remote_url);
    if (!remote_host) return std::unexpected(remote_host.error());
    std::optional<AuthEntry> best;
    std::size_t best_length = 0;
    for (const AuthEntry& entry : effective_auth_entries()) {
        auto host = parse_https_remote(entry.url);
        if (!host) return std::unexpected(host.error());
        if (*host != *remote_host) continue;
        auto covers = auth_path_matches(entry.url, remote_url);
        if (!covers) return std::unexpected(covers.error());
        if (!*covers) continue;
        auto path = canonical_auth_path(entry.url);
        if (!path) return std::unexpected(path.error());
        if (!best || path->size() > best_length) {
            // A copy is needed, because the list being walked is a temporary that ends with the
            // loop.
            best = entry;
            best_length = path->size();
        }
    }
    return best;
}

// ---------------------------------------------------------------------------------------------
// HTTPS addressing

IdResult<std::string> normalize_host(std::string_view text) {
    std::string_view trimmed = unicode::trim(text);
    // Also guarantees that the text is not empty, which the call of front() below relies on.
    if (auto ok = validate_text("主机", trimmed); !ok) return std::unexpected(ok.error());
    if (trimmed.find_first_of("/?#@\\") != std::string_view::npos) return invalid("主机格式无效");

    std::string_view host;
    std::optional<std::string_view> port;
    if (trimmed.front() == '[') {
        std::size_t close = trimmed.find(']');
        if (close == std::string_view::npos) return invalid("IPv6 主机格式无效");
        // inet_pton needs a null-terminated string, which a view into the middle of the text does
        // not give.
        std::string address(trimmed.substr(1, close - 1));
        in6_addr parsed{};
        if (::inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return invalid("IPv6 主机格式无效");
        // Just ":port" may follow the bracket. In "[::1]:8443" the bracket closes at index 4, so
        // the port is read from index 6 and the host keeps its brackets.
        if (close + 1 < trimmed.size()) {
            if (trimmed[close + 1] != ':') return invalid("主机端口格式无效");
            port = trimmed.substr(close + 2);
        }
        host = trimmed.substr(0, close + 1);
    } else if (std::size_t colon = trimmed.rfind(':'); colon != std::string_view::npos) {
        host = trimmed.substr(0, colon);
        // The split is at the last colon, so a second one left in the host means a bare IPv6
        // address: "::1" leaves ":" here and is refused instead of being read as port 1.
        if (host.find(':') != std::string_view::npos) return invalid("IPv6 主机必须使用方括号");
        port = trimmed.substr(colon + 1);
    } else {
        host = trimmed;
    }

    std::optional<unsigned> port_value;
    // A colon with nothing after it sets an empty port, which parse_port refuses; it does not fall
    // back to 443.
    if (port) {
        port_value = parse_port(*port);
        if (!port_value) return invalid("主机端口格式无效");
    }
    // Checked after the port is cut off, so ":8443" is caught here as an empty host.
    if (host.empty() || has_white_space_or_control(host)) return invalid("主机格式无效");
    if (host.front() != '[') {
        for (char c : host) {
            if (!is_ascii_alnum(c) && c != '.' && c != '-') {
                return invalid("主机应为域名、IP 或 ASCII/Punycode 域名");
            }
        }
    }
    std::string result = unicode::ascii_lower(host);
    // Port 443 is dropped because it is the HTTPS default: "Example.com:443" and "example.com"
    // both give "example.com", while "example.com:8443" keeps its port. Hosts can then be compared
    // as plain strings.
    if (port_value && *port_value != 443) result += format(":{}", *port_value);
    return result;
}

IdResult<std::string> parse_https_remote(std::string_view url) {
    std::string_view trimmed = unicode::trim(url);
    if (unicode::has_control(trimmed) || trimmed.find('\\') != std::string_view::npos) {
        return invalid("远程地址不能包含控制字符或反斜杠");
    }
    std::size_t sep = trimmed.find("://");
    if (sep == std::string_view::npos) return invalid("远程地址必须是 HTTPS URL");
    std::string_view scheme = trimmed.substr(0, sep);
    if (scheme.size() != 5 || !ascii_iequals(scheme, "https")) return invalid("令牌只允许绑定 HTTPS 远程地址");
    std::string_view rest = trimmed.substr(sep + 3);
    // The authority ends at the first "/", "?" or "#", or with the text. The "@" test below
    // therefore looks at this part alone and leaves an "@" in the path untouched.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) {
        return invalid("HTTPS 远程地址不能包含用户信息");
    }
    return normalize_host(authority);
}

IdResult<std::string> canonical_auth_path(std::string_view url) {
    // The host is thrown away; the call makes sure that the address is a valid HTTPS one, so
    // after_scheme finds its separator.
    if (auto host = parse_https_remote(url); !host) return std::unexpected(host.error());
    std::string_view rest = after_scheme(unicode::trim(url));
    if (rest.find_first_of("?#") != std::string_view::npos) {
        return invalid("HTTPS 认证地址不能包含查询参数或片段");
    }
    std::size_t slash = rest.find('/');
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // Measured before the trailing slashes and ".git" are cut, so these count towards the 2048
    // bytes.
    if (path.size() > 2048) return invalid("HTTPS 认证地址过长");
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Must follow the removal of slashes, or "app.git/" would keep its suffix. One suffix is cut:
    // "/app.git.git" becomes "/app.git".
    if (path.size() > 3 && path.ends_with(".git")) path.remove_suffix(4);
    return std::string(path);
}

// Compares paths without looking at the hosts; callers compare those first.
IdResult<bool> auth_path_matches(std::string_view entry_url, std::string_view remote_url) {
    auto entry_path = canonical_auth_path(entry_url);
    if (!entry_path) return std::unexpected(entry_path.error());
    auto remote_path = canonical_auth_path(remote_url);
    if (!remote_path) return std::unexpected(remote_path.error());
    // Coverage is the whole site or an exact match, not a prefix: an entry for "/team" does not
    // cover "/team/app".
    return entry_path->empty() || *entry_path == *remote_path;
}

IdResult<bool> auth_scope_matches(std::string_view entry_url, std::string_view remote_url) {
    auto entry_host = parse_https_remote(entry_url);
    if (!entry_host) return std::unexpected(entry_host.error());
    auto remote_host = parse_https_remote(remote_url);
    if (!remote_host) return std::unexpected(remote_host.error());
    if (*entry_host != *remote_host) return false;
    return auth_path_matches(entry_url, remote_url);
}

IdResult<CredentialKey> CredentialKey::from_remote(std::string_view profile_id, std::string_view url,
                                                   std::string_view username) {
    auto parsed = parse_https_remote(url);
    if (!parsed) return std::unexpected(parsed.error());
    if (!is_valid_profile_id(profile_id)) return invalid("身份 ID 格式无效");
    // normalize_host leaves its own output unchanged, so this second pass yields the same host.
    auto host = normalize_host(*parsed);
    if (!host) return std::unexpected(host.error());
    if (auto ok = validate_text("用户名", username); !ok) return std::unexpected(ok.error());
    auto path = canonical_auth_path(url);
    if (!path) return std::unexpected(path.error());
    return CredentialKey{std::string(profile_id), std::move(*host),
                         std::string(unicode::trim(username)), std::move(*path)};
}

}  // namespace velto::native_identity

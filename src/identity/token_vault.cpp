/*
 * Keeps access tokens in the system keyring under account names derived from profile id, host,
 * username and repository path. Each IdentityStore operation here first confirms that the profile
 * is in the store, then derives the key, and only then touches the keyring. Reads go through
 * read_token_for_entry, which may fall back to an older name without the path, while saves write
 * only the newer name. An absent token is an ordinary answer; errors are kept for failed lookups,
 * bad input and keyring trouble.
 */
#include "identity/token_vault.h"

#include "platform/keyring.h"
#include "util/format.h"
#include "util/unicode.h"

namespace velto::native_identity {

namespace {

namespace kr = native_keyring;

// Two lowercase digits per byte, so a slash in the text cannot pass for a separator of the account
// name: "a/b" becomes "612f62". The bytes are taken as unsigned because a negative char would
// index outside kDigits.
std::string hex(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 2);
    for (unsigned char c : text) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0xF]);
    }
    return out;
}

// The keyring's numeric status stays in the message as it always has, followed by the reason in
// words and what the user can do about it.
std::unexpected<IdentityError> keyring_failure(const kr::KeyringError& e) {
    return std::unexpected(IdentityError::credential(format("系统钥匙串错误 {}：{}", e.status, kr::describe(e))));
}

// The pointer refers into store.profiles and holds only while that vector is unchanged.
IdResult<const IdentityProfile*> find_profile(const IdentityStore& store, std::string_view id) {
    for (const IdentityProfile& p : store.profiles) {
        if (p.id == id) return &p;
    }
    return std::unexpected(IdentityError::invalid("身份不存在"));
}

IdResult<void> remove_item(const std::string& account) {
    auto removed = kr::keyring().remove(kTokenService, account);
    if (!removed) return keyring_failure(removed.error());
    return {};
}

// Whether another legacy-flagged entry of this login on this host, for another repository path,
// still reads the shared legacy item.
bool legacy_item_still_needed(const IdentityProfile& profile, const AuthEntry& entry, const CredentialKey& key) {
    for (const AuthEntry& other : profile.effective_auth_entries()) {
        if (!other.legacy_vault_key || other.username != entry.username) continue;
        auto host = parse_https_remote(other.url);
        if (!host || *host != key.host) continue;
        auto path = canonical_auth_path(other.url);
        // An entry with the key's own path does not count, so the entry being deleted never keeps
        // the item alive. A path that cannot be worked out does count: in doubt the shared item
        // stays.
        if (!path || *path != key.path) return true;
    }
    return false;
}

}  // namespace

// Profile p1, host "ab", username "me" and path "x/y" give "velto/git-v2/p1/6162/6d65/782f79".
// Stored tokens are found by this exact text, so changing the format would orphan them.
std::string CredentialKey::target_name() const {
    return format("velto/git-v2/{}/{}/{}/{}", profile_id, hex(host), hex(username), hex(path));
}

// Has no path, so all repositories of one login on one host share this item within a profile.
std::string CredentialKey::legacy_target_name() const {
    return format("velto/git/{}/{}/{}", profile_id, hex(host), hex(username));
}

IdResult<std::optional<std::string>> platform_read_target(const std::string& account) {
    auto found = kr::keyring().find(kTokenService, account);
    if (!found) return keyring_failure(found.error());
    if (!*found) return std::optional<std::string>{};
    if (!unicode::is_valid_utf8(**found)) {
        return std::unexpected(IdentityError::credential("钥匙串中的令牌不是有效 UTF-8"));
    }
    return std::move(*found);
}

IdResult<std::optional<std::string>> read_token_for_entry(const CredentialKey& key, bool allow_legacy) {
    auto current = platform_read_target(key.target_name());
    // An error returns here as well, so a keyring failure is never masked by the older item.
    if (!current || *current || !allow_legacy) return current;
    return platform_read_target(key.legacy_target_name());
}

IdResult<void> IdentityStore::save_token(std::string_view profile_id, std::string_view url,
                                         std::string_view username, std::string_view token) const {
    if (auto p = find_profile(*this, profile_id); !p) return std::unexpected(p.error());
    auto key = CredentialKey::from_remote(profile_id, url, username);
    if (!key) return std::unexpected(key.error());
    // Checked before the keyring is touched, so a rejected token leaves the stored one as it was.
    if (auto ok = validate_token(token); !ok) return ok;
    auto added = kr::keyring().add_or_replace(kTokenService, key->target_name(), std::string(token));
    if (!added) return keyring_failure(added.error());
    return {};
}

IdResult<bool> IdentityStore::has_token(std::string_view profile_id, std::string_view url,
                                        std::string_view username) const {
    auto profile = find_profile(*this, profile_id);
    if (!profile) return std::unexpected(profile.error());
    auto key = CredentialKey::from_remote(profile_id, url, username);
    if (!key) return std::unexpected(key.error());
    bool allow_legacy = false;
    for (const AuthEntry& e : (*profile)->effective_auth_entries()) {
        if (e.username != username) continue;
        auto forward = auth_scope_matches(e.url, url);
        auto backward = auth_scope_matches(url, e.url);
        // The two addresses must match in both directions, so an entry that merely covers the
        // address does not lend its legacy flag. A failed comparison counts as no match, and
        // without a match only the newer item is looked up.
        if (forward && *forward && backward && *backward) {
            allow_legacy = e.legacy_vault_key;
            break;
        }
    }
    auto token = read_token_for_entry(*key, allow_legacy);
    if (!token) return std::unexpected(token.error());
    return token->has_value();
}

IdResult<void> IdentityStore::delete_token_entry(std::string_view profile_id, const AuthEntry& entry) const {
    auto profile = find_profile(*this, profile_id);
    if (!profile) return std::unexpected(profile.error());
    auto key = CredentialKey::from_remote(profile_id, entry.url, entry.username);
    if (!key) return std::unexpected(key.error());
    // The entry's own item goes first; if that fails, the shared one is left untouched.
    if (auto ok = remove_item(key->target_name()); !ok) return ok;
    if (entry.legacy_vault_key && !legacy_item_still_needed(**profile, entry, *key)) {
        return remove_item(key->legacy_target_name());
    }
    return {};
}

IdResult<std::optional<std::pair<std::string, std::string>>> IdentityStore::token_for_remote(
    const IdentityProfile& profile, std::string_view remote_url) const {
    using Answer = std::optional<std::pair<std::string, std::string>>;
    if (auto p = find_profile(*this, profile.id); !p) return std::unexpected(p.error());
    // No entries at all means no token to offer, which is not an error; having entries of which
    // none matches is refused below.
    if (profile.effective_auth_entries().empty()) return Answer{};
    auto entry = profile.matching_auth_entry(remote_url);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) {
        return std::unexpected(IdentityError::invalid(std::string(kAuthAddressMismatchRefusal)));
    }
    // Built from the entry's address, as in delete_token_entry, not from remote_url: a matching
    // remote with a different path would yield another account name.
    auto key = CredentialKey::from_remote(profile.id, (*entry)->url, (*entry)->username);
    if (!key) return std::unexpected(key.error());
    auto token = read_token_for_entry(*key, (*entry)->legacy_vault_key);
    if (!token) return std::unexpected(token.error());
    if (!*token) return Answer{};
    return Answer{std::pair{(*entry)->username, std::move(**token)}};
}

}  // namespace velto::native_identity

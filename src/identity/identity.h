#pragma once
// Commit identities: the profile record with its HTTPS auth entries, every validation rule a
// profile, a text or a token must pass, the address rules that decide which entry covers which
// remote, the key a token is stored under, and the store that keeps the profiles in
// "identities-v3.json".
//
// Every fallible operation returns `IdResult<T>`: the value or an `IdentityError`, whose
// `display()` text is what callers show the user (alone or after a prefix of their own).
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace velto::native_identity {

// ---------------------------------------------------------------------------------------------
// Errors

struct IdentityError {
    enum class Kind { Io, Corrupt, Invalid, Credential, Unsupported };

    Kind kind = Kind::Invalid;
    // Io and Corrupt: the file concerned.
    std::filesystem::path path;
    // Io: the operating system's message; Corrupt: the reason; the others: the message.
    std::string detail;

    static IdentityError io(std::filesystem::path path, const std::error_code& error);
    static IdentityError io(std::filesystem::path path, std::string error);
    static IdentityError corrupt(std::filesystem::path path, std::string reason);
    static IdentityError invalid(std::string message);
    static IdentityError credential(std::string message);
    static IdentityError unsupported(std::string message);

    std::string display() const;
    bool operator==(const IdentityError&) const = default;
};

template <class T>
using IdResult = std::expected<T, IdentityError>;

// ---------------------------------------------------------------------------------------------
// Profiles

struct AuthEntry {
    // HTTPS address as typed: one repository, or a whole site when nothing follows the host.
    std::string url;
    std::string username;
    // The token may still sit under the older keychain account name.
    bool legacy_vault_key = false;

    bool operator==(const AuthEntry&) const = default;
};

struct IdentityProfile {
    std::string id;
    std::string label;
    std::string name;
    std::string email;
    // Single auth pair carried over from older files; "" when not in use.
    std::string auth_url;
    std::string auth_username;
    std::vector<AuthEntry> auth_entries;
    // Entries removed from the profile whose keychain tokens still have to be deleted.
    std::vector<AuthEntry> pending_token_deletes;

    // A validated new profile with a fresh "id-…" id and trimmed texts, no entries.
    // (Called `create` because `new` is a keyword.)
    static IdResult<IdentityProfile> create(std::string_view label, std::string_view name,
                                            std::string_view email);

    // `auth_entries` plus the legacy pair (flagged `legacy_vault_key`) unless an equivalent
    // entry already exists.
    std::vector<AuthEntry> effective_auth_entries() const;

    // The effective entry that serves `remote_url`: same host, a covering path, the longest
    // path wins and the first on a tie. An entry whose address cannot be read ends the search.
    IdResult<std::optional<AuthEntry>> matching_auth_entry(std::string_view remote_url) const;

    bool operator==(const IdentityProfile&) const = default;
};

// A record of the version-1 file "identities.json".
struct LegacyProfile {
    std::string label;
    std::string name;
    std::string email;
};

// Raised once for every profile made by `IdentityProfile::create`.
extern std::atomic<std::uint32_t> ID_COUNTER;

IdResult<void> validate_profile(const IdentityProfile& profile);
// `label` is the field's Chinese name, used only in the message.
IdResult<void> validate_text(std::string_view label, std::string_view value);
IdResult<void> validate_token(std::string_view token);
// "legacy-" and the FNV-1a hash of the record's untrimmed texts and its position.
std::string legacy_profile_id(std::size_t index, const LegacyProfile& legacy);
// 1 to 128 bytes of ASCII letters, digits, "_" and "-".
bool is_valid_profile_id(std::string_view id);
// Both entries have byte-equal login names and cover each other's scope.
bool entries_equivalent(const AuthEntry& a, const AuthEntry& b);

// ---------------------------------------------------------------------------------------------
// HTTPS addressing

// The normalized host (lower case, IPv6 in brackets, ":port" unless 443) of an HTTPS address.
IdResult<std::string> parse_https_remote(std::string_view url);
IdResult<std::string> normalize_host(std::string_view host);
// The repository path beginning with "/", or "" for a whole site.
IdResult<std::string> canonical_auth_path(std::string_view url);
IdResult<bool> auth_path_matches(std::string_view entry_url, std::string_view remote_url);
IdResult<bool> auth_scope_matches(std::string_view entry_url, std::string_view remote_url);

// The identity of one stored token.
struct CredentialKey {
    std::string profile_id;
    std::string host;      // normalized host
    std::string username;  // trimmed login name
    std::string path;      // canonical path, "" for a whole site

    static IdResult<CredentialKey> from_remote(std::string_view profile_id, std::string_view url,
                                               std::string_view username);

    // Keychain account names; defined with the token vault.
    std::string target_name() const;
    std::string legacy_target_name() const;

    bool operator==(const CredentialKey&) const = default;
};

// ---------------------------------------------------------------------------------------------
// The identity store

// "identities-v3.json" in the configuration folder ("$APPDATA/velto" or "$HOME/.config/velto").
std::optional<std::filesystem::path> default_store_path();

struct IdentityStore {
    // Empty for the read-only stand-by store when no configuration folder exists.
    std::filesystem::path path;
    std::vector<IdentityProfile> profiles;
    std::optional<std::string> active_id;
    // False for the stand-by store built after a failed load: every save is refused.
    bool writable = true;

    // Loads "identities-v3.json", migrating "identities-v2.json" or "identities.json" on first use.
    static IdResult<IdentityStore> load_default();
    static IdResult<IdentityStore> load_file(const std::filesystem::path& path,
                                             std::uint32_t expected_version);

    IdResult<void> save() const;
    const IdentityProfile* active_profile() const;
    IdResult<void> upsert(const IdentityProfile& profile);
    IdResult<IdentityProfile> remove(std::string_view id);
    IdResult<void> set_active(std::string_view id);

    // Keychain token operations; defined with the token vault.
    IdResult<void> save_token(std::string_view profile_id, std::string_view url,
                              std::string_view username, std::string_view token) const;
    IdResult<bool> has_token(std::string_view profile_id, std::string_view url,
                             std::string_view username) const;
    IdResult<void> delete_token_entry(std::string_view profile_id, const AuthEntry& entry) const;
    // None, or the (login name, token) pair to authenticate against `remote_url`.
    IdResult<std::optional<std::pair<std::string, std::string>>> token_for_remote(
        const IdentityProfile& profile, std::string_view remote_url) const;
};

// The exact text the store writes (version 3, two-space indentation, no final line break).
std::string serialize_store(const IdentityStore& store);

}  // namespace velto::native_identity

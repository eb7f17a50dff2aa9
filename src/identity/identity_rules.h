#pragma once
// The identity editor's small rules: how the form's address and login become a draft entry, which
// entries name the same scope, which entry serves a remote best, and which keychain tokens an
// identity owns or still has to give up. The editor and the saving on VeltoApp build on these.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/identity.h"
#include "util/result.h"

namespace velto::native_settings {

// The https root of the Gitee hosting service: the host the texts of the page are written for,
// and the site-wide scope its login-bound tokens can cover.
inline constexpr std::string_view GITEE_SITE_URL = "https://gitee.com";

// `first` covers `second`: same host, and `first` names the whole site or the same repository.
// An address that cannot be read covers nothing.
bool covers(std::string_view first, std::string_view second);
// Each of the two addresses covers the other.
bool same_scope(std::string_view a, std::string_view b);
// Equal login names (bytes) and the same scope.
bool same_auth_key(const native_identity::AuthEntry& a, const native_identity::AuthEntry& b);
// Some entry of `list` is equivalent to `entry`.
bool has_equivalent(const std::vector<native_identity::AuthEntry>& list, const native_identity::AuthEntry& entry);
// Nothing but "/" characters follows the host.
bool site_auth_scope(std::string_view address);

// Moves the form's address and login into the draft list: the index of the entry that now holds
// them, none when the form is empty, or a finished message why the form cannot be kept.
Result<std::optional<std::size_t>> stage_auth_entry(std::vector<native_identity::AuthEntry>& draft,
                                                    std::optional<std::size_t> selected, std::string_view address,
                                                    std::string_view login, bool token_typed);

// The first entry naming the same scope as `address`.
std::optional<std::size_t> exact_auth_editor_index(const std::vector<native_identity::AuthEntry>& entries,
                                                   std::string_view address);
// The covering entry with the longest path (as written); the later one on a tie.
std::optional<std::size_t> matching_auth_editor_index(const std::vector<native_identity::AuthEntry>& entries,
                                                      std::string_view address);

// Remembers the tokens of entries the user removed from `stored` in `edited.pending_token_deletes`,
// forgets those the user added again, and carries their legacy flag over.
void carry_pending_token_deletes(const std::optional<native_identity::IdentityProfile>& stored,
                                 native_identity::IdentityProfile& edited);
// Deletes the tokens awaiting deletion; the first failure's display text.
Result<void> delete_pending_entries(const native_identity::IdentityProfile& profile,
                                    const native_identity::IdentityStore& store);
// Every entry whose keychain token the identity owns: the pending deletions, then the effective
// entries not already listed.
std::vector<native_identity::AuthEntry> identity_vault_entries(const native_identity::IdentityProfile& profile);

}  // namespace velto::native_settings

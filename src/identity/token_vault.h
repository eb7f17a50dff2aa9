#pragma once
// Access tokens in the system keyring: one generic-password item per auth entry, under a fixed
// service name and an account name derived from the entry's `CredentialKey`. The `IdentityStore`
// token operations (declared with the store) and these two readers are defined here.
#include <optional>
#include <string>
#include <string_view>

#include "identity/identity.h"

namespace velto::native_identity {

inline constexpr const char* kTokenService = "com.korvex.velto.git-token";

// The refusal of a token lookup when none of the identity's HTTPS entries matches the remote; the
// diagnosis of a failed fetch recognises it by the words it holds.
inline constexpr std::string_view kAuthAddressMismatch = "HTTPS 认证地址与仓库远程地址不匹配";
inline constexpr std::string_view kAuthAddressMismatchRefusal =
    "当前身份的 HTTPS 认证地址与仓库远程地址不匹配；请在“配置”中检查地址，或切换身份";
static_assert(kAuthAddressMismatchRefusal.find(kAuthAddressMismatch) != std::string_view::npos);

// The token stored under `account`, or none when there is no such item.
IdResult<std::optional<std::string>> platform_read_target(const std::string& account);

// The version-2 item first; the legacy item only when nothing was found and `allow_legacy`.
IdResult<std::optional<std::string>> read_token_for_entry(const CredentialKey& key, bool allow_legacy);

}  // namespace velto::native_identity

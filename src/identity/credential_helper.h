#pragma once
// The executable as a git credential helper for one identity:
//   velto credential-helper --identity ID get
// reads one credential request on standard input and answers with the login name and token of
// the identity's auth entry that covers the requested address. Nothing registers it with git.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/identity.h"

namespace velto::native_identity {

// The part of a request that matters.
struct CredentialRequest {
    std::optional<std::string> protocol;  // trimmed, ASCII letters lower-cased
    std::optional<std::string> host;      // trimmed
    std::optional<std::string> path;
    std::optional<std::string> username;

    bool operator==(const CredentialRequest&) const = default;
};

// Reads up to the first empty line; unknown keys and lines without "=" are skipped.
CredentialRequest parse_credential_request(std::string_view text);

// The answer "username=…\npassword=…\n\n", none when there is nothing to answer, or an error.
// (A member of the store in the design; a free function here so the store's header stays put.)
IdResult<std::optional<std::string>> credential_helper(const IdentityStore& store, std::string_view identity_id,
                                                       std::string_view request);

// The whole credential-helper mode: `args` are the arguments after the program path. Returns the
// exit code. Nothing is ever written to standard error.
int run_credential_helper(const std::vector<std::string>& args);

// Largest request read from standard input.
inline constexpr std::size_t kMaxCredentialRequest = 16384;

}  // namespace velto::native_identity

#pragma once
// Proof that an identity's stored token opens a repository's remote: "ls-remote" against the
// remote's HTTPS address with the token as a Basic authorization header, 20 s at most, and any
// failure turned into a redacted explanation.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "identity/identity.h"
#include "util/result.h"

namespace velto::native_identity_probe {

inline constexpr std::chrono::seconds kProbeTimeout{20};

// The HTTPS address git uses for the repository's fetch remote (after git's URL rewriting).
Result<std::string> identity_remote_url(const std::string& repo_path);

// Checks the identity and its token, then probes; the probed address on success.
Result<std::string> probe_identity_remote_url(const std::string& repo_path,
                                              const native_identity::IdentityProfile& identity,
                                              const native_identity::IdentityStore& store);

Result<void> ls_remote_with_token(const std::filesystem::path& root, std::string_view url, std::string_view login,
                                  std::string_view token);

// `basic` is the Base64 form of login, ":" and token; both it and the token are hidden first.
std::string probe_failure(std::string_view text, std::string_view token, std::string_view basic);

namespace probe_testing {
// Tests only: runs on the binding probe's thread once the probe passed, before the remote is read
// again (none: nothing). Lets a test change the repository while the probe runs.
void set_after_binding_probe(std::function<void()> hook);
}  // namespace probe_testing
// The binding probe's thread calls this between the probe and the second read of the remote.
void after_binding_probe();

}  // namespace velto::native_identity_probe

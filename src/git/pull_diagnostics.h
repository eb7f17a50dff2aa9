#pragma once
// A failed pull explained in Chinese: a short title, the likely cause, concrete advice and git's
// own text with every remote address and credential removed. Pure: no files, no processes.
#include <string>
#include <string_view>

#include "identity/identity.h"

namespace velto::native_pull_diagnostics {

struct Diagnosis {
    std::string title;
    // "原因：…\n建议：…\n\nGit 错误（已隐藏凭据）：\n…"; for credentials the server refused, the fetch
    // diagnosis's advice (which names the cause itself) in place of the first two lines.
    std::string message;
};

// `rebase_in_progress` is the caller's own look at the repository (`rebase_in_progress`);
// `identity` (none: no identity active) chooses the advice of a refusal by the server.
Diagnosis diagnose(std::string_view error, bool rebase_in_progress,
                   const native_identity::IdentityProfile* identity = nullptr);

// Every address becomes "[远程地址已隐藏]"; a line is cut at its earliest credential keyword.
std::string redact_git_error(std::string_view text);

}  // namespace velto::native_pull_diagnostics

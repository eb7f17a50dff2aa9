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

// How a rebasing pull's rebase that stopped between commits was left.
enum class RebaseStop {
    Conflict,          // git left unmerged entries for the user: the repository stays mid-rebase
    Stuck,             // mid-rebase still, since it could not be told or taken back
    TakenBack,         // `rebase --abort`: HEAD, index and work tree are as before the pull
    TakenBackChanged,  // taken back, but the repository no longer looks as it did before the pull
};

// The pull's diagnosis of such a stop; `error` is git's reason.
Diagnosis diagnose_stopped_rebase(std::string_view error, RebaseStop how);

// Every address becomes "[远程地址已隐藏]"; a line is cut at its earliest credential keyword.
std::string redact_git_error(std::string_view text);

}  // namespace velto::native_pull_diagnostics

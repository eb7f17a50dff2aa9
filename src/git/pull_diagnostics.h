#pragma once
// A failed pull explained in Chinese: a short title, the likely cause, concrete advice and git's
// own text with every remote address and credential removed. Pure: no files, no processes.
#include <string>
#include <string_view>
#include <vector>

#include "git/operation_state.h"
#include "identity/identity.h"

namespace velto::native_pull_diagnostics {

struct Diagnosis {
    std::string title;
    // "原因：…\n建议：…\n\nGit 错误（已隐藏凭据）：\n…"; for credentials the server refused, the fetch
    // diagnosis's advice (which names the cause itself) in place of the first two lines.
    std::string message;
};

// `under_way` is the caller's own look at the repository (`operation_state`): a message that
// names an operation names the one git holds, with git's own ways out of it. `identity` (none: no
// identity active) chooses the advice of a refusal by the server.
Diagnosis diagnose(std::string_view error, const OperationState& under_way,
                   const native_identity::IdentityProfile* identity = nullptr);
// The same for a caller that knows only whether a rebase is under way.
Diagnosis diagnose(std::string_view error, bool rebase_in_progress,
                   const native_identity::IdentityProfile* identity = nullptr);

// How a rebasing pull's rebase that stopped between commits was left.
enum class RebaseStop {
    Conflict,          // git left unmerged entries for the user: the repository stays mid-rebase
    Stuck,             // mid-rebase still, since it could not be told or taken back
    TakenBack,         // `rebase --abort`: HEAD, index and work tree are as before the pull
    TakenBackChanged,  // taken back, but the repository no longer looks as it did before the pull
    Kept,              // left as git left it: taking it back would discard what `StopChanges` names
    TakenBackStashKept,  // taken back, but the pull's autostash stayed where `StopChanges::stash` says
    NotBegun,            // refused before it began; the autostash git made is back in the work tree
    NotBegunStashKept,   // refused before it began; the autostash stayed where `StopChanges::stash` says
};

// What a stopped rebase holds that its abort would discard, as the user reads it (paths decoded).
struct StopChanges {
    std::vector<std::string> unstaged;
    std::vector<std::string> staged;
    std::vector<std::string> untracked;  // untracked files where the abort writes (git refuses for them)
    std::vector<std::string> ignored;    // ignored files where the abort writes (git writes over them)
    bool autostash = false;              // git keeps the pull's autostash in the rebase's state
    bool pick_staged = false;            // the index holds the stopped commit's changes (not named above)
    std::string unchecked;               // why git's state could not be read through, if it could not
    std::string stash;                   // "stash@{<n>}" (or the stash commit, when not listed)
};

// The pull's diagnosis of such a stop; `error` is git's reason. `changes` counts for Kept and the
// two that keep a stash only.
Diagnosis diagnose_stopped_rebase(std::string_view error, RebaseStop how, const StopChanges& changes = {});

// A pull git called done (it exited with 0) that left work for the user: unmerged files, or the
// local changes it stashed before the pull kept in the stash list instead of put back.
struct UnfinishedPull {
    std::vector<std::string> unmerged;  // paths decoded
    std::string stash;                  // "stash@{0}" when the autostash was kept there
};
Diagnosis diagnose_unfinished_pull(const UnfinishedPull& left);

// Every address becomes "[远程地址已隐藏]"; a line is cut at its earliest credential keyword.
std::string redact_git_error(std::string_view text);

}  // namespace velto::native_pull_diagnostics

#pragma once
// Whether a merge, rebase, patch series, cherry-pick, revert or bisect is under way in a work tree,
// judged as git's own status judges it: from the state git goes on from when the operation is
// continued (MERGE_HEAD, the rebase folders, the pick and revert refs, the sequencer's list, the
// bisect log), never from a file git leaves behind once an operation has ended. A rebase that was
// continued to its end leaves REBASE_HEAD; a finished sequence or bisect may leave parts of their
// folders; none of these is an operation. Every check of the program that refuses to act during
// one asks here, so that all of them agree with git and with each other.
#include <filesystem>
#include <span>
#include <string_view>

#include "util/result.h"

namespace velto {

// Each flag as git's status sets it; more than one can hold (a bisect beside a merge, a merge
// stopped inside a rebase).
struct OperationState {
    bool merge = false;        // MERGE_HEAD exists
    bool am = false;           // "rebase-apply" holds an "applying" mark: a patch series of `git am`
    bool rebase = false;       // "rebase-merge", or "rebase-apply" without that mark
    bool cherry_pick = false;  // CHERRY_PICK_HEAD names a commit (outside a merge or rebase), or the sequencer's next command is a pick
    bool revert = false;       // REVERT_HEAD names a commit, or the sequencer's next command is a revert
    bool bisect = false;       // BISECT_LOG exists

    bool any() const { return merge || am || rebase || cherry_pick || revert || bisect; }
    bool operator==(const OperationState&) const = default;
};

// The operations under way in the work tree `root` (its own, for a linked work tree). `options` go
// in front of every git run (the roll-back's hardening); the places git keeps its state come from
// git's own answers. A message when git cannot be asked or a place cannot be looked at: the caller
// refuses then, as it would during an operation.
Result<OperationState> operation_state(const std::filesystem::path& root,
                                       std::span<const std::string_view> options = {});

// What a message calls the operation `s` holds, the one whose ways out count: a patch series of
// `git am`, a rebase (a merge stopped inside one is the rebase's), a merge, a cherry-pick, a revert,
// a bisect, the first that holds in this order; empty when none does.
std::string_view operation_name(const OperationState& s);

}  // namespace velto

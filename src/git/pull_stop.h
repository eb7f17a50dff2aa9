#pragma once
// How a pull ends beyond git's exit status: a rebase git stopped on the way, read and, where
// nothing of the user's is at stake, taken back as git's abort would leave it; and a pull git calls
// done that still left work for the user. The toolbar's pull (run_remote) is the one caller.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "git/snapshot.h"
#include "identity/identity.h"
#include "util/result.h"

namespace velto {

// What a rebase taken back must leave as it found it: HEAD's branch and commit, and the index and
// work tree as status sees them against HEAD (index ids of changed entries, untracked files).
struct PullStart {
    std::string head;
    std::string status;
    bool operator==(const PullStart&) const = default;
};
Result<PullStart> read_pull_start(const std::filesystem::path& root);

// The top of the stash list as "<commit> <subject>" (empty: no stash). A pull whose autostash git
// could not put back leaves it there as a new top, under git's subject "On <branch>: autostash".
Result<std::string> read_stash_top(const std::filesystem::path& root);

// "拉取失败：…" for a failure of the pull in `root`, diagnosed with the operation git holds there.
std::string pull_failure_at(const std::filesystem::path& root, std::string_view error,
                            const native_identity::IdentityProfile* who = nullptr);

// The rebasing pull failed with `error`; `before` is the repository as the pull found it. A conflict
// stays for the user to resolve. A rebase git refused before it began gives back the autostash it
// made. A rebase stopped by anything else (a commit that could not be signed, no committer, the
// time-out) is taken back as git's abort leaves it where git's state proves that nothing of the
// user's is at stake, judged against what the user had and what the rebase itself did, and by
// git's guarded commands, so that a change saved after the proof is carried or refused by git,
// never erased; otherwise it stays as git left it, and the message names what it holds and how to
// go on. Returns the finished "拉取失败：…" message.
std::string failed_rebase_pull(const std::filesystem::path& root, std::string_view error, const PullStart& before,
                               const native_identity::IdentityProfile* who);

// A pull git called done (it exited with 0) is done only when git's state says so: no unmerged
// file, and the local changes it stashed before the pull put back, not kept as a new top of the
// stash list. `stash_before` is that top before the pull.
Result<SnapshotPtr> finished_pull(const std::filesystem::path& root, const std::string& stash_before);

}  // namespace velto

namespace velto::pull_stop_testing {
// Tests only: called by a rebasing pull whose rebase stopped, once git's state has proven that
// taking it back discards nothing and before the take-back's first git run (none clears it). A
// save made there lands exactly between the proof and the take-back.
void before_take_back(std::function<void()> hook);
}  // namespace velto::pull_stop_testing

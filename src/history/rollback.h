#pragma once
// Moving the current local branch back to one of its own ancestors, as safely as git's keep-mode
// reset can be made. `prepare` only observes and returns a plan; `revalidate` checks that a plan
// still describes the repository exactly; `execute` performs a confirmed plan. Each refuses every
// situation in which the reset could lose work or act on the wrong repository, and none of them
// ever talks to a remote. All run on worker threads and block on git.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/runner.h"
#include "util/result.h"

namespace velto::native_rollback {

// What was observed, each value twice: `prepare` fills both copies alike and `revalidate` refuses
// a plan whose copies differ, so a plan damaged on its way through the dialog is never executed.
struct RollbackPlan {
    std::filesystem::path repo, confirmed_repo;  // canonical working-tree root
    std::filesystem::path git_dir;               // canonical absolute git directory
    std::string branch, confirmed_branch;        // current local branch, short name
    std::string head, confirmed_head;            // full id of the branch tip
    std::string target, confirmed_target;        // full id of the target, lower case
    std::string subject, confirmed_subject;      // the target's subject line, trimmed
    std::string backup_branch, confirmed_backup_branch;
    std::uint64_t distance = 0, confirmed_distance = 0;  // commits in target..head
};

struct RollbackResult {
    std::filesystem::path repo;
    std::string previous_head;
    std::string target;
    std::optional<std::string> backup_branch;  // none when no backup was made
};

// One number per backup name, so two plans made in the same nanosecond still differ.
inline std::atomic<std::uint64_t> NEXT_BACKUP{0};

// The program's own environment as far as the roll-back reads it. A child git never sees these
// variables (the runner drops them), but a program started with them was meant for another
// repository. Tests hand in entries instead of changing the process's environment.
struct Environment {
    std::optional<std::vector<std::string>> entries;  // "NAME=value"; none: the process's own
    bool has(std::string_view name) const;
};

Result<RollbackPlan> prepare(const std::string& path, const std::string& target_id, const Environment& env = {});
Result<void> revalidate(const RollbackPlan& plan, const Environment& env = {});
// `branch` and `target` must repeat the plan's own; `create_backup` first keeps the old tip on a
// new local branch named by the plan.
Result<RollbackResult> execute(const RollbackPlan& plan, const std::string& branch, const std::string& target,
                               bool create_backup, const Environment& env = {});

// "velto-backup/rollback-{nanoseconds since the epoch}-{counter}-{first 8 characters of head}";
// a clock before the epoch has no name.
Result<std::string> backup_name(std::chrono::system_clock::time_point now, std::uint64_t counter,
                                std::string_view head);
// Whether a new branch `name` could not be created beside the local branches `existing`: the same
// name, a branch that is a folder of it ("velto-backup" blocks "velto-backup/…"), or one below it.
// The message is the one a failed backup gives.
std::optional<std::string> backup_collision(std::string_view name, const std::vector<std::string>& existing);

// ---- the steps, each on the repository as given ---------------------------------------------
// (canonical working-tree root, canonical git directory)
Result<std::pair<std::filesystem::path, std::filesystem::path>> canonical_worktree(const std::filesystem::path& path,
                                                                                   const Environment& env);
// (branch short name, tip id)
Result<std::pair<std::string, std::string>> branch_and_head(const std::filesystem::path& repo);
Result<void> ensure_idle(const std::filesystem::path& repo);
Result<std::string> resolved_commit(const std::filesystem::path& repo, std::string_view id);
Result<std::uint64_t> ancestor_distance(const std::filesystem::path& repo, const std::string& target,
                                        const std::string& head);
Result<void> ensure_no_ignored_collision(const std::filesystem::path& repo, const std::string& target);
// The first ignored path (as given) that collides with the tree's paths, comparing without case;
// none when every ignored path is clear of them.
std::optional<std::string> first_ignored_collision(const std::vector<std::string>& ignored,
                                                   const std::vector<std::string>& tree);

// ---- git, always behind the hardening prefix --------------------------------------------------
// Replacement refs, file-system monitors, the untracked cache and hooks never influence what is
// read or done.
inline constexpr std::string_view HARDENING[] = {"--no-replace-objects", "-c", "core.fsmonitor=false",
                                                 "-c", "core.untrackedCache=false", "-c",
                                                 "core.hooksPath=/dev/null"};
Args owned_args(std::initializer_list<std::string_view> args);
// Standard output on success (untrimmed), else the git layer's message.
Result<std::string> git_text(const std::filesystem::path& repo, const Args& args);
// The finished process, whatever its exit status.
Result<ProcessOutput> command_output(const std::filesystem::path& repo, const Args& args);
// The NUL-separated paths of a listing, empty parts dropped; refused when git fails or a name is
// not valid UTF-8.
Result<std::vector<std::string>> nul_paths(const std::filesystem::path& repo, const Args& args);

}  // namespace velto::native_rollback

namespace velto::native_rollback_testing {
// Tests only: code run inside `execute` at a fixed moment, to play a change made from outside
// (a terminal, an editor) at exactly that point. None clears it.
enum class Moment {
    BeforeBackup,  // the typed texts matched; the re-check that guards the backup comes next
    BeforeReset,   // the re-check that guards the reset has passed; the reset comes next
};
void set_hook(Moment moment, std::function<void()> hook);
}  // namespace velto::native_rollback_testing

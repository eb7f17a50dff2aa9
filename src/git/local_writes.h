#pragma once
// Writes to the user's repository that stay local: staging and unstaging paths, creating and
// switching branches. Each runs on a job thread and checks user input before git sees it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/snapshot.h"
#include "util/result.h"

namespace velto {

// Stages (`stage` set) or unstages the paths, given relative to `root`, taken literally.
// The caller refreshes the snapshot afterwards. Many paths go in several git runs, each within
// `kPathArgumentBudget`; when a later run fails, the message says how many went through before.
// Staging from `kBulkStageThreshold` paths on is the exception: it gives what one git add of them
// all would give, nothing staged when that would have died.
Result<void> add_paths(const std::filesystem::path& root, const std::vector<std::string>& paths, bool stage);

// The bytes of paths one git command line may carry: the system refuses to start a program whose
// arguments and environment together pass its limit (2 MB on a usual Linux), and git then never
// runs at all.
inline constexpr std::size_t kPathArgumentBudget = 1000 * 1000;

// From this many paths on, staging writes plain files into the index by name (`update-index`)
// rather than through git add's path matching, whose cost grows with paths × files, wherever the
// result is git add's own.
inline constexpr std::size_t kBulkStageThreshold = 256;

// Groups of paths whose argument bytes (each text, its terminating NUL and its pointer) stay
// within `budget`, in order; a path longer than the budget goes alone.
std::vector<std::vector<std::string>> path_batches(const std::vector<std::string>& paths, std::size_t budget);

// The shared first check of every branch name a user types; "分支名称无效。" when it may not be used
// (empty, a leading "-", a line break, "..", a final ".", "@" alone or any "@{"). Other names git
// rejects still reach git and its own message.
Result<void> validate_branch_name(std::string_view name);

// The branch HEAD is on, from its full ref ("refs/heads/" stripped exactly), or none when HEAD is
// detached or points outside refs/heads/. git's short form would read "heads/x" once a tag "x" exists.
Result<std::optional<std::string>> head_branch(const std::filesystem::path& root);

// Creates `name` at HEAD and switches to it.
Result<SnapshotPtr> create_branch(const std::string& repo_path, const std::string& name);
// Switches to the existing local branch `name`.
Result<SnapshotPtr> checkout_branch(const std::string& repo_path, const std::string& name);
// Creates `local_name` from the remote-tracking branch `remote_branch` ("remote/branch"), tracking
// it, and switches to it; refuses when that branch no longer points at `expected_oid`.
Result<SnapshotPtr> checkout_remote_branch(const std::string& repo_path, const std::string& remote_branch,
                                           const std::string& local_name, std::string_view expected_oid);

// `paths` with, right after each staged rename's new path, its original path: a rename is only
// whole when both sides go together. Order is kept and no path appears twice.
Result<std::vector<std::string>> with_rename_sources(const std::filesystem::path& root,
                                                     const std::vector<std::string>& paths);

}  // namespace velto

namespace velto::local_writes_testing {
// The budget `add_paths` and `commit_paths` batch their paths by (none: kPathArgumentBudget).
void set_path_budget(std::optional<std::size_t> bytes);
std::size_t path_budget();
// The number of paths from which staging takes the by-name route (none: kBulkStageThreshold).
void set_bulk_stage_threshold(std::optional<std::size_t> paths);
}  // namespace velto::local_writes_testing

#pragma once
// The backup branches the local roll-back leaves behind, recognised by name wherever branches are
// deleted: only these may be deleted with their unmerged commits.
#include <string_view>

namespace velto::native_branch_tree {

inline constexpr std::string_view kRollbackBackupPrefix = "velto-backup/rollback-";

// True exactly for "velto-backup/rollback-" followed by a run of ASCII digits, "-", another run of
// ASCII digits, "-" and exactly 8 ASCII hexadecimal digits (either case), with nothing after them.
bool is_rollback_backup_branch(std::string_view name);

}  // namespace velto::native_branch_tree

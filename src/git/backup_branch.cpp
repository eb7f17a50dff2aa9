/*
 * Recognises a backup branch by its spelling alone: the prefix is cut off, the rest is split at
 * its first two dashes, and each part is checked.
 */
#include "git/backup_branch.h"

#include <algorithm>

namespace velto::native_branch_tree {

namespace {

bool all_digits(std::string_view text) {
    // all_of holds for an empty range, so without the first test a rest of "1--0a1B2c3D" would
    // pass.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool is_rollback_backup_branch(std::string_view name) {
    if (!name.starts_with(kRollbackBackupPrefix)) return false;
    std::string_view rest = name.substr(kRollbackBackupPrefix.size());
    std::size_t first = rest.find('-');
    if (first == std::string_view::npos) return false;
    std::size_t second = rest.find('-', first + 1);
    if (second == std::string_view::npos) return false;
    // Any further dash stays in this part and fails the hex check.
    std::string_view hex = rest.substr(second + 1);
    return all_digits(rest.substr(0, first)) && all_digits(rest.substr(first + 1, second - first - 1)) &&
           hex.size() == 8 && std::all_of(hex.begin(), hex.end(), hex_digit);
}

}  // namespace velto::native_branch_tree

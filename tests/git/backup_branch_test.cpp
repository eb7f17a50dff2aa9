/*
 * Runs is_rollback_backup_branch over a table of branch names, each paired with the verdict it
 * must get.
 */
#include "git/backup_branch.h"

#include <gtest/gtest.h>

namespace velto::native_branch_tree {
namespace {

// A match needs the exact lower-case prefix, two non-empty digit runs and exactly eight hex digits
// of either case, joined by single hyphens, with nothing after them. Rows such as "seven hex
// digits" break one rule alone, so a failing row shows which rule moved.
TEST(RollbackBackupBranch, OnlyTheExactNameShapeCounts) {
    struct Case {
        const char* name;
        const char* branch;
        bool backup;
    } cases[] = {
        {"typical", "velto-backup/rollback-1765812345678901234-0-89abcdef", true},
        {"upper-case hex", "velto-backup/rollback-1-2-89ABCDEF", true},
        {"seven hex digits", "velto-backup/rollback-1-2-89abcde", false},
        {"nine hex digits", "velto-backup/rollback-1-2-89abcdef0", false},
        {"non-hex letter", "velto-backup/rollback-1-2-89abcdeg", false},
        {"letter in the time", "velto-backup/rollback-1x-2-89abcdef", false},
        {"empty counter", "velto-backup/rollback-1--89abcdef", false},
        {"empty time", "velto-backup/rollback--2-89abcdef", false},
        {"an extra part", "velto-backup/rollback-1-2-3-89abcdef", false},
        {"something after", "velto-backup/rollback-1-2-89abcdef/x", false},
        {"upper-case prefix", "Velto-backup/rollback-1-2-89abcdef", false},
        {"prefix alone", "velto-backup/rollback-", false},
        {"ordinary branch", "main", false},
    };
    for (const auto& c : cases) {
        // EXPECT_EQ lets the loop go on after a failure, so the trace has to say which row failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_rollback_backup_branch(c.branch), c.backup);
    }
}

}  // namespace
}  // namespace velto::native_branch_tree

#pragma once
// Steps the three push-dialog writes share. Internal to src/push/.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "git/runner.h"
#include "git/snapshot.h"
#include "push/selective_push.h"
#include "util/format.h"
#include "util/result.h"

namespace velto::native_selective_push::steps {

// Once the write itself went through, every later failure starts with kRefreshFailedPrefix.
inline std::string done_but(std::string_view message) { return std::string(kRefreshFailedPrefix) + std::string(message); }

// "{message}\n清理临时工作区 {folder} 失败：{why}": a failure that also left the worktree behind.
inline std::string with_cleanup_failure(std::string_view message, const std::filesystem::path& folder,
                                        std::string_view why) {
    return velto::format("{}\n清理临时工作区 {} 失败：{}", message, folder.string(), why);
}

// Removes `tree` whatever `outcome` was. A removal failure after a success says that `done` (what
// the write did) still happened, with the done-but-refresh-failed prefix.
template <class T>
Result<T> removing(TemporaryWorktree tree, Result<T> outcome, std::string_view done) {
    const std::filesystem::path folder = tree.path;
    auto removed = std::move(tree).remove();
    if (removed) return outcome;
    if (outcome) {
        return fail(velto::format("{}{}，但清理临时工作区 {} 失败：{}", kRefreshFailedPrefix, done, folder.string(),
                                  removed.error()));
    }
    return fail(with_cleanup_failure(outcome.error(), folder, removed.error()));
}

// The push command line. Tags and submodules go only when the user picks them: a user's
// push.followTags or push.recurseSubmodules would otherwise send more than the dialog showed.
Args push_args(std::string_view remote, const std::vector<std::string>& refspecs);

// HEAD is still on `branch` (compared as full names) at `head`; else `changed`.
Result<void> expect_branch_at(const std::filesystem::path& root, std::string_view branch, std::string_view head,
                              std::string_view changed);

}  // namespace velto::native_selective_push::steps

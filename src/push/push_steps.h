#pragma once
// Steps the three push-dialog writes share. Internal to src/push/.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "git/runner.h"
#include "identity/native_identity.h"
#include "push/native_selective_push.h"
#include "util/format.h"
#include "util/result.h"

namespace velto::native_selective_push::steps {

// Once the write itself went through, every later failure starts with this: the shell then reports
// a completed operation whose refresh failed, never a failed push.
inline constexpr std::string_view kDoneButRefreshFailed = "操作已完成，但仓库状态刷新失败：";

inline std::string done_but(std::string_view message) { return std::string(kDoneButRefreshFailed) + std::string(message); }

inline std::string short_id(std::string_view id) { return std::string(id.substr(0, 7)); }

// Calls `f` with every line of `text` (ended by "\n", a "\r" before it dropped), empty ones too.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        f(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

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
        return fail(velto::format("{}{}，但清理临时工作区 {} 失败：{}", kDoneButRefreshFailed, done, folder.string(),
                                  removed.error()));
    }
    return fail(with_cleanup_failure(outcome.error(), folder, removed.error()));
}

// The push command line. Tags and submodules go only when the user picks them: a user's
// push.followTags or push.recurseSubmodules would otherwise send more than the dialog showed.
Args push_args(std::string_view remote, const std::vector<std::string>& refspecs);

// Who commits the copies: the identity, else git's own configuration. The author stays the
// original commit's.
EnvPairs committer_env(const native_identity::IdentityProfile* identity);

// HEAD is still on `branch` (compared as full names) at `head`; else `changed`.
Result<void> expect_branch_at(const std::filesystem::path& root, std::string_view branch, std::string_view head,
                              std::string_view changed);

// "rev-parse --verify" of a ref, trimmed.
Result<std::string> ref_commit(const std::filesystem::path& root, const std::string& ref);

}  // namespace velto::native_selective_push::steps

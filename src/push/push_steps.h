#pragma once
// Steps the three push-dialog writes share. Internal to src/push/.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "git/runner.h"
#include "identity/native_identity.h"
#include "util/result.h"

namespace velto::native_selective_push::steps {

// Once the write itself went through, every later failure starts with this: the shell then reports
// a completed operation whose refresh failed, never a failed push.
inline constexpr std::string_view kDoneButRefreshFailed = "操作已完成，但仓库状态刷新失败：";

inline std::string done_but(std::string_view message) { return std::string(kDoneButRefreshFailed) + std::string(message); }

inline std::string short_id(std::string_view id) { return std::string(id.substr(0, 7)); }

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

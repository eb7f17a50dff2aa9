// The uncommitted files of a recent repository, counted by git's own status on a worker thread.
#include "repos/recent_counters.h"

#include <utility>

#include "git/runner.h"
#include "git/status.h"

namespace velto {

Result<std::uint32_t> recent_dirty_count(const std::string& path) {
    // Never with optional locks: the user did not ask for this repository to be touched.
    auto out = git_owned(path, {"status", "--porcelain=2", "--untracked-files=all", "-z"});
    if (!out) return fail(std::move(out.error()));
    return static_cast<std::uint32_t>(parse_status(*out).files.size());
}

}  // namespace velto

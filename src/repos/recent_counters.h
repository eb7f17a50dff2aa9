#pragma once
// The two background counters of the recent repositories: uncommitted files and commits behind
// the upstream. Each worker has a single-result channel; the frame takes its answer without
// waiting (VeltoApp::refresh_recent_behind and VeltoApp::refresh_recent_dirty,
// src/app/repos/recent_counters.cpp).
// The count of uncommitted files is in src/repos/recent_counters.cpp.
#include <cstdint>
#include <optional>
#include <string>

#include "util/channel.h"
#include "util/result.h"

namespace velto {

// The uncommitted files (staged, unstaged and untracked) of the repository at `path`, as git's
// status lists them. Runs git; called on a worker thread.
Result<std::uint32_t> recent_dirty_count(const std::string& path);

struct RecentDirtyWorker {
    Receiver<Result<std::uint32_t>> receiver;
    std::string path;
};

struct RecentBehindWorker {
    // None: the branch has no upstream.
    Receiver<Result<std::optional<std::uint32_t>>> receiver;
    std::string path;
    // The access checks' generation when the worker started; a count of another generation was
    // fetched with credentials that no longer apply.
    std::uint64_t generation = 0;
};

}  // namespace velto

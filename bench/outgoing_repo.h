#pragma once
#include <cstdint>
#include <filesystem>

#include "git/snapshot.h"

namespace velto::bench {

// A repository in `cache` whose main is `commits` linear commits ahead of
// refs/remotes/origin/main, its upstream. Built once and reused; throws std::runtime_error.
std::filesystem::path outgoing_repo(const std::filesystem::path& cache, std::uint64_t commits);

// That repository read as the program opens it, checked to be `commits` ahead.
struct OpenedOutgoing {
    std::filesystem::path root;
    SnapshotPtr snapshot;
};
OpenedOutgoing open_outgoing(const std::filesystem::path& cache, std::uint64_t commits);

// The baseline of the push benchmarks: the best of `reps` runs of the one `git log` of the
// outgoing range that the push dialog reads.
double best_outgoing_log_seconds(const OpenedOutgoing& repo, int reps);

}  // namespace velto::bench

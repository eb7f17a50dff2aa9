#pragma once
#include <cstdint>
#include <filesystem>

namespace velto::bench {

// A repository in `cache` whose main is `commits` linear commits ahead of
// refs/remotes/origin/main, its upstream. Built once and reused; throws std::runtime_error.
std::filesystem::path outgoing_repo(const std::filesystem::path& cache, std::uint64_t commits);

}  // namespace velto::bench

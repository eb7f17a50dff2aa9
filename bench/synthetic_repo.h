#pragma once
// Synthetic repositories for the benchmarks, written by `git fast-import` and kept in a cache folder
// so that a large one is built once and reused by later runs.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_args.h"
#include "util/posix.h"

namespace velto::bench {

struct SyntheticRepo {
    std::filesystem::path path;  // work tree with `main` checked out
    std::uint64_t commits = 0;   // commits reachable from all refs
    bool reused = false;         // found ready in the cache
};

// The default shape, or the default with about 3,000 one-commit remote-tracking branches dated
// newest and forking from evenly spaced old commits of `main`, as fetched pull-request heads are.
enum class Shape { Default, ManyRefs };

// The cache entry at `path` held for this process alone while it lives. Benchmarks run side by side
// (the smoke tests are) share the cache: one builds an entry, the others wait and then reuse it
// rather than replace it under the first one's feet. Throws std::runtime_error.
class CacheLock {
public:
    explicit CacheLock(const std::filesystem::path& path);

private:
    Fd fd_;  // the lock goes with the descriptor
};

// Builds (or reuses) a repository with `commits` commits on the main line and about 30 branches,
// a merge into `main` every 20 commits, some Chinese subjects and author names, remote-tracking
// branches and an upstream for `main` that is ahead and behind. Throws std::runtime_error.
SyntheticRepo synthetic_repo(const std::filesystem::path& cache, std::uint64_t commits, Shape shape = Shape::Default);

// "--shape default|many-refs" read into `shape`; any other name is refused.
Flag shape_flag(Shape& shape);

// A repository of `files` text files of 2-14 KB in folders of 50 (many_files_path), one commit on
// `main`, built once and kept in the cache. Throws std::runtime_error.
std::filesystem::path many_files_repo(const std::filesystem::path& cache, std::uint64_t files);
// Where file number `i` of such a repository lies, relative to its top folder.
std::filesystem::path many_files_path(std::uint64_t i);

// Runs git with `args` in `cwd`, standard input from the null device; throws unless
// it exits with 0. Returns standard output.
std::string run_git_plain(const std::filesystem::path& cwd, const std::vector<std::string>& args);

// How one git run ended, for runs that may fail: its raw wait status and its standard error.
struct GitEnd {
    int status = 0;
    std::string err;
};
// Runs git with `args` in `cwd` as a user's shell would (the process's environment, standard
// output dropped) and reports how it ended. Throws only when git cannot start.
GitEnd run_git_unchecked(const std::filesystem::path& cwd, const std::vector<std::string>& args);

}  // namespace velto::bench

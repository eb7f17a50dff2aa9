#pragma once
// The git lines a snapshot of a synthetic repository runs, each run bare: through the runner's
// environment but not the runner, output read and dropped, one line after another. What the
// snapshot's own read is held against.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "git/runner.h"

namespace velto::bench {

// One line: git runs that depend on one another's answers, run in a row (the sync marks' four),
// with what the snapshot sets in their environment besides the runner's.
struct GitLine {
    std::string name;
    std::vector<std::vector<std::string>> runs;
    EnvPairs env;
};

// The lines of a snapshot of `root` (a synthetic repository or a clone of one: `main` checked out
// and tracking origin/main), in the order a snapshot lists its reads. Throws std::runtime_error.
std::vector<GitLine> snapshot_lines(const std::filesystem::path& root);

// Runs git with `args` in `cwd` bare, in the runner's environment with `env` on top; the bytes it
// printed. Throws std::runtime_error.
std::uint64_t run_bare(const std::filesystem::path& cwd, const std::vector<std::string>& args, const EnvPairs& env = {});

// The seconds each line took, run one after another in `root`.
struct LineTimes {
    std::vector<double> seconds;  // by line
    std::uint64_t log_bytes = 0;  // what the last run of the last line printed
    double total() const;
};
LineTimes time_lines(const std::filesystem::path& root, const std::vector<GitLine>& lines);

// Each line's best over several passes, and the slowest of those bests: the floor of a read that
// runs the lines side by side.
class BestLines {
public:
    void add(const LineTimes& pass);
    double slowest() const;
    const std::vector<double>& best() const { return best_; }

private:
    std::vector<double> best_;
};

}  // namespace velto::bench

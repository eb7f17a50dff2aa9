/*
 * Lists the git commands behind each read of a snapshot, runs them as plain child processes and
 * measures them. The upstream and head ids are resolved first and written into the argument lists,
 * which time_lines then hands run by run to run_bare. Each pass yields one LineTimes, and
 * BestLines folds passes together into a minimum per line. Positions tie these together: entry i
 * of the seconds and of the bests belongs to line i, so passes must use the same list in the same
 * order.
 */
#include "snapshot_lines.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <stdexcept>

#include "bench_timing.h"
#include "git/runner.h"
#include "git/snapshot.h"
#include "synthetic_repo.h"

namespace velto::bench {

namespace fs = std::filesystem;

namespace {

// Strips all trailing newlines. On empty output find_last_not_of gives npos, npos + 1 wraps to 0,
// and the erase leaves an empty string.
std::string line_of(const fs::path& root, const std::vector<std::string>& args) {
    std::string out = run_git_plain(root, args);
    out.erase(out.find_last_not_of('\n') + 1);
    return out;
}

}  // namespace

std::vector<GitLine> snapshot_lines(const fs::path& root) {
    // Resolved here, outside any timing, because the two rev-list runs below need the ids as
    // arguments.
    const std::string upstream = line_of(root, {"rev-parse", "--verify", "refs/remotes/origin/main^{commit}"});
    const std::string head = line_of(root, {"rev-parse", "HEAD"});
    return {
        {"status", {snapshot_queries::kStatus}},
        {"refs", {snapshot_queries::kRefs}},
        {"sync marks",
         {{"for-each-ref", "--format=%(refname)%00%(objectname)%00%(upstream)%00%(upstream:short)", "refs/heads/main"},
          {"rev-parse", "--verify", "refs/remotes/origin/main^{commit}"},
          {"rev-list", upstream, "--not", head, "--"},
          {"rev-list", head, "--not", upstream, "--"}}},
        {"log", {snapshot_queries::kLog}, kLogEnvironment},
    };
}

// Runs git as the runner would (same environment), without the runner: output read and dropped.
std::uint64_t run_bare(const fs::path& cwd, const std::vector<std::string>& args, const EnvPairs& env) {
    std::vector<std::string> env_storage = child_environment(env);
    // The pointers refer into env_storage, so it must be complete before this loop and outlive the
    // spawn; argv and storage below follow the same rule.
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> storage{"git"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string dir = cwd.string();
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid;
    int rc = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start git");
    }
    // The parent's write end is closed by now, so read returns 0 once git has closed its own.
    static char buffer[1 << 16];
    std::uint64_t bytes = 0;
    for (;;) {
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes += static_cast<std::uint64_t>(n);
    }
    ::close(out[0]);
    // Waiting comes after draining: git blocks on a full pipe, and a wait placed first could then
    // never return.
    int status;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return bytes;
}

double LineTimes::total() const { return std::accumulate(seconds.begin(), seconds.end(), 0.0); }

LineTimes time_lines(const fs::path& root, const std::vector<GitLine>& lines) {
    LineTimes times;
    for (const GitLine& line : lines) {
        times.seconds.push_back(seconds_of([&] {
            // One timing covers all runs of a line, process starts included. The assignment
            // overwrites, so the last run's byte count remains.
            for (const auto& args : line.runs) times.log_bytes = run_bare(root, args, line.env);
        }));
    }
    return times;
}

void BestLines::add(const LineTimes& pass) {
    // The first pass fixes the number of lines, and 1e300 loses to any real time. Passes {0.4,
    // 0.9} and {0.5, 0.7} leave {0.4, 0.7}, whose slowest is 0.7.
    if (best_.empty()) best_.assign(pass.seconds.size(), 1e300);
    for (std::size_t i = 0; i < best_.size() && i < pass.seconds.size(); ++i) best_[i] = std::min(best_[i], pass.seconds[i]);
}

// The empty check is needed because max_element would return end(), which must not be
// dereferenced.
double BestLines::slowest() const { return best_.empty() ? 0.0 : *std::max_element(best_.begin(), best_.end()); }

}  // namespace velto::bench

// A branch far ahead of its upstream for the push benchmarks, written by git fast-import once and
// kept in the cache folder.
#include "outgoing_repo.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_timing.h"
#include "git/runner.h"
#include "synthetic_repo.h"

// Builds, once per size, a cached Git repository whose main is a linear chain ahead of its
// remote-tracking ref, and times the log over that range. The history is written as a fast-import
// stream, fed to a child git, and then given an upstream configuration and a checkout. A marker
// file written last tells later calls that the build finished. Opening goes through that build
// step, reads a snapshot and checks its ahead count, and the timing works on the opened result.
extern char** environ;

namespace velto::bench {

namespace fs = std::filesystem;

namespace {

// `git fast-import` reading `stream_file` in `dir`.
void import(const fs::path& dir, const fs::path& stream_file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order added: the stream is opened before the child changes folder,
    // so a relative cache path still resolves from the parent's folder.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stream_file.c_str(), O_RDONLY, 0);
    const std::string cwd = dir.string();
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> storage{"git", "fast-import", "--quiet", "--done"};
    std::vector<char*> argv;
    // argv points into the strings of storage, so storage must stay unchanged until the spawn.
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int rc = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start git fast-import");
    int status;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("git fast-import failed");
}

// main N commits ahead of refs/remotes/origin/main, which is main's upstream.
}  // namespace

fs::path outgoing_repo(const fs::path& cache, std::uint64_t commits) {
    const fs::path dir = cache / ("push-ahead-" + std::to_string(commits));
    fs::create_directories(cache);
    // The lock sits beside the folder, so the remove_all below cannot delete it while it is held.
    const CacheLock lock(fs::path(dir) += ".lock");
    if (fs::exists(dir / ".git" / "velto-bench-ready")) return dir;
    fs::remove_all(dir);
    fs::create_directories(dir);
    run_git_plain(dir, {"init", "-q", "-b", "main"});
    const fs::path stream = dir / ".git" / "bench-stream";
    {
        // The inner scope closes and flushes the stream before import reads it.
        std::ofstream out(stream, std::ios::binary);
        // Runs to commits inclusive because commit 0 is the shared base: for 3, marks :1 to :4 are
        // written, and main ends 3 ahead of :1.
        for (std::uint64_t i = 0; i <= commits; ++i) {
            const std::string message = i == 0 ? "base\n" : "提交 " + std::to_string(i) + "\n";
            const std::string content = std::to_string(i) + "\n";
            // With no "from" line, each commit takes the branch's current tip as parent. The data
            // lengths count bytes, not characters.
            out << "commit refs/heads/main\nmark :" << i + 1 << "\ncommitter Bench <bench@example.com> "
                << 1700000000 + i << " +0000\ndata " << message.size() << "\n" << message
                << "M 644 inline f.txt\ndata " << content.size() << "\n" << content << "\n";
            if (i == 0) out << "reset refs/remotes/origin/main\nfrom :1\n\n";
        }
        // Under --done, a stream that ends without this line is an error, so truncation is caught.
        out << "done\n";
    }
    import(dir, stream);
    fs::remove(stream);
    for (const auto& kv : std::vector<std::pair<std::string, std::string>>{
             {"remote.origin.url", "https://example.invalid/team/app.git"},
             {"remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"},
             {"branch.main.remote", "origin"},
             {"branch.main.merge", "refs/heads/main"}}) {
        run_git_plain(dir, {"config", kv.first, kv.second});
    }
    // fast-import leaves index and working tree untouched; without this, f.txt would show as
    // deleted.
    run_git_plain(dir, {"reset", "-q", "--hard", "main"});
    std::ofstream(dir / ".git" / "velto-bench-ready") << "1\n";
    return dir;
}

OpenedOutgoing open_outgoing(const fs::path& cache, std::uint64_t commits) {
    auto root = repo_root(outgoing_repo(cache, commits).string());
    if (!root) throw std::runtime_error(root.error());
    auto snap = snapshot(*root);
    if (!snap) throw std::runtime_error(snap.error());
    if ((*snap)->ahead != commits) throw std::runtime_error("the branch is not ahead as built");
    return {*root, *snap};
}

double best_outgoing_log_seconds(const OpenedOutgoing& repo, int reps) {
    // Cuts the newline after the 40-digit hash.
    const std::string upstream = run_git_plain(repo.root, {"rev-parse", "refs/remotes/origin/main"}).substr(0, 40);
    const Args log = {"log", "--reverse", "--topo-order", "--encoding=UTF-8", "--format=%H%x09%P%x09%s", upstream + ".." + *repo.snapshot->head};
    return best_of(reps, [&] {
        if (!git_owned(repo.root, log)) throw std::runtime_error("log failed");
    });
}

}  // namespace velto::bench

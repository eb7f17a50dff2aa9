// bench/rollback_prepare --ignored N [--cache DIR]
//
// Plans a roll-back in a repository holding N ignored files (a node_modules of N / 100 packages of
// 100 files each, beside 1000 tracked files) and prints:
//   prepare_vs_ls_files_ignored   native_rollback::prepare ÷ one "git ls-files --others --ignored
//                                 --exclude-standard -z" of the same repository through the runner
//   collision_check_vs_ls_files_ignored   comparing the ignored paths with the target's tree
//                                 (hash sets of lower-cased paths and folders) ÷ the same listing
//   prepare_seconds, ls_files_ignored_seconds   the two best times behind the first ratio
// prepare lists the ignored files once, beside the checks that come before it (the status among
// them), and runs some seventeen short git commands in all; what stays above 1 is the short runs
// after the listing (the target's tree, its subject, the closing re-check) and the comparison.
// The cache folder is $VELTO_BENCH_CACHE, else "cache" beside this executable.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_args.h"
#include "bench_timing.h"
#include "git/runner.h"
#include "history/rollback.h"
#include "synthetic_repo.h"

namespace fs = std::filesystem;
using namespace velto;

namespace {

using bench::seconds_of;

void write(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

void commit(const fs::path& dir, const std::string& message) {
    bench::run_git_plain(dir, {"add", "-A"});
    bench::run_git_plain(dir, {"-c", "user.name=Bench", "-c", "user.email=bench@example.com", "commit", "-q", "-m", message});
}

// Three commits (the target is the first) and the ignored files; built once per size.
fs::path ignored_repo(const fs::path& cache, std::uint64_t ignored) {
    const fs::path dir = cache / ("rollback-prepare-" + std::to_string(ignored));
    // Beside the repository: inside it the marker would be one more file to list.
    const fs::path complete = cache / ("rollback-prepare-" + std::to_string(ignored) + ".complete");
    if (fs::exists(complete)) return dir;
    fs::remove_all(dir);
    fs::create_directories(dir);
    bench::run_git_plain(dir, {"init", "-q", "-b", "main"});
    for (int i = 0; i < 1000; ++i) write(dir / "src" / ("m" + std::to_string(i / 50)) / ("f" + std::to_string(i) + ".c"), "x\n");
    write(dir / ".gitignore", "node_modules/\n*.log\n");
    commit(dir, "first");
    write(dir / "src/m0/f0.c", "y\n");
    commit(dir, "second");
    write(dir / "README", "readme\n");
    commit(dir, "third");
    for (std::uint64_t i = 0; i < ignored; ++i) {
        write(dir / "node_modules" / ("pkg" + std::to_string(i / 100)) / ("file" + std::to_string(i % 100) + ".js"), "");
    }
    write(complete, "");
    return dir;
}

int usage() {
    std::fprintf(stderr, "usage: rollback_prepare --ignored N [--cache DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t ignored = 0;
    fs::path cache;
    if (!bench::read_flags(argc, argv, {{"--ignored", ignored}, {"--cache", cache}})) return usage();
    if (ignored == 0) return usage();
    if (cache.empty()) cache = bench::default_cache();

    try {
        bench::isolate_from_user_config(cache);
        const fs::path dir = fs::canonical(ignored_repo(cache, ignored));
        const std::string target = bench::run_git_plain(dir, {"rev-list", "--max-parents=0", "HEAD"}).substr(0, 40);

        const Args listing{"ls-files", "--others", "--ignored", "--exclude-standard", "-z"};
        std::size_t listed = 0;
        auto baseline = [&] {
            auto out = command_output_with_env_timeout(dir, listing, {}, kGitTimeout);
            if (!out || !out->success()) throw std::runtime_error("ls-files failed");
            listed = static_cast<std::size_t>(std::count(out->out.begin(), out->out.end(), '\0'));
        };
        auto plan = [&] {
            auto made = native_rollback::prepare(dir.string(), target);
            if (!made) throw std::runtime_error(made.error());
        };
        baseline();  // warms the page cache for both sides
        if (listed != ignored) throw std::runtime_error("the repository lists " + std::to_string(listed) + " ignored files");

        // The comparison alone, on the two listings prepare reads.
        auto paths = native_rollback::nul_paths(dir, listing);
        auto tree = native_rollback::nul_paths(dir, {"ls-tree", "-r", "--name-only", "-z", target, "--"});
        if (!paths || !tree) throw std::runtime_error("listing failed");
        auto compare = [&] {
            if (native_rollback::first_ignored_collision(*paths, *tree)) throw std::runtime_error("unexpected collision");
        };

        // Alternating runs, each side keeping its best, so load from elsewhere hits both alike.
        double base_s = 1e300, prepare_s = 1e300, compare_s = 1e300;
        for (int rep = 0; rep < 5; ++rep) {
            base_s = std::min(base_s, seconds_of(baseline));
            prepare_s = std::min(prepare_s, seconds_of(plan));
            compare_s = std::min(compare_s, seconds_of(compare));
        }
        std::printf("ignored_files: %zu\n", listed);
        std::printf("prepare_seconds: %.3f\n", prepare_s);
        std::printf("ls_files_ignored_seconds: %.3f\n", base_s);
        std::printf("prepare_vs_ls_files_ignored: %.2f\n", prepare_s / base_s);
        std::printf("collision_check_vs_ls_files_ignored: %.2f\n", compare_s / base_s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rollback_prepare: %s\n", e.what());
        return 1;
    }
    return 0;
}

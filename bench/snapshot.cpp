// bench/snapshot --commits N [--shape default|many-refs] [--cache DIR]
// bench/snapshot --clone-files N [--cache DIR]
//
// Reads a synthetic repository of N commits (built once with git fast-import and cached) and prints:
//   first_read_vs_bare     snapshot() ÷ the same git command lines run bare one after another,
//                          output read and dropped
//   first_read_vs_slowest_line  snapshot() ÷ the slowest of those lines run bare (the log): the
//                          floor of a read whose lines run side by side
//   reread_vs_first        re-reading the unchanged repository ÷ the first read
//   graph_rows_vs_first    laying out lanes for all commits ÷ the first read
//   peak_rss_vs_log_bytes  peak memory the first read adds ÷ the raw log output bytes; bench/all
//                          also reads 95,000 commits, a log of about 17 MB, just past 16 MiB,
//                          where a buffer grown by doubling would hold twice the log
//   graph_peak_rss_vs_log_bytes  peak memory the lane layout adds ÷ the raw log output bytes
//   graph_bytes_vs_log_bytes     what the finished layout holds ÷ the raw log output bytes
// With --clone-files it instead clones a repository of N files (one commit, built once) afresh
// and prints:
//   reread_after_clone_vs_first  the second read of the fresh clone by the automatic refresh ÷ the
//                                first one after the clone was left alone
// A checkout leaves every entry that it wrote in the same second as the index "racily clean",
// to be re-read by content on every status until the index is written back. How many that is
// depends on how fast the machine writes files; the clone is made to look as a checkout that ends
// within one second leaves it (the index's time set to the second its first file was written),
// which is what a fast disk gives. The automatic refresh writes an index back only once it has
// been at rest for kIndexRest, so the clone is left alone that long before the first read.
// The many-refs shape adds about 3,000 remote-tracking refs on old commits (fetched pull-request
// heads), which keep thousands of lanes open over most of the history.
// The cache folder is $VELTO_BENCH_CACHE, else "cache" beside this executable.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "git/graph.h"
#include "git/runner.h"
#include "git/snapshot.h"
#include "bench_args.h"
#include "bench_timing.h"
#include "snapshot_lines.h"
#include "synthetic_repo.h"

namespace fs = std::filesystem;
using namespace velto;

namespace {

using Clock = bench::BenchClock;
using bench::best_of;
using bench::seconds_of;

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.starts_with(prefix)) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return 0;
}

// Sets the peak to the current resident size, so the next peak belongs to what runs next.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

int usage() {
    std::fprintf(stderr, "usage: snapshot --commits N [--shape default|many-refs] [--cache DIR]\n"
                         "       snapshot --clone-files N [--cache DIR]\n");
    return 2;
}

// The index's modification time set back to the second its first file (in checkout order) was
// written, as a checkout that ends within the second it started leaves it.
void as_one_second_checkout(const fs::path& clone) {
    struct stat st {};
    if (::stat((clone / "m0" / "d0" / "f0.txt").c_str(), &st) != 0) throw std::runtime_error("no first file");
    const timespec times[2] = {{st.st_mtim.tv_sec, 0}, {st.st_mtim.tv_sec, 0}};
    if (::utimensat(AT_FDCWD, (clone / ".git" / "index").c_str(), times, 0) != 0) throw std::runtime_error("utimensat");
}

int clone_reread(const fs::path& cache, std::uint64_t files) {
    const fs::path source = bench::many_files_repo(cache, files);
    std::string tmp = (fs::temp_directory_path() / "velto-bench-clone-XXXXXX").string();
    if (!::mkdtemp(tmp.data())) throw std::runtime_error("mkdtemp");
    double best = 1e300, first_s = 0, reread_s = 0;
    const int reps = 3;
    for (int rep = 0; rep < reps; ++rep) {
        const fs::path clone = fs::path(tmp) / ("clone-" + std::to_string(rep));
        bench::run_git_plain(tmp, {"clone", "-q", source.string(), clone.string()});
        as_one_second_checkout(clone);
        auto root = repo_root(clone.string());
        if (!root) throw std::runtime_error(root.error());
        forget_cached_logs();
        std::this_thread::sleep_for(kIndexRest + std::chrono::milliseconds(200));
        SnapshotPtr first, again;
        const auto refresh_read = [&](SnapshotPtr& into) {
            auto read = velto::snapshot(*root, IndexWriteBack::WhenAtRest);
            if (!read) throw std::runtime_error(read.error());
            into = *read;
        };
        const double f = seconds_of([&] { refresh_read(first); });
        const double r = seconds_of([&] { refresh_read(again); });
        if (!first->files.empty() || !again->files.empty()) throw std::runtime_error("the fresh clone shows changes");
        if (r / f < best) {
            best = r / f;
            first_s = f;
            reread_s = r;
        }
        fs::remove_all(clone);
    }
    fs::remove_all(tmp);
    std::printf("clone_files: %llu\n", static_cast<unsigned long long>(files));
    std::printf("first_read_after_clone_seconds: %.4f\n", first_s);
    std::printf("reread_after_clone_seconds: %.4f\n", reread_s);
    std::printf("reread_after_clone_vs_first: %.3f\n", best);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t commits = 0, clone_files = 0;
    fs::path cache;
    bench::Shape shape = bench::Shape::Default;
    if (!bench::read_flags(argc, argv, {{"--commits", commits}, bench::shape_flag(shape), {"--cache", cache},
                                        {"--clone-files", clone_files}})) {
        return usage();
    }
    if ((commits == 0) == (clone_files == 0)) return usage();
    if (cache.empty()) cache = bench::default_cache();
    if (clone_files > 0) {
        try {
            bench::isolate_from_user_config(cache);
            return clone_reread(cache, clone_files);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "snapshot benchmark failed: %s\n", e.what());
            return 1;
        }
    }

    try {
        bench::isolate_from_user_config(cache);
        auto start = Clock::now();
        bench::SyntheticRepo repo = bench::synthetic_repo(cache, commits, shape);
        if (!repo.reused) {
            std::printf("built_repo_seconds: %.1f\n", std::chrono::duration<double>(Clock::now() - start).count());
        }
        auto root = repo_root(repo.path.string());
        if (!root) throw std::runtime_error(root.error());

        // What snapshot() runs, line by line in its order; the sync marks' lines depend on the repository.
        const std::vector<bench::GitLine> lines = bench::snapshot_lines(*root);
        std::uint64_t log_bytes = bench::time_lines(*root, lines).log_bytes;  // warms the page cache for both sides

        // Bare runs and first reads alternate, and each side keeps its best time, so load from
        // other processes on the machine hits both sides alike.
        const int reps = 3;
        double bare_s = 1e300, first_s = 1e300;
        bench::BestLines best_lines;
        SnapshotPtr snap;
        long peak_added_kb = -1;
        for (int rep = 0; rep < reps; ++rep) {
            const bench::LineTimes pass = bench::time_lines(*root, lines);
            bare_s = std::min(bare_s, pass.total());
            best_lines.add(pass);
            snap.reset();
            forget_cached_logs();
            reset_peak_rss();
            long before = status_kb("VmRSS");
            first_s = std::min(first_s, seconds_of([&] {
                auto read = velto::snapshot(*root);
                if (!read) throw std::runtime_error(read.error());
                snap = *read;
            }));
            // From the first read of the process only: later reads also see what the allocator
            // kept from earlier ones.
            if (peak_added_kb < 0) peak_added_kb = status_kb("VmHWM") - before;
        }

        SnapshotPtr again;
        double reread_s = best_of(reps, [&] {
            auto read = velto::snapshot(*root);
            if (!read) throw std::runtime_error(read.error());
            again = *read;
        });

        std::size_t rows = 0;
        long graph_peak_kb = -1;
        std::size_t graph_bytes = 0, graph_width = 0;
        double graph_s = best_of(reps, [&] {
            reset_peak_rss();
            const long before = status_kb("VmRSS");
            GraphRows layout = graph_rows(snap->commits);
            rows = layout.size();
            graph_bytes = layout.bytes();
            graph_width = layout.width();
            const long added = status_kb("VmHWM") - before;
            if (graph_peak_kb < 0 || added < graph_peak_kb) graph_peak_kb = added;
        });

        if (snap->commits.size() != repo.commits || rows != repo.commits || !again->commits.same_data(snap->commits) ||
            snap->incoming.remote_only.size() != 3 || snap->incoming.notice) {
            std::fprintf(stderr, "unexpected snapshot: %zu commits, %zu rows, %zu to pull\n", snap->commits.size(), rows,
                         snap->incoming.remote_only.size());
            return 1;
        }

        std::printf("commits: %llu\n", static_cast<unsigned long long>(commits));
        std::printf("log_bytes: %llu\n", static_cast<unsigned long long>(log_bytes));
        std::printf("bare_seconds: %.4f\n", bare_s);
        std::printf("first_read_seconds: %.4f\n", first_s);
        std::printf("first_read_vs_bare: %.3f\n", first_s / bare_s);
        std::printf("slowest_line_seconds: %.4f\n", best_lines.slowest());
        std::printf("first_read_vs_slowest_line: %.3f\n", first_s / best_lines.slowest());
        std::printf("reread_vs_first: %.3f\n", reread_s / first_s);
        std::printf("graph_rows_vs_first: %.3f\n", graph_s / first_s);
        std::printf("graph_lanes: %zu\n", graph_width);
        std::printf("graph_bytes_vs_log_bytes: %.3f\n", static_cast<double>(graph_bytes) / static_cast<double>(log_bytes));
        std::printf("graph_peak_rss_vs_log_bytes: %.3f\n", static_cast<double>(graph_peak_kb) * 1024.0 / static_cast<double>(log_bytes));
        std::printf("peak_rss_vs_log_bytes: %.3f\n", static_cast<double>(peak_added_kb) * 1024.0 / static_cast<double>(log_bytes));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "snapshot benchmark failed: %s\n", e.what());
        return 1;
    }
}

// bench/open --commits N [--shape default|many-refs] [--rounds R] [--cache DIR]
//
// Opening a large history in the program's real window: the window on a private Xvfb with a
// window manager (as bench/idle --window starts them), a fresh clone of the synthetic repository
// of N commits (built once with git fast-import and cached), the history page. Each round first
// runs the snapshot's git lines bare in the clone, one after another, then, with nothing kept of
// an earlier read, asks the window to open the clone as the open button does and times the
// request to the first frame that draws the new snapshot's history rows. Prints:
//   first_rows_vs_slowest_line  the open request to the first history rows drawn ÷ the slowest of
//                               the snapshot's git lines run bare (the log), each side's best of
//                               the rounds, which alternate
// The automatic fetch is off: what is measured is the open, not a fetch that may fall into it.
// The cache folder is $VELTO_BENCH_CACHE, else "cache" beside this executable.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/velto_app.h"
#include "app/window_main.h"
#include "bench_args.h"
#include "bench_timing.h"
#include "git/snapshot.h"
#include "snapshot_lines.h"
#include "support/chrome_harness.h"
#include "synthetic_repo.h"
#include "window_run.h"

namespace fs = std::filesystem;
using namespace velto;

namespace {

using WallClock = std::chrono::steady_clock;

int usage() {
    std::fprintf(stderr, "usage: open --commits N [--shape default|many-refs] [--rounds R] [--cache DIR]\n");
    return 2;
}

// Whether nothing of the automatic refresh runs: a round starts only then, so that its bare lines
// and its open have the machine to themselves as far as the program goes.
bool refresh_at_rest(const VeltoApp& app) {
    return !app.busy && !app.monitor.status_job && !app.monitor.head_job && !app.monitor.fetch_job &&
           !app.monitor.parked_fetch_job && !app.history_model_slot.receiver;
}

int open_rounds(const bench::SyntheticRepo& repo, int rounds) {
    bench::WindowRun run(repo, "velto-bench-open");
    const fs::path& work = run.work();
    const std::vector<bench::GitLine> lines = bench::snapshot_lines(work);
    // A clone leaves out what only the synthetic repository's own remote-tracking refs reach.
    const std::uint64_t commits = std::stoull(bench::run_git_plain(work, {"rev-list", "--all", "--count"}));
    (void)bench::time_lines(work, lines);  // warms the page cache for both sides

    enum class Phase { Starting, Resting, Opening, Done } phase = Phase::Starting;
    WallClock::time_point requested{}, deadline = WallClock::now() + std::chrono::minutes(2);
    bench::BestLines best_lines;
    double best_open = 1e300;
    int round = 0;
    SnapshotPtr before;  // what was shown when the round's open was asked for
    std::optional<double> adopted;  // when the round's snapshot was first on the page
    std::string failure;
    WindowHooks hooks;
    hooks.watch_every.reset();  // the window sleeps between frames as the program's own does
    hooks.after_frame = [&](VeltoApp& app, const fonts::FontSet&, const ShownFrame& frame) {
        const WallClock::time_point now = WallClock::now();
        switch (phase) {
            case Phase::Starting:
                app.monitor.auto_fetch = false;
                app.page = Page::History;
                phase = Phase::Resting;
                break;
            case Phase::Resting: {
                if (!refresh_at_rest(app)) {
                    if (now > deadline) failure = "the automatic refresh did not come to rest";
                    break;
                }
                // The bare lines run here, on the window's thread: no frame, and so no refresh of
                // the program's own, starts while they run.
                const bench::LineTimes pass = bench::time_lines(work, lines);
                best_lines.add(pass);
                forget_cached_logs();
                before = app.snapshot;
                requested = WallClock::now();
                app.load_repo(work.string());
                phase = Phase::Opening;
                deadline = requested + std::chrono::minutes(10);
                std::fprintf(stderr, "round %d: slowest bare line %.3f s\n", round + 1,
                             *std::max_element(pass.seconds.begin(), pass.seconds.end()));
                break;
            }
            case Phase::Opening: {
                if (now > deadline) failure = "the history rows did not come";
                if (app.error_message) failure = *app.error_message;
                if (!adopted && !app.busy && app.snapshot && app.snapshot != before) {
                    adopted = std::chrono::duration<double>(now - requested).count();
                }
                const history_model::ModelPtr& model = app.history_model_slot.model;
                // Drawn is enough: a round after the first draws the rows the screen already shows,
                // and an unchanged picture is not put on screen again.
                if (!frame.drawn || app.busy || !app.snapshot || app.snapshot == before || !model ||
                    !model->shows(*app.snapshot) || model->rows().empty()) {
                    break;
                }
                const double took = std::chrono::duration<double>(now - requested).count();
                best_open = std::min(best_open, took);
                std::fprintf(stderr, "round %d: snapshot on the page %.3f s, first rows %.3f s after the request\n",
                             round + 1, adopted.value_or(took), took);
                adopted.reset();
                if (app.snapshot->commits.size() != commits) failure = "not the commits git lists";
                phase = ++round < rounds ? Phase::Resting : Phase::Done;
                deadline = now + std::chrono::minutes(2);
                break;
            }
            case Phase::Done: break;
        }
        return failure.empty() && phase != Phase::Done;
    };
    run.run(hooks, failure);
    std::printf("commits: %llu\n", static_cast<unsigned long long>(commits));
    std::printf("slowest_line_seconds: %.4f\n", best_lines.slowest());
    std::printf("first_rows_seconds: %.4f\n", best_open);
    std::printf("first_rows_vs_slowest_line: %.3f\n", best_open / best_lines.slowest());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t commits = 0;
    unsigned rounds = 3;
    fs::path cache;
    bench::Shape shape = bench::Shape::Default;
    if (!bench::read_flags(argc, argv, {{"--commits", commits}, bench::shape_flag(shape), {"--rounds", rounds}, {"--cache", cache}})) {
        return usage();
    }
    if (commits == 0 || rounds == 0) return usage();
    if (cache.empty()) cache = bench::default_cache();
    try {
        bench::isolate_from_user_config(cache);
        const bench::SyntheticRepo repo = bench::synthetic_repo(cache, commits, shape);
        return open_rounds(repo, static_cast<int>(rounds));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "open benchmark failed: %s\n", e.what());
        return 1;
    }
}

// bench/push_load --commits N [--cache DIR]
//
// Opens the push dialog on a branch N commits ahead of its upstream (a linear chain built once with
// git fast-import and cached) and prints:
//   load_vs_one_log          PushDialog::load ÷ one run of the outgoing log it needs
//   undo_answers_vs_load     can_undo_commit of every row for 60 frames ÷ the load
//   strategy_vs_one_log      strategy with the oldest half ticked ÷ one run of the outgoing log
// The cache folder is $VELTO_BENCH_CACHE, else "cache" beside this executable.

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_args.h"
#include "bench_timing.h"
#include "push/selective_push.h"
#include "outgoing_repo.h"

namespace fs = std::filesystem;
using namespace velto;
using native_selective_push::PushDialog;

namespace {

using bench::best_of;

int usage() {
    std::fprintf(stderr, "usage: push_load --commits N [--cache DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t commits = 0;
    fs::path cache;
    if (!bench::read_flags(argc, argv, {{"--commits", commits}, {"--cache", cache}})) return usage();
    if (commits < 2) return usage();
    if (cache.empty()) cache = bench::default_cache();

    try {
        bench::isolate_from_user_config(cache);
        const bench::OpenedOutgoing repo = bench::open_outgoing(cache, commits);
        const int reps = 5;
        const double log_s = bench::best_outgoing_log_seconds(repo, reps);
        PushDialog dialog;
        double load_s = best_of(reps, [&] {
            auto loaded = PushDialog::load(*repo.snapshot);
            if (!loaded) throw std::runtime_error(loaded.error());
            dialog = std::move(*loaded);
        });
        if (dialog.commits.size() != commits || !dialog.selection) throw std::runtime_error("unexpected dialog");

        std::size_t undoable = 0;
        double undo_s = best_of(reps, [&] {
            undoable = 0;
            for (int frame = 0; frame < 60; ++frame) {
                for (std::size_t i = 0; i < dialog.commits.size(); ++i) undoable += dialog.can_undo_commit(i);
            }
        });
        if (undoable != 60 * commits) throw std::runtime_error("every row of a linear chain can be undone");

        auto sel = *dialog.selection;
        for (std::size_t i = 0; i < sel.commits.size() / 2; ++i) sel.commits[i].selected = true;
        double strategy_s = best_of(reps, [&] {
            auto answer = sel.strategy();
            if (!answer || !*answer) throw std::runtime_error("the oldest half goes directly");
        });

        std::printf("commits: %llu\n", static_cast<unsigned long long>(commits));
        std::printf("load_vs_one_log: %.2f\n", load_s / log_s);
        std::printf("undo_answers_vs_load: %.3f\n", undo_s / load_s);
        std::printf("strategy_vs_one_log: %.2f\n", strategy_s / log_s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "push_load: %s\n", e.what());
        return 1;
    }
    return 0;
}

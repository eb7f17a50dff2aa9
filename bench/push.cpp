// bench/push --outgoing N [--cache DIR]
//
// Opens the push dialog from the toolbar's entry point on a branch N commits ahead of its upstream
// (a linear chain built once with git fast-import and cached) and draws its first frame, then prints:
//   open_vs_log   opening plus the first frame ÷ one run of "git log" over the same range
// The cache folder is $VELTO_BENCH_CACHE, else "cache" beside this executable.
#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "app/fonts.h"
#include "app/modal_layer.h"
#include "app/velto_app.h"
#include "bench_args.h"
#include "bench_timing.h"
#include "headless_host.h"
#include "outgoing_repo.h"

namespace fs = std::filesystem;
using namespace velto;

namespace {

int usage() {
    std::fprintf(stderr, "usage: push --outgoing N [--cache DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t outgoing = 0;
    fs::path cache;
    if (!bench::read_flags(argc, argv, {{"--outgoing", outgoing}, {"--cache", cache}})) return usage();
    if (outgoing < 2) return usage();
    if (cache.empty()) cache = bench::default_cache();

    try {
        bench::isolate_from_user_config(cache);
        const bench::OpenedOutgoing repo = bench::open_outgoing(cache, outgoing);
        const int reps = 5;
        const double log_s = bench::best_outgoing_log_seconds(repo, reps);

        bench::HeadlessContext context;
        ManualClock clock;
        AppServices services{&clock, [](std::function<void()>, std::function<void(std::string)>) -> Result<void> { return {}; }};
        auto app = VeltoApp::with_recent({}, services);
        app->apply_snapshot(repo.snapshot, false);
        std::size_t rows = 0;
        auto frame = [&] {
            ImGui::NewFrame();
            app->draw_push_selection_dialog();
            modal_layer::end_frame();
            ImGui::Render();
            context.bake_new_glyphs();
        };
        // The glyphs of the dialog's texts are baked once, as a window does in its first frames.
        app->open_push_dialog();
        for (int i = 0; i < 3; ++i) frame();
        fonts::set_text_observer([&](std::string_view text, ImVec2) { rows += text == "撤销提交"; });
        const double open_s = bench::best_of(reps, [&] {
            app->push_dialog.reset();
            rows = 0;
            app->open_push_dialog();
            if (!app->push_dialog || app->push_dialog->commits.size() != outgoing) throw std::runtime_error("the dialog did not open");
            frame();
        });
        fonts::set_text_observer(nullptr);
        // Only the rows in view are drawn.
        if (rows == 0 || rows > 40) throw std::runtime_error("unexpected number of drawn rows: " + std::to_string(rows));

        std::printf("outgoing: %llu\n", static_cast<unsigned long long>(outgoing));
        std::printf("open_vs_log: %.2f\n", open_s / log_s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "push: %s\n", e.what());
        return 1;
    }
    return 0;
}

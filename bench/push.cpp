// bench/push --outgoing N [--cache DIR]
//
// Opens the push dialog on a branch N commits ahead of its upstream (a linear chain built once with
// git fast-import and cached), then prints:
//   open_vs_log                  opening (the read on its worker included) plus the first frame of
//                                the dialog ÷ one run of "git log" over the same range
//   click_frame_vs_steady_frame  the whole window's frame in which the toolbar's 推送 is clicked ÷ a
//                                steady frame of the same window with the pointer resting there
// The cache folder is $VELTO_BENCH_CACHE, else "cache" beside this executable.
#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "ui/fonts.h"
#include "ui/modal_layer.h"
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

// Thread bodies kept back and run when the benchmark says, outside the timed frames: what a
// click costs the frame is only what it does before its worker would start.
class HeldBodies {
public:
    Spawner spawner() {
        return [this](Work, std::function<void()> body, std::function<void(std::string)>) -> Result<void> {
            bodies_.push_back(std::move(body));
            return {};
        };
    }
    void run_all() {
        while (!bodies_.empty()) {
            std::vector<std::function<void()>> now = std::move(bodies_);
            bodies_.clear();
            for (auto& body : now) body();
        }
    }

private:
    std::vector<std::function<void()>> bodies_;
};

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
        ImGuiIO& io = ImGui::GetIO();
        ManualClock clock;
        HeldBodies held;
        auto app = VeltoApp::with_recent({}, AppServices{&clock, held.spawner()});
        app->monitor.auto_fetch = false;
        app->apply_snapshot(repo.snapshot, false);
        held.run_all();
        std::size_t rows = 0;
        auto dialog_frame = [&] {
            ImGui::NewFrame();
            app->draw_push_selection_dialog();
            modal_layer::end_frame();
            ImGui::Render();
            context.bake_new_glyphs();
        };
        auto open = [&] {
            app->push_dialog.reset();
            app->open_push_dialog();
            held.run_all();
            app->poll_push_load();
            if (!app->push_dialog || app->push_dialog->commits.size() != outgoing) {
                throw std::runtime_error("the dialog did not open");
            }
        };
        // The glyphs of the dialog's texts are baked once, as a window does in its first frames.
        open();
        for (int i = 0; i < 3; ++i) dialog_frame();
        fonts::set_text_observer([&](std::string_view text, ImVec2) { rows += text == "撤销提交"; });
        const double open_s = bench::best_of(reps, [&] {
            rows = 0;
            open();
            dialog_frame();
        });
        fonts::set_text_observer(nullptr);
        // Only the rows in view are drawn.
        if (rows == 0 || rows > 40) throw std::runtime_error("unexpected number of drawn rows: " + std::to_string(rows));
        app->push_dialog.reset();

        // The whole window, the pointer on the toolbar's 推送.
        bench::NoWindow host;
        ImVec2 pointer(-1, -1);
        bool down = false;
        auto window_frame = [&] {
            io.MousePos = pointer;
            io.MouseDown[0] = down;
            ImGui::NewFrame();
            app->update(host, false);
            ImGui::Render();
            context.bake_new_glyphs();
        };
        for (int i = 0; i < 30; ++i) {
            window_frame();
            held.run_all();
        }
        std::optional<ImVec2> tile;
        fonts::set_text_observer([&](std::string_view text, ImVec2 at) {
            if (text == "推送" && !tile) tile = ImVec2(at.x + 3, at.y + 6);
        });
        window_frame();
        fonts::set_text_observer(nullptr);
        if (!tile) throw std::runtime_error("the toolbar's 推送 was not drawn");
        pointer = *tile;
        for (int i = 0; i < 10; ++i) window_frame();

        constexpr int kSteadyFrames = 200;
        const double steady_s = bench::best_of(reps, [&] {
                                    for (int i = 0; i < kSteadyFrames; ++i) window_frame();
                                }) /
                                kSteadyFrames;
        double click_s = 1e300;
        for (int rep = 0; rep < reps; ++rep) {
            down = true;
            window_frame();
            down = false;
            // The button answers when it is released.
            click_s = std::min(click_s, bench::seconds_of(window_frame));
            if (!app->push_load) throw std::runtime_error("the click did not start reading the dialog");
            held.run_all();
            window_frame();
            if (!app->push_dialog || app->push_dialog->commits.size() != outgoing) {
                throw std::runtime_error("the click did not open the dialog");
            }
            app->push_dialog.reset();
            for (int i = 0; i < 5; ++i) window_frame();
        }

        std::printf("outgoing: %llu\n", static_cast<unsigned long long>(outgoing));
        std::printf("open_vs_log: %.2f\n", open_s / log_s);
        std::printf("steady_frame_ms: %.3f\n", steady_s * 1000);
        std::printf("click_frame_ms: %.3f\n", click_s * 1000);
        std::printf("click_frame_vs_steady_frame: %.2f\n", click_s / steady_s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "push: %s\n", e.what());
        return 1;
    }
    return 0;
}

// bench/history --commits N [--shape default|many-refs] [--cache DIR]
//
// The history page of a headless application (the whole window's frame: logic, drawing and the
// toolkit's render) over a synthetic repository of N commits and one of 1,000. Prints:
//   frame_vs_small         a steady frame at N commits ÷ a steady frame at 1,000, same run
//   graph_width_vs_table   the graph column's width as the page opens ÷ the table's width
//   search_vs_first        an author search over N commits until its rows and lanes are ready ÷ the
//                          first read of the repository
//   scope_switch_vs_first  switching from all branches to `main` until its rows are ready ÷ the first read
// The cache folder is $VELTO_BENCH_CACHE, else "cache" beside this executable.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ui/fonts.h"
#include "app/chrome.h"
#include "app/velto_app.h"
#include "bench_args.h"
#include "bench_timing.h"
#include "headless_host.h"
#include "git/snapshot.h"
#include "history/history_model.h"
#include "synthetic_repo.h"

namespace fs = std::filesystem;
using namespace velto;
using native_branch_tree::BranchScope;

namespace {

using bench::NoWindow;

struct PageFrame {
    double seconds = 0;      // one steady frame
    double graph_share = 0;  // the graph column's width ÷ the table's, as it opens
};

// The table's child window of the page, by the last part of its name.
ImGuiWindow* table_window() {
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        std::string_view name = w->Name;
        const auto slash = name.rfind('/');
        if (slash != std::string_view::npos && name.substr(slash + 1).starts_with("history-table_")) return w;
    }
    return nullptr;
}

// One steady frame of the history page over `snap`, scrolled to the middle.
PageFrame frame_seconds(const SnapshotPtr& snap) {
    bench::HeadlessContext context;
    ImGuiIO& io = ImGui::GetIO();
    // As the window's OpenGL 3 renderer: a wide graph may pass 2^16 vertices in one list.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    ManualClock clock;
    // Background work runs on the spot: the model is there by the next frame.
    AppServices services{&clock, [](Work, std::function<void()> body, std::function<void(std::string)>) -> Result<void> {
                             body();
                             return {};
                         }};
    auto app = VeltoApp::with_recent({}, services);
    app->apply_snapshot(snap, false);
    app->page = Page::History;
    NoWindow host;
    int wheel = 0;
    auto frame = [&] {
        io.MousePos = ImVec2(700, 300);
        io.MouseWheel = wheel-- > 0 ? -200.0f : 0.0f;
        ImGui::NewFrame();
        app->update(host, false);
        ImGui::Render();
        context.bake_new_glyphs();
    };
    frame();
    // As it opens: where the header puts the message column, against the table's width.
    float graph_left = 0, message_left = 0;
    fonts::set_text_observer([&](std::string_view text, ImVec2 at) {
        if (text == "图谱") graph_left = at.x;
        if (text == "提交说明 / 分支") message_left = at.x;
    });
    frame();
    fonts::set_text_observer(nullptr);
    ImGuiWindow* table = table_window();
    if (!table || message_left <= graph_left) throw std::runtime_error("the history page did not draw its header");
    const double graph_share = (message_left - graph_left) / table->InnerRect.GetWidth();
    wheel = 20;  // scroll some way down, off the first rows
    for (int i = 0; i < 40; ++i) frame();
    const auto& model = app->history_model_slot.model;
    if (!model || !model->shows(*snap) || model->rows().size() != snap->commits.size()) {
        throw std::runtime_error("the history page did not show every commit");
    }
    std::size_t ids = 0;
    fonts::set_text_observer([&](std::string_view text, ImVec2) { ids += text.size() == 7; });
    frame();
    fonts::set_text_observer(nullptr);
    if (ids < 10) throw std::runtime_error("the history page did not draw its rows");
    constexpr int kFrames = 300;
    const double seconds = bench::best_of(5, [&] {
                               for (int i = 0; i < kFrames; ++i) frame();
                           }) /
                           kFrames;
    return {seconds, graph_share};
}

int usage() {
    std::fprintf(stderr, "usage: history --commits N [--shape default|many-refs] [--cache DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t commits = 0;
    bench::Shape shape = bench::Shape::Default;
    fs::path cache;
    if (!bench::read_flags(argc, argv, {{"--commits", commits}, bench::shape_flag(shape), {"--cache", cache}})) return usage();
    if (commits < 1000) return usage();
    if (cache.empty()) cache = bench::default_cache();
    try {
        bench::isolate_from_user_config(cache);
        const bench::SyntheticRepo small_repo = bench::synthetic_repo(cache, 1000, shape);
        const bench::SyntheticRepo large_repo = bench::synthetic_repo(cache, commits, shape);
        SnapshotPtr small, large;
        auto read = [](const fs::path& path) {
            auto s = velto::snapshot(path);
            if (!s) throw std::runtime_error(s.error());
            return *s;
        };
        small = read(small_repo.path);
        double first_s = 1e300;
        for (int rep = 0; rep < 3; ++rep) {
            large.reset();
            forget_cached_logs();
            first_s = std::min(first_s, bench::seconds_of([&] { large = read(large_repo.path); }));
        }

        const history_model::Key all{large->commits, BranchScope::all(), true, ""};
        const history_model::ModelPtr base = history_model::build(large, all, nullptr);
        history_model::Key search = all;
        search.search = history_model::normalize_search("Alice");
        history_model::Key main_only = all;
        main_only.scope = BranchScope::local("main");
        std::size_t found = 0, on_main = 0;
        const double search_s = bench::best_of(3, [&] { found = history_model::build(large, search, base)->rows().size(); });
        const double scope_s = bench::best_of(3, [&] { on_main = history_model::build(large, main_only, base)->rows().size(); });
        if (found == 0 || on_main == 0) throw std::runtime_error("the search or the scope found nothing");

        double small_s = 1e300, large_s = 1e300, graph_share = 0;
        for (int round = 0; round < 2; ++round) {
            small_s = std::min(small_s, frame_seconds(small).seconds);
            const PageFrame page = frame_seconds(large);
            large_s = std::min(large_s, page.seconds);
            graph_share = page.graph_share;
        }
        std::printf("commits: %llu\n", static_cast<unsigned long long>(large->commits.size()));
        std::printf("lanes: %zu\n", base->lanes().width());
        std::printf("first_read_seconds: %.4f\n", first_s);
        std::printf("small_frame_ms: %.3f\n", small_s * 1000);
        std::printf("frame_ms: %.3f\n", large_s * 1000);
        std::printf("frame_vs_small: %.2f\n", large_s / small_s);
        std::printf("graph_width_vs_table: %.3f\n", graph_share);
        std::printf("search_vs_first: %.3f\n", search_s / first_s);
        std::printf("scope_switch_vs_first: %.3f\n", scope_s / first_s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "history benchmark failed: %s\n", e.what());
        return 1;
    }
    return 0;
}

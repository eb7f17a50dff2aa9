// bench/branches --branches N
//
// The drawing cost of many branches. Two applications hold a snapshot with N local and N
// remote-tracking branches, and with 10 of each; a steady frame draws the sidebar's branch lists
// and the branches page, both only as far as they are visible. Prints:
//   frame_vs_small   a steady frame with N branches of each kind ÷ the same frame with 10
#include <imgui.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/velto_app.h"
#include "bench_args.h"
#include "bench_timing.h"

namespace fs = std::filesystem;
using namespace velto;

namespace {

// Branch names as repositories have them: grouped by a prefix, numbered, of mixed case.
std::string branch_name(std::size_t i) {
    static const char* const kGroups[] = {"feature", "fix", "Release", "topic/team"};
    char number[16];
    std::snprintf(number, sizeof number, "%05zu", i);
    return std::string(kGroups[i % 4]) + "/item-" + number;
}

SnapshotPtr snapshot_with(std::size_t branches) {
    auto s = std::make_shared<Snapshot>();
    s->root = "/velto-bench/branches";
    s->branch = branch_name(0);
    s->head = std::string(40, 'a');
    s->upstream = "origin/" + branch_name(0);
    for (std::size_t i = 0; i < branches; ++i) {
        std::string tip = std::string(36, 'b') + std::to_string(1000 + i % 9000);
        s->local_heads.emplace(branch_name(i), tip);
        s->remote_branches.emplace("origin/" + branch_name(i), RemoteBranch{tip});
    }
    for (const auto& [name, tip] : s->local_heads) s->local_branches.push_back(name);
    std::sort(s->local_branches.begin(), s->local_branches.end());
    return s;
}

struct Held {
    Spawner spawner() {
        return [](Work, std::function<void()>, std::function<void(std::string)>) -> Result<void> { return {}; };
    }
};

// One frame as the window lays it out: the side panel with the branch lists, the central panel
// with the branches page.
void frame(VeltoApp& app) {
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 60));
    ImGui::SetNextWindowSize(ImVec2(220, display.y - 60));
    ImGui::Begin("##bench-sidebar", nullptr, flags & ~ImGuiWindowFlags_NoScrollbar);
    app.draw_branch_lists();
    ImGui::End();
    ImGui::SetNextWindowPos(ImVec2(220, 60));
    ImGui::SetNextWindowSize(ImVec2(display.x - 220, display.y - 90));
    ImGui::Begin("##bench-central", nullptr, flags);
    app.draw_central_page();
    ImGui::End();
    ImGui::Render();
}

double frame_seconds(VeltoApp& app, int reps, int frames) {
    return bench::best_of(reps, [&] {
               for (int i = 0; i < frames; ++i) frame(app);
           }) /
           frames;
}

std::unique_ptr<VeltoApp> app_with(std::size_t branches, ManualClock& clock, Held& held) {
    auto app = VeltoApp::with_recent({}, AppServices{&clock, held.spawner(), true});
    app->snapshot = snapshot_with(branches);
    app->repo_path = app->snapshot->root;
    app->page = Page::Branches;
    return app;
}

int usage() {
    std::fprintf(stderr, "usage: branches --branches N\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t branches = 10000;
    if (!bench::read_flags(argc, argv, {{"--branches", branches}})) return usage();
    try {
        std::string templ = (fs::temp_directory_path() / "velto-bench-branches-XXXXXX").string();
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
        const fs::path root = templ;
        // The stores live in a home of their own; the user's are never read.
        bench::isolate_from_user_config(root);

        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1440, 900);
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));

        ManualClock clock;
        Held held;
        auto large = app_with(branches, clock, held);
        auto small = app_with(10, clock, held);
        // The first frames sort the remote names and settle the windows; then the frames are steady.
        for (int i = 0; i < 5; ++i) {
            frame(*large);
            frame(*small);
        }
        const int frames = 50;
        const int reps = 10;
        double with_many = 1e300, with_few = 1e300;
        // Interleaved, so a noisy neighbour hits both sides alike.
        for (int round = 0; round < 3; ++round) {
            with_few = std::min(with_few, frame_seconds(*small, reps, frames));
            with_many = std::min(with_many, frame_seconds(*large, reps, frames));
        }
        std::printf("frame_vs_small: %.2f\n", with_many / with_few);
        std::fprintf(stderr, "frame with %zu branches of each kind: %.1f us, with 10: %.1f us\n", branches,
                     with_many * 1e6, with_few * 1e6);
        large.reset();
        small.reset();
        ImGui::DestroyContext();
        std::error_code ec;
        fs::remove_all(root, ec);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "branches: %s\n", e.what());
        return 1;
    }
    return 0;
}

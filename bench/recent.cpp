// bench/recent --repos N
//
// The per-frame cost of a long recent list. Builds N folders holding ".git", all bound and
// confirmed to the active identity, with settled access checks and counts, and prints:
//   frame_vs_empty_list   the frame's logic steps with N entries ÷ the same steps with none
// Background work is never run: the spawner keeps every thread body unrun, so only the GUI
// thread's share of a frame is measured.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/velto_app.h"
#include "bench_args.h"
#include "bench_timing.h"

namespace fs = std::filesystem;
using namespace velto;

namespace {

struct Held {
    std::vector<std::function<void()>> bodies;
    Spawner spawner() {
        return [this](Work, std::function<void()> body, std::function<void(std::string)>) -> Result<void> {
            bodies.push_back(std::move(body));
            return {};
        };
    }
};

// The fastest of `reps` runs of `frames` frames, per frame, in seconds.
double frame_seconds(VeltoApp& app, int reps, int frames) {
    return bench::best_of(reps, [&] {
               for (int i = 0; i < frames; ++i) app.update_logic(false);
           }) /
           frames;
}

// An application whose recent list holds `paths`, every one bound, confirmed, accessible and
// counted, with the first one open, after enough frames that nothing more is due.
std::unique_ptr<VeltoApp> settled_app(const std::vector<std::string>& paths, ManualClock& clock, Held& held) {
    auto app = VeltoApp::with_recent(paths, AppServices{&clock, held.spawner()});
    auto profile = native_identity::IdentityProfile::create("工作 " + std::to_string(paths.size()), "Zhang San", "zhang@example.com");
    if (!profile) throw std::runtime_error("identity");
    profile->auth_entries.push_back({"https://git.example.com", "alice", false});
    if (auto saved = app->identity_store.upsert(*profile); !saved) throw std::runtime_error(saved.error().display());
    if (auto set = app->identity_store.set_active(profile->id); !set) throw std::runtime_error(set.error().display());
    app->sync_identity_profiles();
    app->show_all_recent = false;
    for (const std::string& path : paths) {
        app->repo_bindings.bindings.push_back({path, profile->id, true, {}});
    }
    if (!paths.empty()) app->repo_path = paths.front();
    for (int i = 0; i < 5; ++i) app->update_logic(false);
    for (const std::string& path : paths) {
        app->recent_checks[path] = RecentCheck::accessible();
        app->recent_check_times[path] = clock.now();
        app->recent_behind[path] = 1;
        app->recent_behind_times[path] = clock.now();
        app->recent_dirty[path] = 2;
        app->recent_dirty_times[path] = clock.now();
    }
    app->recent_check_receiver.reset();
    app->behind_workers.clear();
    app->dirty_workers.clear();
    for (int i = 0; i < 5; ++i) app->update_logic(false);
    return app;
}

int usage() {
    std::fprintf(stderr, "usage: recent --repos N\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t repos = 500;
    if (!bench::read_flags(argc, argv, {{"--repos", repos}})) return usage();
    try {
        std::string templ = (fs::temp_directory_path() / "velto-bench-recent-XXXXXX").string();
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
        const fs::path root = templ;
        // The stores and the recent list live in a home of their own; the user's are never read.
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::unsetenv("APPDATA");
        ::unsetenv("USERPROFILE");
        fs::create_directories(root / "home");

        std::vector<std::string> paths;
        for (std::size_t i = 0; i < repos; ++i) {
            fs::path dir = root / "repos" / ("repository-" + std::to_string(i));
            fs::create_directories(dir / ".git");
            paths.push_back(fs::canonical(dir).string());
        }

        ManualClock clock;
        Held held_full, held_empty;
        auto full = settled_app(paths, clock, held_full);
        auto empty = settled_app({}, clock, held_empty);
        const int frames = 200;
        const int reps = 15;
        double with_list = 1e300, without = 1e300;
        // Interleaved, so a noisy neighbour hits both sides alike.
        for (int round = 0; round < 3; ++round) {
            without = std::min(without, frame_seconds(*empty, reps, frames * 10));
            with_list = std::min(with_list, frame_seconds(*full, reps, frames));
        }
        std::printf("frame_vs_empty_list: %.2f\n", with_list / without);
        std::fprintf(stderr, "frame with %zu entries: %.1f us, empty list: %.2f us\n", repos, with_list * 1e6,
                     without * 1e6);
        std::error_code ec;
        fs::remove_all(root, ec);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "recent: %s\n", e.what());
        return 1;
    }
    return 0;
}

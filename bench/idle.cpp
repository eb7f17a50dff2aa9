// bench/idle --commits N [--seconds S] [--cache DIR]
// bench/idle --window [--minimised] [--commits N] [--seconds S] [--cache DIR]
//
// What an open repository costs while the user does nothing. Opens a synthetic repository of N
// commits in a headless application with the real clock, threads and automatic refresh (HEAD every
// second, status every five seconds, automatic fetch off), runs the frame's logic at the window's
// repaint pace of 100 ms for S seconds of real time (30 by default) and prints:
//   monitor_cpu_vs_wall       CPU time of the process and of the git runs it waited for ÷ wall time
//   monitor_cpu_vs_git_start  the same CPU per second ÷ the CPU of one bare git start (`git
//                             --version` through the runner, measured in this run): how many
//                             bare git starts a second the idle repository costs
// Drawing is left out: the frame's logic and the background reads are what is measured.
//
// With --window it runs the program's real window on a private Xvfb with a window manager (as the
// window tests start them) with a fresh clone of the synthetic repository open, whose origin is
// that repository on the disk, automatic fetch on as a new user has it, pointer still; after the
// repository has opened and settled it measures S seconds (30 by default) and prints:
//   window_cpu_vs_wall        CPU time of the program (drawing, OpenGL, the automatic refresh and
//                             fetch, the recent list's checks) and of every git it ran ÷ wall time
// The X server and the window manager are not counted (they are the desktop's, not the program's).
// N is 10000 by default for the window. With --minimised the window is minimised once it has
// settled, and the same figure is measured while it stays so.
// The cache folder is $VELTO_BENCH_CACHE, else "cache" beside this executable.
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <GLFW/glfw3.h>

#include "app/velto_app.h"
#include "app/window_main.h"
#include "bench_args.h"
#include "bench_timing.h"
#include "git/runner.h"
#include "support/chrome_harness.h"
#include "synthetic_repo.h"
#include "window_run.h"

namespace fs = std::filesystem;
using namespace velto;

namespace {

using WallClock = std::chrono::steady_clock;
constexpr auto kFramePace = std::chrono::milliseconds(100);

double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The CPU of one git start that does nothing, through the same runner: what a process start
// costs on this machine, against which the monitor's share is read.
double git_start_cpu(const fs::path& cwd) {
    constexpr int kRuns = 20;
    const double before = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
    for (int i = 0; i < kRuns; ++i) {
        auto run = command_output_with_env_timeout(cwd, {"--version"}, {}, kGitTimeout);
        if (!run || !run->success()) throw std::runtime_error("git --version failed");
    }
    return (cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - before) / kRuns;
}

int usage() {
    std::fprintf(stderr, "usage: idle --commits N [--seconds S] [--cache DIR]\n"
                         "       idle --window [--minimised] [--commits N] [--seconds S] [--cache DIR]\n");
    return 2;
}

// The window's figure: see the top of this file.
int window_idle(const bench::SyntheticRepo& repo, double seconds, bool minimised) {
    bench::WindowRun run(repo, "velto-bench-window");
    const fs::path& work = run.work();

    enum class Phase { Opening, Settling, Minimising, Measuring, Done } phase = Phase::Opening;
    WallClock::time_point phase_end = WallClock::now() + std::chrono::minutes(10);
    double cpu_before = 0, children_before = 0, cpu = 0, children = 0, wall = 0;
    WallClock::time_point start{};
    int frames = 0, drawn = 0, swaps_before = 0, swaps = 0;
    bool minimise_seen = false;
    std::string failure;
    WindowHooks hooks;
    // The window sleeps between frames as the program's own does.
    hooks.watch_every.reset();
    auto start_measuring = [&](const ShownFrame& frame, WallClock::time_point now) {
        phase = Phase::Measuring;
        cpu_before = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
        children_before = cpu_seconds(RUSAGE_CHILDREN);
        swaps_before = frame.swaps;
        start = now;
        phase_end = now + std::chrono::duration_cast<WallClock::duration>(std::chrono::duration<double>(seconds));
    };
    hooks.after_frame = [&](VeltoApp& app, const fonts::FontSet&, const ShownFrame& frame) {
        const WallClock::time_point now = WallClock::now();
        switch (phase) {
            case Phase::Opening:
                if (frame.index == 0) app.load_repo(work.string());
                if (app.snapshot && !app.busy) {
                    if (app.error_message) failure = *app.error_message;
                    phase = Phase::Settling;
                    // The first fetch, status read and the recent list's first checks are done by then.
                    phase_end = now + std::chrono::seconds(8);
                } else if (now > phase_end) {
                    failure = "the repository did not open";
                }
                break;
            case Phase::Settling:
                if (now < phase_end) break;
                if (!minimised) {
                    start_measuring(frame, now);
                    break;
                }
                // The window manager minimises the window; the loop sees it in a later frame.
                glfwIconifyWindow(glfwGetCurrentContext());
                phase = Phase::Minimising;
                phase_end = now + std::chrono::seconds(10);
                break;
            case Phase::Minimising:
                if (!frame.drawn && !minimise_seen) {
                    minimise_seen = true;
                    // What the window manager does about it is over by then.
                    phase_end = now + std::chrono::seconds(2);
                } else if (!minimise_seen && now > phase_end) {
                    failure = "the window was not minimised";
                } else if (minimise_seen && now >= phase_end) {
                    start_measuring(frame, now);
                }
                break;
            case Phase::Measuring:
                ++frames;
                if (frame.drawn) ++drawn;
                if (now < phase_end) break;
                if (minimised && drawn > 0) failure = "the minimised window drew frames";
                cpu = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
                children = cpu_seconds(RUSAGE_CHILDREN) - children_before;
                wall = std::chrono::duration<double>(now - start).count();
                swaps = frame.swaps - swaps_before;
                if (app.monitor.local_error) failure = *app.monitor.local_error;
                if (app.monitor.remote_state.kind != native_auto_refresh::RemoteState::Kind::Reachable) {
                    failure = "the automatic fetch did not reach the remote: " + app.monitor.summary(now);
                }
                phase = Phase::Done;
                break;
            case Phase::Done: break;
        }
        return failure.empty() && phase != Phase::Done;
    };
    run.run(hooks, failure);
    std::printf("window_cpu_vs_wall: %.4f\n", cpu / wall);
    std::fflush(stdout);
    std::fprintf(stderr, "window%s, %llu commits, %.1f s: %d frames, %d drawn, %d put on screen; cpu %.3f s (git %.3f s)\n",
                 minimised ? " minimised" : "", static_cast<unsigned long long>(repo.commits), wall, frames, drawn, swaps,
                 cpu, children);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t commits = 0;
    double seconds = 30.0;
    fs::path cache;
    bool window = false, minimised = false;
    // "--window" and "--minimised" take no value: they are taken out before the pairs are read.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::string_view(argv[i]) == "--window") {
            window = true;
        } else if (i > 0 && std::string_view(argv[i]) == "--minimised") {
            minimised = true;
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (!bench::read_flags(static_cast<int>(rest.size()), rest.data(),
                           {{"--commits", commits}, {"--seconds", seconds}, {"--cache", cache}})) {
        return usage();
    }
    if (minimised && !window) return usage();
    if (window && commits == 0) commits = 10000;
    if (commits == 0 || !(seconds > 0)) return usage();
    if (cache.empty()) cache = bench::default_cache();

    try {
        bench::isolate_from_user_config(cache);
        const bench::SyntheticRepo repo = bench::synthetic_repo(cache, commits);
        if (window) return window_idle(repo, seconds, minimised);
        // The application's own files (recent list, stores) go to a home of this run.
        std::string home = (fs::temp_directory_path() / "velto-bench-idle-XXXXXX").string();
        if (!::mkdtemp(home.data())) throw std::runtime_error("mkdtemp");
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("APPDATA");
        ::unsetenv("USERPROFILE");

        auto app = VeltoApp::with_recent({});
        app->monitor.auto_fetch = false;
        app->load_repo(repo.path.string());
        const WallClock::time_point load_deadline = WallClock::now() + std::chrono::minutes(10);
        while (app->busy || !app->snapshot) {
            if (WallClock::now() > load_deadline) throw std::runtime_error("the repository did not open");
            std::this_thread::sleep_for(kFramePace);
            app->update_logic(false);
        }
        if (app->error_message) throw std::runtime_error(*app->error_message);
        if (app->snapshot->commits.size() != repo.commits) throw std::runtime_error("unexpected commit count");

        // One status read settles the caches the steady state uses.
        const WallClock::time_point warm_until = WallClock::now() + std::chrono::milliseconds(5500);
        while (WallClock::now() < warm_until) {
            std::this_thread::sleep_for(kFramePace);
            app->update_logic(false);
        }

        const double cpu_before = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
        const double children_before = cpu_seconds(RUSAGE_CHILDREN);
        const WallClock::time_point start = WallClock::now();
        const WallClock::time_point end = start + std::chrono::duration_cast<WallClock::duration>(std::chrono::duration<double>(seconds));
        WallClock::time_point next = start;
        std::uint64_t frames = 0, adopted = 0;
        SnapshotPtr shown = app->snapshot;
        while (WallClock::now() < end) {
            next += kFramePace;
            std::this_thread::sleep_until(next);
            app->update_logic(false);
            ++frames;
            if (app->snapshot != shown) {
                shown = app->snapshot;
                ++adopted;
            }
        }
        const double wall = std::chrono::duration<double>(WallClock::now() - start).count();
        const double cpu = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
        const double children = cpu_seconds(RUSAGE_CHILDREN) - children_before;
        if (app->monitor.local_error) throw std::runtime_error(*app->monitor.local_error);
        if (adopted == 0) throw std::runtime_error("no status read was adopted");

        const double start_cpu = git_start_cpu(repo.path);

        std::printf("monitor_cpu_vs_wall: %.4f\n", cpu / wall);
        std::printf("monitor_cpu_vs_git_start: %.2f\n", cpu / wall / start_cpu);
        std::fflush(stdout);
        std::fprintf(stderr, "%llu commits, %.1f s: %llu frames, %llu snapshots adopted; cpu %.3f s (git %.3f s); one bare git start %.1f ms\n",
                     static_cast<unsigned long long>(repo.commits), wall, static_cast<unsigned long long>(frames),
                     static_cast<unsigned long long>(adopted), cpu, children, start_cpu * 1000.0);
        app.reset();
        std::error_code ec;
        fs::remove_all(home, ec);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "idle benchmark failed: %s\n", e.what());
        return 1;
    }
    return 0;
}

#pragma once
// What every benchmark needs around its measurements: wall-clock timing, best of several runs,
// and git kept away from the user's own configuration.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

namespace velto::bench {

using BenchClock = std::chrono::steady_clock;

inline double seconds_of(const std::function<void()>& f) {
    auto start = BenchClock::now();
    f();
    return std::chrono::duration<double>(BenchClock::now() - start).count();
}

inline double best_of(int reps, const std::function<void()>& f) {
    double best = 1e300;
    for (int i = 0; i < reps; ++i) best = std::min(best, seconds_of(f));
    return best;
}

// HOME below `folder`, no system configuration and no repository overrides from the caller, so the
// developer's own git configuration or another repository never reaches the measured runs.
inline void isolate_from_user_config(const std::filesystem::path& folder) {
    std::filesystem::path home = folder / "home";
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    for (const char* name : {"XDG_CONFIG_HOME", "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR",
                             "GIT_CONFIG_GLOBAL"}) {
        ::unsetenv(name);
    }
}

}  // namespace velto::bench

// bench/lock_race --seconds S [--files N] [--cache DIR] [--pauses]
//
// A user's own git beside the program: a fresh clone of a repository of N files (3,000 by default,
// one commit, its origin the repository on the disk) is open in a headless application with the
// real clock, threads and automatic refresh (automatic fetch on, as a new user has it), its frame
// logic run at the window's repaint pace of 100 ms, while the user's loop changes 40 files, runs
// `git add -A` and `git commit` as fast as it goes, for S seconds (120 by default). Prints:
//   user_git_runs         the git commands of the user's loop
//   user_lock_failures    those refused because index.lock was taken (target 0: the program never
//                         holds the index lock a user's git needs)
//   user_other_failures   those that failed otherwise (0 on a sound run)
//   monitor_snapshots     snapshots the automatic refresh adopted meanwhile (it was watching)
// With --pauses the user works as people do: 9 to 16 seconds pass before each of the loop's git
// commands (changes, `git add -A`, `git commit`, a switch to the other branch), so the program's
// write-back of racily clean entries finds the index at rest and runs between them. Prints also
//   write_backs           how often the index changed while the user paused (target above 0: the
//                         write-back was measured)
// The user's own automatic gc is off in the clone: it locks refs against the user's next commit
// by itself, which is not the race measured here.
// The cache folder is $VELTO_BENCH_CACHE, else "cache" beside this executable.
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/velto_app.h"
#include "bench_args.h"
#include "bench_timing.h"
#include "synthetic_repo.h"

namespace fs = std::filesystem;
using namespace velto;

namespace {

using WallClock = std::chrono::steady_clock;
constexpr auto kFramePace = std::chrono::milliseconds(100);
constexpr std::uint64_t kChangedPerRound = 40;

struct UserTally {
    std::uint64_t runs = 0;
    std::uint64_t lock_failures = 0;
    std::uint64_t other_failures = 0;
    std::uint64_t write_backs = 0;  // the index changed while the user did nothing
    std::string first_other;        // what the first other failure said
};

// One git command of the user's; true when it went through.
bool user_git(const fs::path& work, const std::vector<std::string>& args, UserTally& tally) {
    ++tally.runs;
    bench::GitEnd end = bench::run_git_unchecked(work, args);
    if (end.status == 0) return true;
    if (end.err.find("index.lock") != std::string::npos) {
        ++tally.lock_failures;
    } else {
        if (tally.other_failures++ == 0) tally.first_other = args[0] + ": " + end.err;
    }
    return false;
}

// The user's loop until `stop`: each round appends a line to the next 40 files, stages all and
// commits. A refused `git add` leaves its changes to the next round's.
UserTally user_loop(const fs::path& work, std::uint64_t files, const std::atomic<bool>& stop) {
    UserTally tally;
    std::uint64_t next = 0;
    for (std::uint64_t round = 0; !stop.load(); ++round) {
        for (std::uint64_t k = 0; k < kChangedPerRound; ++k, ++next) {
            std::ofstream(work / bench::many_files_path(next % files), std::ios::app) << "round " << round << "\n";
        }
        if (!user_git(work, {"add", "-A"}, tally)) continue;
        user_git(work, {"commit", "-q", "-m", "round " + std::to_string(round)}, tally);
    }
    return tally;
}

// The index file as the file system sees it: a new write is a new file.
std::string index_stamp(const fs::path& work) {
    struct stat st {};
    if (::stat((work / ".git" / "index").c_str(), &st) != 0) return "none";
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// The same loop with a person's pauses before each git command; a pause cut short by `stop` ends it.
UserTally user_loop_with_pauses(const fs::path& work, std::uint64_t files, const std::atomic<bool>& stop) {
    UserTally tally;
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause_ms(9000, 16000);
    std::string seen = index_stamp(work);
    const auto pause = [&] {
        const auto until = WallClock::now() + std::chrono::milliseconds(pause_ms(random));
        while (WallClock::now() < until) {
            if (stop.load()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (index_stamp(work) != seen) ++tally.write_backs;
        return true;
    };
    const auto git = [&](const std::vector<std::string>& args) {
        const bool ok = user_git(work, args, tally);
        seen = index_stamp(work);
        return ok;
    };
    std::uint64_t next = 0;
    bool on_side = false;
    for (std::uint64_t round = 0;; ++round) {
        if (!pause()) break;
        for (std::uint64_t k = 0; k < kChangedPerRound; ++k, ++next) {
            std::ofstream(work / bench::many_files_path(next % files), std::ios::app) << "round " << round << "\n";
        }
        if (!pause()) break;
        if (!git({"add", "-A"})) continue;
        if (!pause()) break;
        if (!git({"commit", "-q", "-m", "round " + std::to_string(round)})) continue;
        if (!pause()) break;
        on_side = !on_side;
        git({"switch", "-q", on_side ? "side" : "main"});
    }
    return tally;
}

int usage() {
    std::fprintf(stderr, "usage: lock_race --seconds S [--files N] [--cache DIR] [--pauses]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 120.0;
    std::uint64_t files = 3000;
    fs::path cache;
    bool pauses = false;
    std::vector<char*> args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--pauses") {
            pauses = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    argc = static_cast<int>(args.size());
    argv = args.data();
    if (!bench::read_flags(argc, argv, {{"--seconds", seconds}, {"--files", files}, {"--cache", cache}})) return usage();
    if (!(seconds > 0) || files < kChangedPerRound) return usage();
    if (cache.empty()) cache = bench::default_cache();

    try {
        bench::isolate_from_user_config(cache);
        const fs::path source = bench::many_files_repo(cache, files);
        std::string tmp = (fs::temp_directory_path() / "velto-bench-lock-race-XXXXXX").string();
        if (!::mkdtemp(tmp.data())) throw std::runtime_error("mkdtemp");
        const fs::path work = fs::path(tmp) / "work";
        bench::run_git_plain(tmp, {"clone", "-q", source.string(), work.string()});
        for (const auto& [key, value] : {std::pair{"user.name", "User"}, std::pair{"user.email", "user@example.com"},
                                         std::pair{"gc.auto", "0"}, std::pair{"maintenance.auto", "false"}}) {
            bench::run_git_plain(work, {"config", key, value});
        }
        bench::run_git_plain(work, {"branch", "side"});

        // The application's own files (recent list, stores) go to a home of this run.
        const fs::path home = fs::path(tmp) / "home";
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("APPDATA");
        ::unsetenv("USERPROFILE");

        auto app = VeltoApp::with_recent({});
        app->load_repo(work.string());
        const WallClock::time_point load_deadline = WallClock::now() + std::chrono::minutes(5);
        while (app->busy || !app->snapshot) {
            if (WallClock::now() > load_deadline) throw std::runtime_error("the repository did not open");
            std::this_thread::sleep_for(kFramePace);
            app->update_logic(false);
        }
        if (app->error_message) throw std::runtime_error(*app->error_message);

        std::atomic<bool> stop{false};
        UserTally tally;
        std::thread user([&] { tally = pauses ? user_loop_with_pauses(work, files, stop) : user_loop(work, files, stop); });
        const WallClock::time_point start = WallClock::now();
        const WallClock::time_point end = start + std::chrono::duration_cast<WallClock::duration>(std::chrono::duration<double>(seconds));
        WallClock::time_point next = start;
        std::uint64_t adopted = 0;
        SnapshotPtr shown = app->snapshot;
        while (WallClock::now() < end) {
            next += kFramePace;
            std::this_thread::sleep_until(next);
            app->update_logic(false);
            if (app->snapshot != shown) {
                shown = app->snapshot;
                ++adopted;
            }
        }
        stop = true;
        user.join();
        // The monitor's reads still running finish on their own threads; none of them outlives
        // the folder for long, and a read of a removed folder only fails.
        app.reset();
        std::error_code ec;
        fs::remove_all(tmp, ec);

        std::printf("user_git_runs: %llu\n", static_cast<unsigned long long>(tally.runs));
        std::printf("user_lock_failures: %llu\n", static_cast<unsigned long long>(tally.lock_failures));
        std::printf("user_other_failures: %llu\n", static_cast<unsigned long long>(tally.other_failures));
        std::printf("monitor_snapshots: %llu\n", static_cast<unsigned long long>(adopted));
        if (pauses) std::printf("write_backs: %llu\n", static_cast<unsigned long long>(tally.write_backs));
        std::fflush(stdout);
        if (tally.other_failures > 0) std::fprintf(stderr, "first other failure: %s\n", tally.first_other.c_str());
        if (adopted == 0) throw std::runtime_error("the automatic refresh adopted no snapshot");
        if (tally.runs == 0) throw std::runtime_error("the user's loop ran no git");
        return tally.other_failures > 0 ? 1 : 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lock_race benchmark failed: %s\n", e.what());
        return 1;
    }
}

// bench/hunks --hunks N
//
// A commit that edits one file in N places (N hunks), its working tree as committed, and prints:
//   states_vs_one_apply             the roll-back states of all N hunks (what the commit-diff
//                                   loader computes before the diff shows) ÷ one "git apply
//                                   --check --reverse" of the same diff
//   one_edited_states_vs_one_apply  the same with one hunk edited in the working tree, so each
//                                   hunk is checked on its own
// The repository is built in a temporary folder and removed afterwards.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bench_args.h"
#include "bench_timing.h"
#include "git/runner.h"
#include "synthetic_repo.h"
#include "worktree/history_diff_loaders.h"
#include "worktree/hunk_rollback.h"

namespace fs = std::filesystem;
using namespace velto;
using native_hunk_rollback::HunkState;

namespace {

// Ten lines per hunk: the fifth of each is edited, so three lines of context on both sides never
// join two hunks.
std::string text(std::uint64_t hunks, bool edited, std::uint64_t edited_again = UINT64_MAX) {
    std::string out;
    for (std::uint64_t h = 0; h < hunks; ++h) {
        for (int l = 0; l < 10; ++l) {
            if (l == 4 && h == edited_again) {
                out += "edited again in the working tree\n";
            } else if (l == 4 && edited) {
                out += "changed line of block " + std::to_string(h) + "\n";
            } else {
                out += "block " + std::to_string(h) + " line " + std::to_string(l) + "\n";
            }
        }
    }
    return out;
}

void write(const fs::path& file, const std::string& content) { std::ofstream(file, std::ios::binary) << content; }

int usage() {
    std::fprintf(stderr, "usage: hunks --hunks N\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t hunks = 0;
    if (!bench::read_flags(argc, argv, {{"--hunks", hunks}})) return usage();
    if (hunks == 0) return usage();

    std::string pattern = (fs::temp_directory_path() / "velto-bench-hunks-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::fprintf(stderr, "hunks benchmark failed: no temporary folder\n");
        return 1;
    }
    const fs::path folder = pattern;
    int status = 0;
    try {
        bench::isolate_from_user_config(folder);
        const fs::path repo = folder / "repo";
        fs::create_directories(repo);
        const std::vector<std::string> who = {"-c", "user.name=Bench", "-c", "user.email=bench@example.com"};
        auto git = [&](std::vector<std::string> args) {
            args.insert(args.begin(), who.begin(), who.end());
            return bench::run_git_plain(repo, args);
        };
        git({"init", "-q", "-b", "main"});
        write(repo / "f.txt", text(hunks, false));
        git({"add", "f.txt"});
        git({"commit", "-q", "-m", "base"});
        write(repo / "f.txt", text(hunks, true));
        git({"commit", "-q", "-a", "-m", "edit"});
        std::string id = git({"rev-parse", "HEAD"});
        id.erase(id.find_last_not_of('\n') + 1);

        auto diff = native_history::commit_diff(repo, id, std::string("f.txt"));
        if (!diff) throw std::runtime_error(diff.error());
        auto patch = native_hunk_rollback::TempPatch::create(*diff);
        if (!patch) throw std::runtime_error(patch.error());
        const Args check = {"apply", "--check", "--reverse", "--whitespace=nowarn", patch->path().string()};

        const int reps = 5;
        double apply_s = bench::best_of(reps, [&] {
            if (!git_owned(repo, check)) throw std::runtime_error("the whole diff does not apply in reverse");
        });
        std::vector<HunkState> states;
        double states_s = bench::best_of(reps, [&] { states = native_hunk_rollback::inspect_hunks(repo, *diff); });
        if (states.size() != hunks ||
            std::any_of(states.begin(), states.end(), [](HunkState s) { return s != HunkState::Available; })) {
            throw std::runtime_error("unexpected hunk states");
        }

        // One hunk in the middle edited again: the diff no longer applies as a whole.
        write(repo / "f.txt", text(hunks, true, hunks / 2));
        double edited_s = bench::seconds_of([&] { states = native_hunk_rollback::inspect_hunks(repo, *diff); });
        if (states.size() != hunks || states[hunks / 2] != HunkState::Mismatch ||
            std::count(states.begin(), states.end(), HunkState::Available) != static_cast<std::ptrdiff_t>(hunks - 1)) {
            throw std::runtime_error("unexpected hunk states with one hunk edited");
        }

        std::printf("hunks: %llu\n", static_cast<unsigned long long>(hunks));
        std::printf("one_apply_seconds: %.4f\n", apply_s);
        std::printf("states_seconds: %.4f\n", states_s);
        std::printf("states_vs_one_apply: %.3f\n", states_s / apply_s);
        std::printf("one_edited_states_vs_one_apply: %.1f\n", edited_s / apply_s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hunks benchmark failed: %s\n", e.what());
        status = 1;
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return status;
}

// Velto's entry point: the credential-helper mode answers one git request and exits without a
// window; any other command line opens the window.
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/window_main.h"
#include "git/run_hook.h"
#include "git/runner.h"
#include "identity/credential_helper.h"
#include "util/stop_signals.h"
#include "util/thread.h"

namespace {

// Git runs whose command begins with the words of VELTO_TEST_HOLD_GIT ("fetch", "ls-remote",
// "diff") wait until the window is gone, each creating the file VELTO_TEST_HOLD_MARK first: a
// test closes the window while such a worker is inside its work. Every run asked for once the
// window is gone adds its command line to that file (a read among them is refused right after),
// so the test sees what the work went on to do. Nothing happens without both variables.
namespace held_runs {

struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
};

// Never destroyed, like everything a worker may touch.
Gate& gate() {
    static Gate* const g = new Gate;
    return *g;
}

// Whether git's command, after its own options ("-c name=value", "--literal-pathspecs"), begins
// with `want`.
bool begins_with(const velto::Args& args, const std::vector<std::string>& want) {
    std::size_t at = 0;
    while (at < args.size() && args[at].starts_with("-")) at += args[at] == "-c" || args[at] == "-C" ? 2 : 1;
    if (at > args.size() || args.size() - at < want.size()) return false;
    return std::equal(want.begin(), want.end(), args.begin() + static_cast<std::ptrdiff_t>(at));
}

void install() {
    const char* command = std::getenv("VELTO_TEST_HOLD_GIT");
    const char* mark = std::getenv("VELTO_TEST_HOLD_MARK");
    if (!command || !*command || !mark || !*mark) return;
    std::vector<std::string> want;
    std::istringstream words(command);
    for (std::string word; words >> word;) want.push_back(word);
    velto::runner_testing::before_run([want = std::move(want), mark = std::string(mark)](const velto::Args& args) {
        Gate& g = gate();
        std::unique_lock lock(g.mutex);
        if (!g.open) {
            if (!begins_with(args, want)) return;
            if (std::FILE* file = std::fopen(mark.c_str(), "a")) std::fclose(file);
            g.opened.wait(lock, [&] { return g.open; });
        }
        std::string line;
        for (const std::string& arg : args) line += (line.empty() ? "" : " ") + arg;
        if (std::FILE* file = std::fopen(mark.c_str(), "a")) {
            std::fprintf(file, "%s\n", line.c_str());
            std::fclose(file);
        }
    });
}

void release() {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    g.open = true;
    g.opened.notify_all();
}

}  // namespace held_runs

// The end of the window mode. Every file of the program was written when it changed, each through
// an atomic rename, so nothing is left to save. Work that only reads ends now: its git children
// get SIGTERM (then SIGKILL after a grace) and its further runs are refused, and its answer has
// nobody left to take it. Work that writes (a commit, a pull, a branch switch, a deletion) runs to
// its end, each git run within its own time-out and with its pipes read to the end: cut off
// halfway, or left orphaned to die of SIGPIPE on its next warning, it would leave the work tree,
// the index or a store half written. Once it has ended and the last git child is gone, the process
// leaves without running the destructors of static objects, so a read worker still busy with what
// it had read never meets a destroyed one.
[[noreturn]] void end_window_mode(int code) {
    velto::end_git_reads();
    held_runs::release();
    velto::wait_for_workers(velto::Work::Writes, std::nullopt);
    velto::refuse_git_once_idle();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    // The credential-helper mode answers git and exits; it never creates a window or app state.
    if (argc >= 2 && std::string(argv[1]) == "credential-helper") {
        return velto::native_identity::run_credential_helper(std::vector<std::string>(argv + 1, argv + argc));
    }
    // Before any thread exists, so that every one inherits the blocked stop signals.
    velto::stop_signals::watch();
    held_runs::install();
    end_window_mode(velto::run_window());
}

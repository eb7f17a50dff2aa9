// Velto's entry point: the credential-helper mode answers one git request and exits without a
// window; any other command line opens the window.
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <imgui.h>
#include <nlohmann/json.hpp>

#include "app/window_main.h"
#include "git/run_hook.h"
#include "git/runner.h"
#include "identity/credential_helper.h"
#include "ui/fonts.h"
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

// With VELTO_TEST_DRAWN_TEXTS naming a file, every frame the window draws replaces that file with
// its number and the texts it drew, each with its place in the window, as JSON:
// {"frame": N, "texts": [[x, y, "text"], ...]}. A real-window test waits until the window shows
// what it is about to click, where it will click, and counts frames to know that a key it holds
// was seen. A password field's text is noted as the stars it shows. Nothing happens without it.
namespace drawn_texts {

struct Noted {
    int frame = -1;
    nlohmann::json texts = nlohmann::json::array();
};

velto::WindowHooks install() {
    velto::WindowHooks hooks;
    hooks.watch_every = std::nullopt;  // the window keeps its own pace
    const char* file = std::getenv("VELTO_TEST_DRAWN_TEXTS");
    if (!file || !*file) return hooks;
    // Only the GUI thread draws and runs the hooks.
    auto noted = std::make_shared<Noted>();
    velto::fonts::set_text_observer([noted](std::string_view text, ImVec2 pos) {
        // A frame drawn again (the glyph atlas grew) is a new toolkit frame: only the last counts.
        if (ImGui::GetFrameCount() != noted->frame) {
            noted->frame = ImGui::GetFrameCount();
            noted->texts = nlohmann::json::array();
        }
        noted->texts.push_back({pos.x, pos.y, std::string(text)});
    });
    hooks.after_frame = [noted, path = std::string(file), frames = 0](velto::VeltoApp&, const velto::fonts::FontSet&,
                                                                       const velto::ShownFrame& shown) mutable {
        if (!shown.drawn) return true;
        const nlohmann::json state = {{"frame", ++frames}, {"texts", noted->texts}};
        const std::string bytes = state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // Renamed into place, so that a reader sees one whole frame.
        const std::string temp = path + ".next";
        if (std::FILE* out = std::fopen(temp.c_str(), "wb")) {
            const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
            if (std::fclose(out) == 0 && written) std::rename(temp.c_str(), path.c_str());
        }
        return true;
    };
    return hooks;
}

}  // namespace drawn_texts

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
    end_window_mode(velto::run_window(drawn_texts::install()));
}

#pragma once
// What the benchmarks of the real window share: a fresh clone of the synthetic repository in a
// folder of the run's own, a private X server with a window manager, the program's home in that
// folder, and the window run to its end.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "app/window_main.h"
#include "support/chrome_harness.h"
#include "synthetic_repo.h"

namespace velto::bench {

class WindowRun {
public:
    // `name` names the temporary folder. Throws std::runtime_error.
    WindowRun(const SyntheticRepo& repo, const std::string& name) {
        std::string tmp = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
        if (!::mkdtemp(tmp.data())) throw std::runtime_error("mkdtemp");
        tmp_ = tmp;
        work_ = tmp_ / "work";
        run_git_plain(tmp_, {"clone", "-q", repo.path.string(), work_.string()});
    }
    ~WindowRun() {
        std::error_code ec;
        std::filesystem::remove_all(tmp_, ec);
    }
    WindowRun(const WindowRun&) = delete;
    WindowRun& operator=(const WindowRun&) = delete;

    const std::filesystem::path& work() const { return work_; }

    // Starts the X server and the window, runs `hooks` until they end it, and throws when the
    // window did not open or `failure` (filled by the hooks) says what went wrong.
    void run(WindowHooks& hooks, const std::string& failure) {
        velto::test::PrivateDisplay display(true);
        // The window manager got a home of its own; the program's files go to one of this run.
        const std::filesystem::path home = tmp_ / "home";
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("APPDATA");
        ::unsetenv("USERPROFILE");
        if (run_window(hooks) != 0) throw std::runtime_error("the window did not open");
        if (!failure.empty()) throw std::runtime_error(failure);
    }

private:
    std::filesystem::path tmp_, work_;
};

}  // namespace velto::bench

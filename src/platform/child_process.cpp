#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "util/posix.h"

extern char** environ;

namespace velto::platform {

Result<Child> start_child(const std::vector<std::string>& argv, bool capture_stdout, bool* missing) {
    if (missing) *missing = false;
    if (argv.empty()) return fail("没有要启动的程序。");
    int out[2] = {-1, -1};
    if (capture_stdout && ::pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0) return fail(system_error_text(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (capture_stdout) {
        // dup2 onto 1 clears close-on-exec for the child's copy only.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The program keeps its stop signals blocked for the thread that takes them; the child must
    // not inherit that, or a logout's SIGTERM would never end it. What the program was started to
    // ignore stays ignored here: unlike git, these helpers are never ended by the program (a
    // picker left open is the user's), so nothing of its own needs a signal to reach them.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setsigmask(&attr, &no_signals);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (capture_stdout) ::close(out[1]);
    if (rc != 0) {
        if (capture_stdout) ::close(out[0]);
        if (missing) *missing = rc == ENOENT;
        return fail(system_error_text(rc));
    }
    return Child{pid, capture_stdout ? out[0] : -1};
}

void reap_in_background(pid_t pid) {
    if (pid <= 0) return;
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread: the child stays a zombie until the program ends, which harms nothing else.
    }
}

}  // namespace velto::platform

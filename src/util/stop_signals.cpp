#include "util/stop_signals.h"

#include <signal.h>

#include <atomic>
#include <thread>

#include "util/channel.h"

namespace velto::stop_signals {

namespace {

std::atomic<bool> g_requested{false};

// The stop signals the program was not started to ignore. One ignored at the start was ignored on
// purpose (nohup ignores SIGHUP, a shell's background job SIGINT): blocked and taken here, it would
// close the window all the same. It stays ignored, and what the program starts inherits it so
// (but for SIGTERM, which git gets at its default: the runner ends git with it).
sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        struct sigaction now {};
        if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        sigaddset(&set, signal);
    }
    return set;
}

}  // namespace

void watch() {
    const sigset_t set = stop_set();
    if (::sigisemptyset(&set)) return;
    sigset_t before;
    if (::pthread_sigmask(SIG_BLOCK, &set, &before) != 0) return;
    try {
        std::thread([set] {
            for (;;) {
                siginfo_t info;
                if (::sigwaitinfo(&set, &info) < 0) continue;  // EINTR: another signal came by
                g_requested.store(true);
                channel_wakeup();
            }
        }).detach();
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
}

bool take_request() { return g_requested.exchange(false); }

}  // namespace velto::stop_signals

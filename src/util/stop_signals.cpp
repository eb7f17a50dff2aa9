#include "util/stop_signals.h"

#include <signal.h>

#include <atomic>
#include <thread>

#include "util/channel.h"

namespace velto::stop_signals {

namespace {

std::atomic<bool> g_requested{false};

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void watch() {
    const sigset_t set = stop_set();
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

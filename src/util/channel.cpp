#include "util/channel.h"

#include <atomic>

namespace velto {

namespace {
std::atomic<void (*)()> g_wake{nullptr};
}

void set_channel_wakeup(void (*wake)()) { g_wake.store(wake); }

void channel_wakeup() {
    if (auto wake = g_wake.load()) wake();
}

}  // namespace velto

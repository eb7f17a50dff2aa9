#include "util/channel.h"

#include <shared_mutex>

namespace velto {

namespace {
// Never destroyed: a worker may send while the process ends. A wake-up holds the lock while it
// calls in, so the window, once it has taken its wake-up away, knows that none is still on its
// way into a window system it is about to end.
struct Wakeup {
    std::shared_mutex mutex;
    void (*wake)() = nullptr;
};

Wakeup& wakeup() {
    static Wakeup* const w = new Wakeup;
    return *w;
}
}  // namespace

void set_channel_wakeup(void (*wake)()) {
    Wakeup& w = wakeup();
    std::unique_lock lock(w.mutex);
    w.wake = wake;
}

void channel_wakeup() {
    Wakeup& w = wakeup();
    std::shared_lock lock(w.mutex);
    if (w.wake) w.wake();
}

}  // namespace velto

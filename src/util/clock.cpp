/*
 * Hands out one shared steady clock, built on first use.
 */
#include "util/clock.h"

namespace velto {

const Clock& steady_clock() {
    static const SteadyClock clock;
    return clock;
}

}  // namespace velto

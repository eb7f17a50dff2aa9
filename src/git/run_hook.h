#pragma once
// A hook point into every git run, for tests that must catch a worker inside its work.
#include <chrono>
#include <cstddef>
#include <functional>

#include "git/runner.h"

namespace velto::runner_testing {

// Tests only: `hook` is called with the arguments of every run, on the thread that asked for it,
// before git starts (none: nothing). It may block: a test holds a worker inside its work this way.
void before_run(std::function<void(const Args&)> hook);

// Tests only: as cap_wait, but a run's cap counts from the first turn of its wait (one every 50 ms
// at most) at which `begun` answers true; until then the run keeps its own limit, and its message
// names that limit either way. `begun` is asked on the run's own thread. A test cuts the slow step
// it exists for only once that step has begun (it wrote its pid, the server has the request), however
// long a loaded machine takes to get there. cap_wait, with a cap or none, replaces it.
void cap_wait_after(std::function<bool()> begun, std::chrono::nanoseconds cap);

// Tests only: `hook` is called on a reader's thread with the address range that a large output's
// pages left when they moved under its string, before the reader lets its buffer go (none:
// nothing). A test maps something there, as any thread of the program may at that moment.
void after_output_moved(std::function<void(void* hole, std::size_t size)> hook);

}  // namespace velto::runner_testing

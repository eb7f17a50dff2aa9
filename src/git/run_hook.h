#pragma once
// A hook point into every git run, for tests that must catch a worker inside its work.
#include <functional>

#include "git/runner.h"

namespace velto::runner_testing {

// Tests only: `hook` is called with the arguments of every run, on the thread that asked for it,
// before git starts (none: nothing). It may block: a test holds a worker inside its work this way.
void before_run(std::function<void(const Args&)> hook);

}  // namespace velto::runner_testing

#pragma once
// Background threads never take the process down: an exception escaping a body becomes a message,
// and a thread the system refuses to create becomes a message as well. Every such thread is
// counted, so the end of the program can wait for the work still running.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>

#include "util/result.h"

namespace velto {

// A user message for whatever was thrown.
std::string describe_exception(std::exception_ptr error);

// Runs `body` on a new detached thread. Anything `body` throws is handed to `on_error` as a
// message (on that thread). Fails only when the thread cannot be started.
Result<void> spawn_detached(std::function<void()> body, std::function<void(std::string)> on_error);

// Threads started by `spawn_detached` whose body (with everything it captured) has not yet ended.
std::size_t running_workers();

// Waits until no such thread runs, or `bound` has passed; whether none runs.
bool wait_for_workers(std::chrono::steady_clock::duration bound);

}  // namespace velto

#pragma once
// Background threads never take the process down: an exception escaping a body becomes a message,
// and a thread the system refuses to create becomes a message as well. Every such thread is
// counted, so the end of the program can wait for the work still running.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <type_traits>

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

// Starts `body` on a thread of its own, for a read that can overlap the caller's own; the future
// hands over its value or what it threw, and waits for it when dropped. When no thread can start,
// `body` runs on the caller's thread once the value is asked for.
template <class Body>
std::future<std::invoke_result_t<Body>> start_beside(Body body) {
    try {
        return std::async(std::launch::async, body);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, std::move(body));
    }
}

}  // namespace velto

#pragma once
// Background threads never take the process down: an exception escaping a body becomes a message,
// and a thread the system refuses to create becomes a message as well. Every such thread says
// whether its work only reads or writes, and is counted, so the end of the program can end the
// reads and wait for the writes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>

#include "util/result.h"

namespace velto {

// What a piece of background work does to what outlives the window. Work that only reads is
// ended at the close: its answer has nobody left to take it, and git cleans up after a read (a
// fetch too) ended by SIGTERM. Work that writes the user's repository or the program's files runs
// to its end, since one cut halfway leaves a half-written work tree, index or store behind.
enum class Work : std::uint8_t { Reads, Writes };

// The work of the calling thread: what its start point said, or Writes on a thread no start point
// named, so that nothing is cut that nobody called a read.
Work current_work();

// For its lifetime the calling thread does `work`: the read that ends a write, say, may be ended
// at the close like any other read.
class WorkScope {
public:
    explicit WorkScope(Work work);
    ~WorkScope();
    WorkScope(const WorkScope&) = delete;
    WorkScope& operator=(const WorkScope&) = delete;

private:
    Work outer_;
};

// A user message for whatever was thrown.
std::string describe_exception(std::exception_ptr error);

// Runs `body` on a new detached thread that does `work`. Anything `body` throws is handed to
// `on_error` as a message (on that thread). Fails only when the thread cannot be started.
Result<void> spawn_detached(Work work, std::function<void()> body, std::function<void(std::string)> on_error);

// Threads started by `spawn_detached` for `work` whose body (with everything it captured) has not
// yet ended.
std::size_t running_workers(Work work);

// Waits until no such thread runs, or `bound` has passed (none: for as long as it takes); whether
// none runs. A thread counts from the moment `spawn_detached` is called, so a wait that sees none
// misses no work whose thread was about to start.
bool wait_for_workers(Work work, std::optional<std::chrono::steady_clock::duration> bound);

// Starts `body` on a thread of its own, for a read that can overlap the caller's own; the thread
// does the caller's work, and the future hands over its value or what it threw, and waits for it
// when dropped. When no thread can start, `body` runs on the caller's thread once the value is
// asked for.
template <class Body>
std::future<std::invoke_result_t<Body>> start_beside(Body body) {
    const Work work = current_work();
    try {
        return std::async(std::launch::async, [work, body]() mutable {
            WorkScope doing(work);
            return body();
        });
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, std::move(body));
    }
}

}  // namespace velto

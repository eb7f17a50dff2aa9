#pragma once
// Background threads never take the process down: an exception escaping a body becomes a message,
// and a thread the system refuses to create becomes a message as well.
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

}  // namespace velto

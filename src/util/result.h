#pragma once
// The value or a finished Chinese message for the user. Nothing else crosses a module boundary.
#include <expected>
#include <string>

namespace velto {

template <class T>
using Result = std::expected<T, std::string>;

// Spelled out at call sites as `return fail("…")` so that failures read as such.
inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

}  // namespace velto

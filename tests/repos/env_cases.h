#pragma once
// Table rows of environment variables that are either set to a value or absent.
#include <optional>
#include <string>

#include "support/sandbox.h"

namespace velto::test {

inline void set_or_unset(Sandbox& sandbox, const char* name, const std::optional<std::string>& value) {
    if (value) {
        sandbox.set_env(name, *value);
    } else {
        sandbox.unset_env(name);
    }
}

}  // namespace velto::test

#pragma once
// Table rows of environment variables that are either set to a value or absent.
#include <functional>
#include <map>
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

// The same for a copy of the environment that the code under test reads in its place.
inline void set_or_unset(std::map<std::string, std::string, std::less<>>& vars, const std::string& name,
                         const std::optional<std::string>& value) {
    if (value) {
        vars[name] = *value;
    } else {
        vars.erase(name);
    }
}

}  // namespace velto::test

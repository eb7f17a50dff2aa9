#pragma once
// The remote-access state of the recent repositories: one cached result per path, the context it
// was computed for (identity, its auth entries, the bindings) and the messages of the background
// checks that fill it.
#include <optional>
#include <string>
#include <vector>

#include "identity/native_identity.h"
#include "util/result.h"

namespace velto {

struct RecentCheck {
    enum class State { Checking, Accessible, Failed };
    State state = State::Checking;
    std::string message;  // Failed: the probe's finished message

    static RecentCheck checking() { return {State::Checking, {}}; }
    static RecentCheck accessible() { return {State::Accessible, {}}; }
    static RecentCheck failed(std::string message) { return {State::Failed, std::move(message)}; }
    bool operator==(const RecentCheck&) const = default;
};

// How one recent entry is bound: the identity of its binding (none without one) and whether that
// binding is confirmed for the active identity.
struct RecentBindingState {
    std::string path;
    std::optional<std::string> bound_identity;
    bool confirmed = false;
    auto operator<=>(const RecentBindingState&) const = default;
};

// What the cached checks were computed for.
struct RecentCheckContext {
    std::string identity_id;
    std::vector<native_identity::AuthEntry> auth_entries;
    // One per recent entry, sorted.
    std::vector<RecentBindingState> bindings;
};

// One message of a background access check: the recent entry and the probe's outcome.
struct RecentCheckMessage {
    std::string path;
    Result<void> outcome;
};

}  // namespace velto

#pragma once
// The remote-access state of the recent repositories: one cached result per path, the context it
// was computed for (identity, its auth entries, the bindings) and the messages of the background
// checks that fill it.
#include <chrono>
#include <cstdint>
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

// The binding probe's passed result for the open repository, with the identity and auth entries
// it was proven with: it stays while those stay, even where the repository is no list entry of
// its own (opened through a link to a listed folder, or not recorded).
struct RecentProbeMark {
    std::string path;
    std::string identity_id;
    std::vector<native_identity::AuthEntry> auth_entries;
};

// An automatic open that did not open the repository. The same entry is not opened
// automatically again until the identity, its check result or the list has changed.
struct RecentAutoOpen {
    std::string path;
    std::optional<std::string> identity_id;
    std::optional<RecentCheck> check;
    std::optional<std::chrono::steady_clock::time_point> check_time;
    std::uint64_t list_version = 0;
    bool failed = false;  // false while its load still runs
};

}  // namespace velto

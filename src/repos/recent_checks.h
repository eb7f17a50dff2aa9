#pragma once
// The remote-access state of the recent repositories as the shell holds it. The checks that fill
// it run elsewhere (recent access checks); the shell only creates the empty values.
#include <string>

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

// What the cached checks were computed for.
struct RecentCheckContext {};

// One message of a background access check: the recent entry and the probe's outcome.
struct RecentCheckMessage {
    std::string path;
    Result<void> outcome;
};

}  // namespace velto

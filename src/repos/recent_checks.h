#pragma once
// The remote-access state of the recent repositories: one cached result per path, the context it
// was computed for (identity, its auth entries, the bindings) and the messages of the background
// checks that fill it. VeltoApp runs the checks (src/app/repos/recent_checks.cpp); the walk over
// the auth scopes is in src/repos/recent_checks.cpp.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "identity/identity.h"
#include "util/channel.h"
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

// Which confirmed recent entries a change of auth scopes touches: their remotes are read with git,
// on a worker. The answer counts only while the identity it was asked for is still the active one.
struct RecentScopeCheck {
    std::string identity_id;
    Receiver<std::vector<std::string>> receiver;  // the affected paths
};

// Of `paths`, those whose remote cannot be read or may fall under one of the scope URLs (a
// comparison that fails counts as a match). Runs git once per path.
std::vector<std::string> paths_in_auth_scopes(const std::vector<std::string>& paths,
                                              const std::vector<std::string>& urls);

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

// What one of the recent list's per-frame walks read when it last ran, and from when it may
// have something to do again. A frame in which none of it changed skips the walk, so a long,
// settled list costs a frame close to nothing.
struct RecentWalkKey {
    RecentWalkKey(std::uint64_t facts_version, std::uint64_t write_epoch, std::size_t a, std::size_t b = 0,
                  std::size_t c = 0)
        : facts(facts_version), epoch(write_epoch), sizes{a, b, c} {}
    std::uint64_t facts = 0;  // RecentFacts::version
    std::uint64_t epoch = 0;  // writes of the walk's own maps that keep their size
    std::size_t sizes[3] = {0, 0, 0};
    bool flags[3] = {false, false, false};
    std::string text;  // the open repository, the active identity
    bool operator==(const RecentWalkKey&) const = default;
};

class RecentWalk {
public:
    bool skip(const RecentWalkKey& key, std::chrono::steady_clock::time_point now) const {
        return key_ && *key_ == key && now < due_;
    }
    void settle(RecentWalkKey key, std::chrono::steady_clock::time_point due) {
        key_ = std::move(key);
        due_ = due;
    }
    void reset() { key_.reset(); }

private:
    std::optional<RecentWalkKey> key_;
    std::chrono::steady_clock::time_point due_{};
};

struct RecentFrameMemo {
    // Raised by every write of the check results that may leave their count unchanged.
    std::uint64_t checks_epoch = 0;
    // The context's bindings were built from this version of the facts.
    std::optional<std::uint64_t> context_facts;
    // The active profile's auth entries and the effective entries made from them.
    std::vector<native_identity::AuthEntry> auth_source;
    std::string auth_url, auth_username;
    std::vector<native_identity::AuthEntry> effective;
    bool effective_valid = false;
    RecentWalk cleanup, candidates, behind_prune, behind, dirty_prune, dirty;
};

}  // namespace velto

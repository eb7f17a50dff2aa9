#pragma once
// The automatic refresh of the open repository: its scheduler state and the entry points the shell
// calls. The shell relies on the start state, the two settings, `invalidate`, `reset_context` and
// `fetch_running`; the head, status and fetch reads that `tick` drives are still to come, so `tick`
// starts nothing and adopts nothing yet.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "git/native_monitor_fetch.h"
#include "git/snapshot.h"
#include "identity/native_identity.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/result.h"

namespace velto::native_auto_refresh {

// One running background read and the context and generation it was started for.
template <class T>
struct MonitorJob {
    Receiver<T> receiver;
    std::uint64_t context_id = 0;
    std::uint64_t generation = 0;
};

// What is being watched: two contexts are equal when root, branch and upstream are.
struct MonitorContext {
    std::string root;
    std::string branch;
    std::optional<std::string> upstream;
    bool operator==(const MonitorContext&) const = default;
};

struct RemoteState {
    enum class Kind { NotChecked, Reachable, NoNetworkRemote, Failed };
    Kind kind = Kind::NotChecked;
    Instant checked_at{};   // Reachable
    bool auth_matched = false;  // Reachable
    std::string title;      // Failed
    std::string detail;     // Failed
};

using HeadMessage = Result<std::optional<std::string>>;
using StatusMessage = Result<SnapshotPtr>;
using FetchMessage = Result<native_monitor::FetchReport>;

struct RepoMonitor {
    std::optional<MonitorContext> context;
    std::optional<MonitorJob<StatusMessage>> status_job;
    std::optional<MonitorJob<HeadMessage>> head_job;
    std::optional<MonitorJob<FetchMessage>> fetch_job;
    // A fetch of an earlier context, left to finish; whatever it delivers is thrown away.
    std::optional<MonitorJob<FetchMessage>> parked_fetch_job;
    RemoteState remote_state;
    std::optional<std::string> local_error;
    std::chrono::seconds fetch_interval{30};
    Instant next_status_at{};
    Instant next_head_at{};
    Instant next_fetch_at{};
    std::uint64_t context_id = 0;
    std::uint64_t generation = 0;
    bool auto_fetch = true;
    bool fetch_requested = false;

    // The start state: nothing watched, every check due at `now`, fetching on every 30 s.
    static RepoMonitor create(Instant now);

    // Results of reads started before are no longer adopted, and a status read is due at once.
    void invalidate(Instant now);
    // Forgets the watched repository so the next tick reads and fetches anew; a fetch still
    // running is parked so its result never lands on the new context.
    void reset_context(Instant now);
    // Clamped to 5–3600 s; a changed interval reschedules the next fetch unless one is pending.
    void set_fetch_interval(std::uint64_t seconds, Instant now);
    bool fetch_running() const { return fetch_job.has_value(); }

    // Once per frame. Not built yet: returns nothing and starts nothing.
    SnapshotPtr tick(const SnapshotPtr& open, bool busy,
                     const std::optional<native_identity::IdentityProfile>& identity, Instant now);
};

}  // namespace velto::native_auto_refresh

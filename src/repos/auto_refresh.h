#pragma once
// The automatic refresh of the open repository: HEAD every second, the whole status every five
// seconds (every thirty while the window is minimised) and, when allowed, a fetch at the chosen
// interval, each a one-shot background job whose
// result `tick` takes without waiting. Results of an earlier repository context or of reads
// started before a change (a foreground job, a moved HEAD) are recognised by their context id and
// generation and dropped; no job is ever cancelled.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "git/monitor/fetch.h"
#include "git/snapshot.h"
#include "identity/identity.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/result.h"

namespace velto::native_auto_refresh {

// What a job's thread reports when it ended without a value.
inline constexpr const char* kJobInterrupted = "后台检测已中断，将在下次检测时重试。";

// How the monitor starts a job's thread: the application's own spawner. `on_error` gets a message
// when `body` throws or the thread cannot start.
using StartThread = std::function<void(std::function<void()> body, std::function<void(std::string)> on_error)>;

// One running background read and the context and generation it was started for.
template <class T>
struct MonitorJob {
    Receiver<T> receiver;
    std::uint64_t context_id = 0;
    std::uint64_t generation = 0;
    // The repository it reads: a parked fetch holds back a new fetch of the same repository.
    std::string root;
};

// What one finished job delivered.
template <class T>
struct Delivered {
    std::uint64_t context_id = 0;
    std::uint64_t generation = 0;
    T value;
};

// Takes a finished job out of its slot: nothing while it runs (the job stays), else what it sent,
// or kJobInterrupted when its thread ended without sending.
template <class T>
std::optional<Delivered<T>> completed(std::optional<MonitorJob<T>>& slot) {
    if (!slot) return std::nullopt;
    auto message = slot->receiver.try_recv();
    if (message.status == RecvStatus::Empty) return std::nullopt;
    Delivered<T> out{slot->context_id, slot->generation,
                     message.status == RecvStatus::Value ? std::move(*message.value) : T(fail(kJobInterrupted))};
    slot.reset();
    return out;
}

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
    Instant checked_at{};       // Reachable
    bool auth_matched = false;  // Reachable
    std::string title;          // Failed
    std::string detail;         // Failed
};

using HeadMessage = Result<native_monitor::HeadSeen>;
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
    // A read found the open root no longer a repository of its own (kLostRootPrefix): nothing is
    // read any more until the context changes or a foreground job ran (which checks the root
    // itself), and local_error says why.
    bool root_lost = false;
    // What the last HEAD read of the context saw: the next one starts no git while HEAD's files
    // are unchanged.
    std::optional<native_monitor::HeadSeen> head_seen;
    // Whether anybody sees the window, and when the last status read started.
    bool shown = true;
    Instant status_started_at{};

    // The start state: nothing watched, every check due at `now`, fetching on every 30 s.
    static RepoMonitor create(Instant now);

    // Once per frame, with the time taken once by the caller. Takes what the jobs delivered,
    // starts the reads that are due (none while `busy`) and answers the snapshot to adopt, if any.
    // `behind_fetching` says a behind counter is fetching the open repository: two fetches of one
    // repository fail on each other's ref locks, so the monitor's fetch waits for it.
    SnapshotPtr tick(const SnapshotPtr& open, bool busy, const std::optional<native_identity::IdentityProfile>& identity,
                     Instant now, const StartThread& start, bool behind_fetching = false);

    // Results of reads started before are no longer adopted, and a status read is due at once
    // (also after a lost root: the job that just ran may have found it again).
    void invalidate(Instant now);
    // Whether the window is seen (not minimised or hidden). While it is not, the status is read at
    // a slower pace: nobody sees the files, and HEAD's look every second still brings the read
    // forward when a commit lands. Seen again, a read older than the usual pace is due at once.
    void set_shown(bool seen, Instant now);
    // Forgets the watched repository so the next tick reads and fetches anew; a fetch still
    // running is parked so its result never lands on the new context.
    void reset_context(Instant now);
    // One fetch in the next tick that is not busy; nothing while a fetch runs or nothing is watched.
    void request_fetch(Instant now);
    // Clamped to 5–3600 s; a changed interval reschedules the next fetch unless one is pending.
    void set_fetch_interval(std::uint64_t seconds, Instant now);
    bool fetch_running() const { return fetch_job.has_value(); }
    // Whether a fetch of the monitor's, running or parked, is fetching `root`.
    bool fetching(const std::string& root) const;

    // The earliest check `tick` would start by time alone (one not already running); none while
    // nothing is watched. A loop that sleeps between frames wakes for it.
    std::optional<Instant> next_due() const;

    // The monitor line: one short state, and the explanation behind it.
    std::string summary(Instant now) const;
    // When `summary` next reads differently with nothing delivered (its count of seconds goes
    // up); none while it counts nothing.
    std::optional<Instant> next_summary_change(Instant now) const;
    std::string detail() const;
    bool in_error() const { return local_error.has_value() || remote_state.kind == RemoteState::Kind::Failed; }
};

}  // namespace velto::native_auto_refresh

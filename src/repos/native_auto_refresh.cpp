/*
 * Keeps the refresh's due times, counters and fetch jobs consistent when the repository or the
 * interval changes; no read is started here.
 */
#include "repos/native_auto_refresh.h"

#include "repos/native_preferences.h"

namespace velto::native_auto_refresh {

RepoMonitor RepoMonitor::create(Instant now) {
    RepoMonitor monitor;
    monitor.next_status_at = now;
    monitor.next_head_at = now;
    monitor.next_fetch_at = now;
    return monitor;
}

void RepoMonitor::invalidate(Instant now) {
    ++generation;
    next_status_at = now;
}

void RepoMonitor::reset_context(Instant now) {
    context.reset();
    ++context_id;
    ++generation;
    next_status_at = now;
    next_head_at = now;
    next_fetch_at = now;
    remote_state = RemoteState{};
    local_error.reset();
    fetch_requested = false;
    // The slot is emptied before the current fetch is looked at, so a finished old fetch does not
    // keep the current one from being parked.
    if (parked_fetch_job) {
        // A parked fetch that has finished (or whose thread is gone) makes room; its result is dropped.
        if (parked_fetch_job->receiver.try_recv().status != RecvStatus::Empty) parked_fetch_job.reset();
    }
    if (!parked_fetch_job && fetch_job) {
        parked_fetch_job = std::move(fetch_job);
        // Moving from an optional leaves it engaged, so without this reset fetch_running() would
        // still report a fetch.
        fetch_job.reset();
    }
}

void RepoMonitor::set_fetch_interval(std::uint64_t seconds, Instant now) {
    std::chrono::seconds interval{native_preferences::clamp_interval(seconds)};
    // An unchanged interval returns early, so repeated calls with the same value do not keep
    // pushing the next fetch back.
    if (interval == fetch_interval) return;
    fetch_interval = interval;
    if (!fetch_requested && !fetch_job) next_fetch_at = now + interval;
}

SnapshotPtr RepoMonitor::tick(const SnapshotPtr&, bool, const std::optional<native_identity::IdentityProfile>&,
                              Instant) {
    return nullptr;
}

}  // namespace velto::native_auto_refresh

// The recent list's count badges: uncommitted files every 10 s and commits behind the upstream
// every 120 s per repository, at most two workers of each kind. The behind count fetches first,
// so it runs with the identity the repository is bound to and never beside the automatic fetch
// of the open repository. Failures only take a count away; nothing is reported. The count of
// uncommitted files itself is in src/repos/recent_counters.cpp.
#include "repos/recent_counters.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/velto_app.h"
#include "git/monitor/fetch.h"

namespace velto {

namespace {

constexpr std::size_t kMaxWorkers = 2;
constexpr auto kBehindPause = std::chrono::seconds(120);
constexpr auto kDirtyPause = std::chrono::seconds(10);

// Takes worker `i` out; the last worker takes its place.
template <class Worker>
Worker take_worker(std::vector<Worker>& workers, std::size_t i) {
    Worker worker = std::move(workers[i]);
    if (i + 1 != workers.size()) workers[i] = std::move(workers.back());
    workers.pop_back();
    return worker;
}

// Takes every answer that has arrived; `take` gets the worker and its answer, none when its
// thread ended without one.
template <class Worker, class Take>
void drain_workers(std::vector<Worker>& workers, Take take) {
    for (std::size_t i = 0; i < workers.size();) {
        auto message = workers[i].receiver.try_recv();
        if (message.status == RecvStatus::Empty) {
            ++i;
            continue;
        }
        Worker worker = take_worker(workers, i);
        take(worker, std::move(message.value));
    }
}

template <class Worker>
bool has_worker(const std::vector<Worker>& workers, const std::string& path) {
    return std::any_of(workers.begin(), workers.end(), [&](const Worker& w) { return w.path == path; });
}

}  // namespace

// Whether the recent entry `path` is the open repository: the same text, or a link or another
// spelling whose canonical path (read off this thread with the entry's facts) is the open root.
bool VeltoApp::recent_entry_is_open_repo(const std::string& path) const {
    if (repo_path.empty()) return false;
    if (path == repo_path) return true;
    const RecentEntryFacts* facts = recent_facts.find(path);
    return facts && facts->path.canonical && *facts->path.canonical == repo_path;
}

bool VeltoApp::recent_behind_fetching_current() const {
    return std::any_of(behind_workers.begin(), behind_workers.end(),
                       [&](const RecentBehindWorker& w) { return recent_entry_is_open_repo(w.path); });
}

void VeltoApp::refresh_recent_behind() {
    const Instant at = now();
    RecentWalkKey prune_key(recent_facts.list_version(), 0, recent_behind.size(), recent_behind_times.size());
    if (!recent_memo.behind_prune.skip(prune_key, Instant::min())) {
        std::erase_if(recent_behind, [&](const auto& item) { return !recent_facts.contains(item.first); });
        std::erase_if(recent_behind_times, [&](const auto& item) { return !recent_facts.contains(item.first); });
        prune_key.sizes[0] = recent_behind.size();
        prune_key.sizes[1] = recent_behind_times.size();
        recent_memo.behind_prune.settle(std::move(prune_key), Instant::max());
    }

    drain_workers(behind_workers, [&](const RecentBehindWorker& worker, auto answer) {
        if (!answer) {
            recent_behind_times[worker.path] = at;
            recent_behind.erase(worker.path);
            return;
        }
        // Counted with another identity's credentials, or for an entry that has gone: dropped.
        if (worker.generation != recent_check_generation || !recent_facts.contains(worker.path)) return;
        recent_behind_times[worker.path] = at;
        const Result<std::optional<std::uint32_t>>& count = *answer;  // none: no upstream
        if (count && count->has_value()) {
            recent_behind[worker.path] = **count;
            // The fetch moved the open repository's remote-tracking refs: read its status again.
            if (recent_entry_is_open_repo(worker.path)) monitor.invalidate(at);
        } else {
            recent_behind.erase(worker.path);
        }
    });

    if (manage_recent || busy || delete_dialog || rollback_dialog || hunk_rollback || recent_check_receiver) return;
    RecentWalkKey key(recent_facts.version(), 0, recent_behind_times.size(), behind_workers.size());
    key.flags[0] = monitor.auto_fetch;
    key.flags[1] = monitor.fetch_running();
    key.flags[2] = monitor.parked_fetch_job.has_value();
    key.text = repo_path;
    if (recent_memo.behind.skip(key, at)) return;
    Instant due = Instant::max();
    for (const std::string& path : recent_repos) {
        if (behind_workers.size() >= kMaxWorkers) {
            due = Instant::max();  // the next start waits for a worker to end
            break;
        }
        const RecentEntryFacts* facts = recent_facts.find(path);
        if (recent_entry_is_open_repo(path) && (monitor.auto_fetch || monitor.fetch_running())) continue;
        // A fetch of the monitor's still running there, parked after a switch, would take the
        // same ref locks. The monitor names its repository by the canonical root.
        if (monitor.fetching(path) || (facts && facts->path.canonical && monitor.fetching(*facts->path.canonical))) {
            continue;
        }
        if (has_worker(behind_workers, path)) continue;
        if (auto time = recent_behind_times.find(path); time != recent_behind_times.end() && at - time->second < kBehindPause) {
            due = std::min(due, time->second + kBehindPause);
            continue;
        }
        if (!facts || !facts->has_git()) continue;

        // The identity the repository is bound to, confirmed or not; unbound ones use the active one.
        std::optional<native_identity::IdentityProfile> identity;
        if (facts->identity) {
            auto profile = std::find_if(identity_profiles.begin(), identity_profiles.end(),
                                        [&](const auto& p) { return p.id == *facts->identity; });
            if (profile != identity_profiles.end()) identity = *profile;
        } else if (const native_identity::IdentityProfile* active = identity_store.active_profile()) {
            identity = *active;
        }

        auto [sender, receiver] = make_channel<Result<std::optional<std::uint32_t>>>();
        behind_workers.push_back({std::move(receiver), path, recent_check_generation});
        // A thread that cannot start drops the sender: the next frame sees the worker gone.
        spawn(Work::Reads, [sender = std::move(sender), path, identity = std::move(identity)]() mutable {
            sender.send(native_monitor::fetch_behind(path, std::move(identity)));
        }, [](std::string) {});
    }
    key.sizes[1] = behind_workers.size();
    recent_memo.behind.settle(std::move(key), due);
}

void VeltoApp::refresh_recent_dirty() {
    const Instant at = now();
    auto kept = [&](const std::string& path) {
        const RecentEntryFacts* facts = recent_facts.find(path);
        // A path not read yet keeps its count until its folder has been looked at.
        return recent_facts.contains(path) && facts && (!facts->known || facts->path.has_git);
    };
    RecentWalkKey prune_key(recent_facts.version(), 0, recent_dirty.size(), recent_dirty_times.size());
    if (!recent_memo.dirty_prune.skip(prune_key, Instant::min())) {
        std::erase_if(recent_dirty, [&](const auto& item) { return !kept(item.first); });
        std::erase_if(recent_dirty_times, [&](const auto& item) { return !kept(item.first); });
        prune_key.sizes[0] = recent_dirty.size();
        prune_key.sizes[1] = recent_dirty_times.size();
        recent_memo.dirty_prune.settle(std::move(prune_key), Instant::max());
    }

    // The open repository's figures come from its snapshot while one is loaded.
    auto from_snapshot = [&](const std::string& path) { return path == repo_path && snapshot; };
    drain_workers(dirty_workers, [&](const RecentDirtyWorker& worker, auto answer) {
        if (!answer) {
            recent_dirty_times[worker.path] = at;
            if (!from_snapshot(worker.path)) recent_dirty.erase(worker.path);
            return;
        }
        if (!recent_facts.contains(worker.path)) return;
        recent_dirty_times[worker.path] = at;
        if (from_snapshot(worker.path)) return;
        const Result<std::uint32_t>& count = *answer;
        if (count && *count > 0) {
            recent_dirty[worker.path] = *count;
        } else {
            recent_dirty.erase(worker.path);
        }
    });

    if (delete_dialog || busy || rollback_dialog || hunk_rollback) return;
    RecentWalkKey key(recent_facts.version(), 0, recent_dirty_times.size(), dirty_workers.size());
    key.flags[0] = snapshot != nullptr;
    key.text = repo_path;
    if (recent_memo.dirty.skip(key, at)) return;
    Instant due = Instant::max();
    for (const std::string& path : recent_repos) {
        if (dirty_workers.size() >= kMaxWorkers) {
            due = Instant::max();
            break;
        }
        if (from_snapshot(path) || has_worker(dirty_workers, path)) continue;
        if (auto time = recent_dirty_times.find(path); time != recent_dirty_times.end() && at - time->second < kDirtyPause) {
            due = std::min(due, time->second + kDirtyPause);
            continue;
        }
        const RecentEntryFacts* facts = recent_facts.find(path);
        if (!facts || !facts->has_git()) continue;
        auto [sender, receiver] = make_channel<Result<std::uint32_t>>();
        dirty_workers.push_back({std::move(receiver), path});
        spawn(Work::Reads, [sender = std::move(sender), path] { sender.send(recent_dirty_count(path)); }, [](std::string) {});
    }
    key.sizes[1] = dirty_workers.size();
    recent_memo.dirty.settle(std::move(key), due);
}

}  // namespace velto

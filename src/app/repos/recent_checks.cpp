// The access checks of the recent repositories: can the active identity's stored token read each
// bound repository's remote? Results are kept per path together with the identity, auth entries
// and bindings they were computed for, and exactly the results a change makes stale are forgotten.
// The checks run on at most four threads that share one channel; the frame takes every waiting
// result without blocking.
#include <algorithm>
#include <map>
#include <utility>

#include "app/velto_app.h"
#include "git/remote.h"
#include "git/identity_probe.h"

namespace velto {

namespace {

using native_identity::AuthEntry;
using native_identity::IdentityProfile;
using native_repo_bindings::RepoBindings;

constexpr std::size_t kMaxCheckThreads = 4;
constexpr auto kReverifyAge = std::chrono::seconds(300);
constexpr auto kReverifyPause = std::chrono::seconds(30);
constexpr const char* kGitMetadataGone = "最近仓库目录缺少 .git 或已不存在；请从“全部仓库”检查此记录。";

// The entry's binding, as the facts table read it, is confirmed and of `identity_id`.
bool confirmed_for(const RecentFacts& facts, const std::string& path, const std::string& identity_id) {
    const RecentEntryFacts* entry = facts.find(path);
    return entry && entry->confirmed_for(identity_id);
}

bool has_git(const RecentFacts& facts, const std::string& path) {
    const RecentEntryFacts* entry = facts.find(path);
    return entry && entry->has_git();
}

std::vector<RecentBindingState> binding_states(const std::vector<std::string>& recent, const RecentFacts& facts,
                                               const std::string& active_id) {
    std::vector<RecentBindingState> states;
    states.reserve(recent.size());
    for (const std::string& path : recent) {
        RecentBindingState state{path, std::nullopt, false};
        if (const RecentEntryFacts* entry = facts.find(path); entry && entry->identity) {
            state.bound_identity = entry->identity;
            state.confirmed = entry->confirmed_for(active_id);
        }
        states.push_back(std::move(state));
    }
    std::sort(states.begin(), states.end());
    return states;
}

// Results still to come are no longer wanted; the walks look at the results again.
void drop_receiver(VeltoApp& app) {
    app.recent_check_receiver.reset();
    ++app.recent_memo.checks_epoch;
}

// By path; a path listed twice keeps its later state.
std::map<std::string, RecentBindingState> by_path(const std::vector<RecentBindingState>& states) {
    std::map<std::string, RecentBindingState> out;
    for (const RecentBindingState& s : states) out.insert_or_assign(s.path, s);
    return out;
}


// ---- the refresh's steps ----------------------------------------------------------------------

// What the cached checks are made for: the active identity and its effective auth entries.
struct CheckScope {
    const std::string& identity_id;
    const std::vector<AuthEntry>& entries;
};

// Without an active identity every result goes, but only when there is something to forget:
// raising the generation every frame would drop every behind count as it arrives and fetch the
// same repositories again at once.
void forget_checks_without_identity(VeltoApp& app) {
    if (app.recent_check_context || !app.recent_checks.empty() || !app.recent_check_times.empty() ||
        app.recent_check_receiver || !app.explicitly_verified.empty()) {
        app.invalidate_recent_checks();
    }
}

// The active profile's effective entries, made again only when its entries changed.
const std::vector<AuthEntry>& effective_entries(RecentFrameMemo& memo, const IdentityProfile& active) {
    if (!memo.effective_valid || memo.auth_source != active.auth_entries || memo.auth_url != active.auth_url ||
        memo.auth_username != active.auth_username) {
        memo.auth_source = active.auth_entries;
        memo.auth_url = active.auth_url;
        memo.auth_username = active.auth_username;
        memo.effective = active.effective_auth_entries();
        memo.effective_valid = true;
    }
    return memo.effective;
}

// A mark holds only while the open repository, the identity and its auth entries are those it
// was proven with.
bool marked(const VeltoApp& app, const CheckScope& scope, const std::string& path) {
    const std::optional<RecentProbeMark>& mark = app.recent_probe_mark;
    return mark && mark->path == path && path == app.repo_path && mark->identity_id == scope.identity_id &&
           mark->auth_entries == scope.entries && app.explicitly_verified.contains(path);
}

// The binding probe's pass for the open repository, first seen in this frame: remember what it
// was proven with.
void note_probe_pass(VeltoApp& app, const CheckScope& scope) {
    if (app.repo_path.empty() || !app.explicitly_verified.contains(app.repo_path)) return;
    auto check = app.recent_checks.find(app.repo_path);
    const bool passed = check != app.recent_checks.end() && check->second.state == RecentCheck::State::Accessible;
    if (!passed) {
        app.recent_probe_mark.reset();
    } else if (!app.recent_probe_mark || app.recent_probe_mark->path != app.repo_path) {
        app.recent_probe_mark = RecentProbeMark{app.repo_path, scope.identity_id, scope.entries};
    }
}

// Nothing the context is made of changed: its bindings are not built again.
bool context_current(const VeltoApp& app, const CheckScope& scope) {
    return app.recent_check_context && app.recent_check_context->identity_id == scope.identity_id &&
           app.recent_memo.context_facts == app.recent_facts.version() &&
           app.recent_check_context->auth_entries == scope.entries;
}

// The same identity with other auth entries: the results under the changed scopes are stale.
void invalidate_changed_auth_scopes(VeltoApp& app, const RecentCheckContext& fresh) {
    if (!app.recent_check_context || app.recent_check_context->identity_id != fresh.identity_id) return;
    std::vector<std::string> urls = changed_auth_scope_urls(app.recent_check_context->auth_entries, fresh.auth_entries);
    std::sort(urls.begin(), urls.end());
    urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
    app.invalidate_recent_checks_for_auth_scopes(urls);
}

// Paths that appear or leave do not count: adding a recent entry keeps running checks.
bool bindings_changed(const std::map<std::string, RecentBindingState>& old_states,
                      const std::map<std::string, RecentBindingState>& new_states) {
    if (old_states.empty() || new_states.empty()) return false;
    bool changed = false;
    for (const auto& [path, state] : new_states) {
        auto old = old_states.find(path);
        if (old != old_states.end() && old->second != state) changed = true;
    }
    return changed;
}

// The same identity, maybe other bindings: a result stays while its path is listed with the
// binding it was checked under (or was verified by the binding probe, or is the open
// repository's marked pass); a changed binding also makes its behind count stale.
void drop_results_of_changed_bindings(VeltoApp& app, const CheckScope& scope, const RecentCheckContext& fresh) {
    const auto old_states = by_path(app.recent_check_context->bindings);
    const auto new_states = by_path(fresh.bindings);
    const bool changed = bindings_changed(old_states, new_states);
    if (changed) {
        for (const auto& [path, state] : new_states) {
            auto old = old_states.find(path);
            if (old != old_states.end() && old->second != state) {
                app.recent_behind.erase(path);
                app.recent_behind_times.erase(path);
            }
        }
        ++app.recent_check_generation;
        drop_receiver(app);
    }
    std::erase_if(app.recent_checks, [&](const auto& item) {
        const auto& [path, check] = item;
        if (marked(app, scope, path) && check.state == RecentCheck::State::Accessible) return false;
        auto now_state = new_states.find(path);
        if (now_state == new_states.end()) return true;
        if (app.explicitly_verified.contains(path)) return false;
        auto old = old_states.find(path);
        if (old == old_states.end() || old->second != now_state->second) return true;
        return changed && check.state == RecentCheck::State::Checking;
    });
    std::erase_if(app.recent_check_times, [&](const auto& item) { return !app.recent_checks.contains(item.first); });
    std::erase_if(app.explicitly_verified,
                  [&](const std::string& path) { return !new_states.contains(path) && !marked(app, scope, path); });
    ++app.recent_memo.checks_epoch;
}

// The context built again from the current identity, entries and bindings; the results it makes
// stale go first.
void rebuild_check_context(VeltoApp& app, const CheckScope& scope) {
    RecentCheckContext fresh{scope.identity_id, scope.entries,
                             binding_states(app.recent_repos, app.recent_facts, scope.identity_id)};
    invalidate_changed_auth_scopes(app, fresh);
    if (app.recent_check_context && app.recent_check_context->identity_id != fresh.identity_id) {
        app.recent_checks.clear();
        app.recent_check_times.clear();
        app.explicitly_verified.clear();
        drop_receiver(app);
    } else if (app.recent_check_context) {
        drop_results_of_changed_bindings(app, scope, fresh);
    }
    app.recent_check_context = std::move(fresh);
    app.recent_memo.context_facts = app.recent_facts.version();
    app.recent_memo.cleanup.reset();
}

// The same bindings as before: a result stays while its path is listed (or is the open
// repository's marked pass); only a change of what is stored can leave one to drop.
void drop_results_of_unlisted_paths(VeltoApp& app, const CheckScope& scope) {
    RecentFrameMemo& memo = app.recent_memo;
    RecentWalkKey key(app.recent_facts.version(), 0, app.recent_checks.size(), app.recent_check_times.size(),
                      app.explicitly_verified.size());
    auto open = app.recent_checks.find(app.repo_path);
    key.flags[0] = app.recent_probe_mark.has_value();
    key.flags[1] = open != app.recent_checks.end() && open->second.state == RecentCheck::State::Accessible;
    key.text = app.repo_path;
    if (memo.cleanup.skip(key, Instant::min())) return;
    const std::size_t before = app.recent_checks.size();
    std::erase_if(app.recent_checks, [&](const auto& item) {
        if (marked(app, scope, item.first) && item.second.state == RecentCheck::State::Accessible) return false;
        return !app.recent_facts.contains(item.first);
    });
    std::erase_if(app.recent_check_times, [&](const auto& item) { return !app.recent_checks.contains(item.first); });
    std::erase_if(app.explicitly_verified, [&](const std::string& path) {
        return !app.recent_facts.contains(path) && !marked(app, scope, path);
    });
    if (app.recent_checks.size() != before) ++memo.checks_epoch;
    key.sizes[0] = app.recent_checks.size();
    key.sizes[1] = app.recent_check_times.size();
    key.sizes[2] = app.explicitly_verified.size();
    memo.cleanup.settle(std::move(key), Instant::max());
}

// The confirmed repositories with ".git" that have no result yet or are still Checking; the open
// repository first.
std::vector<std::string> unchecked_paths(const VeltoApp& app, const std::string& identity_id) {
    std::vector<std::string> candidates;
    for (const std::string& path : app.recent_repos) {
        if (!confirmed_for(app.recent_facts, path, identity_id) || !has_git(app.recent_facts, path)) continue;
        auto check = app.recent_checks.find(path);
        if (check != app.recent_checks.end() && check->second.state != RecentCheck::State::Checking) continue;
        candidates.push_back(path);
    }
    if (auto open = std::find(candidates.begin(), candidates.end(), app.repo_path); open != candidates.end()) {
        std::iter_swap(candidates.begin(), open);
    }
    return candidates;
}

// Results set by other writers get their time this way.
void stamp_result_times(VeltoApp& app, Instant at) {
    for (const std::string& path : app.recent_repos) {
        auto check = app.recent_checks.find(path);
        if (check == app.recent_checks.end() || check->second.state == RecentCheck::State::Checking) continue;
        app.recent_check_times.try_emplace(path, at);
    }
}

// The first old enough result to verify again, in list order, at most one per pause; `due` is
// the earliest time one can become due, for the frames that skip the walk.
std::optional<std::string> due_reverification(VeltoApp& app, const std::string& identity_id, Instant at,
                                              Instant& due) {
    for (const std::string& path : app.recent_repos) {
        if (!confirmed_for(app.recent_facts, path, identity_id) || !has_git(app.recent_facts, path)) continue;
        auto check = app.recent_checks.find(path);
        auto time = app.recent_check_times.find(path);
        if (check == app.recent_checks.end() || check->second.state == RecentCheck::State::Checking) continue;
        if (time == app.recent_check_times.end()) continue;
        if (at < app.next_reverify_at || at - time->second < kReverifyAge) {
            due = std::min(due, std::max(app.next_reverify_at, time->second + kReverifyAge));
            continue;
        }
        app.next_reverify_at = at + kReverifyPause;
        return path;
    }
    return std::nullopt;
}

// The paths to check now: the unchecked ones, else one due re-verification. A walk that finds
// none is skipped until what it reads changes or a re-verification becomes due.
std::vector<std::string> check_candidates(VeltoApp& app, const std::string& identity_id, Instant at) {
    RecentFrameMemo& memo = app.recent_memo;
    RecentWalkKey walk_key(app.recent_facts.version(), memo.checks_epoch, app.recent_checks.size(),
                           app.recent_check_times.size());
    walk_key.text = identity_id;
    if (memo.candidates.skip(walk_key, at)) return {};

    std::vector<std::string> candidates = unchecked_paths(app, identity_id);
    stamp_result_times(app, at);
    Instant due = Instant::max();
    if (candidates.empty()) {
        if (auto path = due_reverification(app, identity_id, at, due)) candidates.push_back(std::move(*path));
    }
    if (candidates.empty()) {
        walk_key.sizes[1] = app.recent_check_times.size();
        memo.candidates.settle(std::move(walk_key), due);
        return {};
    }
    memo.candidates.reset();
    return candidates;
}

}  // namespace

void VeltoApp::refresh_recent_checks() {
    refresh_recent_facts();
    const IdentityProfile* active = identity_store.active_profile();
    if (!active) {
        forget_checks_without_identity(*this);
        return;
    }
    const CheckScope scope{active->id, effective_entries(recent_memo, *active)};
    note_probe_pass(*this, scope);
    if (!context_current(*this, scope)) {
        rebuild_check_context(*this, scope);
    } else {
        drop_results_of_unlisted_paths(*this, scope);
    }
    if (recent_probe_mark && !marked(*this, scope, recent_probe_mark->path)) recent_probe_mark.reset();
    if (recent_check_receiver) return;
    std::vector<std::string> candidates = check_candidates(*this, scope.identity_id, now());
    if (!candidates.empty()) start_recent_checks(*active, candidates);
}

void VeltoApp::start_recent_checks(const IdentityProfile& active, const std::vector<std::string>& candidates) {
    ++recent_memo.checks_epoch;
    for (const std::string& path : candidates) {
        // A re-verified entry keeps showing its old result until the new one arrives.
        recent_checks.try_emplace(path, RecentCheck::checking());
        explicitly_verified.erase(path);
    }
    const std::size_t threads = std::min(candidates.size(), kMaxCheckThreads);
    std::vector<std::vector<std::string>> groups(threads);
    for (std::size_t i = 0; i < candidates.size(); ++i) groups[i % threads].push_back(candidates[i]);

    auto [sender, receiver] = make_channel<RecentCheckMessage>();
    recent_check_receiver.emplace(std::move(receiver));
    const IdentityProfile profile = active;
    const native_identity::IdentityStore store = identity_store;
    for (std::vector<std::string>& group : groups) {
        // A thread that dies leaves its remaining paths Checking; they are candidates of the next
        // batch. One whose receiver was dropped by an invalidation stops at its next send.
        spawn(
            Work::Reads,
            [sender, profile, store, paths = std::move(group)] {
                for (const std::string& path : paths) {
                    auto probed = native_identity_probe::probe_identity_remote_url(path, profile, store);
                    if (!sender.send(RecentCheckMessage{path, probed ? Result<void>{} : fail(std::move(probed.error()))})) {
                        return;
                    }
                }
            },
            [](std::string) {});
    }
}

void VeltoApp::drain_recent_checks() {
    drain_recent_scope_checks();
    while (recent_check_receiver) {
        auto message = recent_check_receiver->try_recv();
        if (message.status == RecvStatus::Empty) return;
        if (message.status == RecvStatus::Disconnected) {
            drop_receiver(*this);
            return;
        }
        RecentCheckMessage& result = *message.value;
        if (!recent_checks.contains(result.path) || explicitly_verified.contains(result.path)) continue;
        RecentCheck check = !recent_repo_has_git_metadata(result.path) ? RecentCheck::failed(kGitMetadataGone)
                            : result.outcome                             ? RecentCheck::accessible()
                                                                         : RecentCheck::failed(result.outcome.error());
        recent_check_times[result.path] = now();
        recent_checks[result.path] = std::move(check);
        ++recent_memo.checks_epoch;
    }
}

void VeltoApp::invalidate_recent_checks() {
    recent_check_context.reset();
    recent_probe_mark.reset();
    recent_checks.clear();
    recent_check_times.clear();
    explicitly_verified.clear();
    drop_receiver(*this);
    recent_behind.clear();
    recent_behind_times.clear();
    recent_scope_checks.clear();  // everything is checked again anyway
    ++recent_check_generation;
}

void VeltoApp::invalidate_recent_checks_for_auth_scopes(const std::vector<std::string>& urls) {
    if (urls.empty()) return;
    if (!identity_store.active_id) {
        invalidate_recent_checks();
        return;
    }
    const std::string active_id = *identity_store.active_id;
    std::vector<std::string> paths;
    for (const std::string& path : recent_repos) {
        if (confirmed_for(recent_facts, path, active_id)) paths.push_back(path);
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    if (paths.empty()) return;
    // Each remote is read with git: on a worker, the cached results stay until its answer comes.
    auto [sender, receiver] = make_channel<std::vector<std::string>>();
    recent_scope_checks.push_back(RecentScopeCheck{active_id, std::move(receiver)});
    spawn(Work::Reads, [paths, urls, sender] { sender.send(paths_in_auth_scopes(paths, urls)); },
          // A worker that could not run leaves every path possibly affected.
          [paths, sender](std::string) { sender.send(paths); });
}

void VeltoApp::drain_recent_scope_checks() {
    for (auto it = recent_scope_checks.begin(); it != recent_scope_checks.end();) {
        auto message = it->receiver.try_recv();
        if (message.status == RecvStatus::Empty) {
            ++it;
            continue;
        }
        const bool current = identity_store.active_id && *identity_store.active_id == it->identity_id;
        it = recent_scope_checks.erase(it);
        if (message.status != RecvStatus::Value || !current) continue;
        bool any = false;
        for (const std::string& path : *message.value) {
            any = true;
            recent_checks.erase(path);
            recent_check_times.erase(path);
            explicitly_verified.erase(path);
            recent_behind.erase(path);
            recent_behind_times.erase(path);
            if (recent_probe_mark && recent_probe_mark->path == path) recent_probe_mark.reset();
        }
        if (any) {
            ++recent_check_generation;
            ++recent_memo.checks_epoch;
        }
    }
}

}  // namespace velto

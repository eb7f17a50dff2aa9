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
#include "git/native_identity_probe.h"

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

}  // namespace

void VeltoApp::refresh_recent_checks() {
    refresh_recent_facts();
    const IdentityProfile* active = identity_store.active_profile();
    if (!active) {
        // Only when there is something to forget: raising the generation every frame would drop
        // every behind count as it arrives and fetch the same repositories again at once.
        if (recent_check_context || !recent_checks.empty() || !recent_check_times.empty() ||
            recent_check_receiver || !explicitly_verified.empty()) {
            invalidate_recent_checks();
        }
        return;
    }
    RecentFrameMemo& memo = recent_memo;
    if (!memo.effective_valid || memo.auth_source != active->auth_entries || memo.auth_url != active->auth_url ||
        memo.auth_username != active->auth_username) {
        memo.auth_source = active->auth_entries;
        memo.auth_url = active->auth_url;
        memo.auth_username = active->auth_username;
        memo.effective = active->effective_auth_entries();
        memo.effective_valid = true;
    }
    const std::string& identity_id = active->id;
    const std::vector<AuthEntry>& entries = memo.effective;

    // The binding probe's pass for the open repository, first seen in this frame: remember what
    // it was proven with.
    if (!repo_path.empty() && explicitly_verified.contains(repo_path)) {
        auto check = recent_checks.find(repo_path);
        const bool passed = check != recent_checks.end() && check->second.state == RecentCheck::State::Accessible;
        if (!passed) {
            recent_probe_mark.reset();
        } else if (!recent_probe_mark || recent_probe_mark->path != repo_path) {
            recent_probe_mark = RecentProbeMark{repo_path, identity_id, entries};
        }
    }
    // A mark holds only while the open repository, the identity and its auth entries are those
    // it was proven with.
    auto marked = [&](const std::string& path) {
        return recent_probe_mark && recent_probe_mark->path == path && path == repo_path &&
               recent_probe_mark->identity_id == identity_id && recent_probe_mark->auth_entries == entries &&
               explicitly_verified.contains(path);
    };

    // Nothing the context is made of changed: its bindings are not built again.
    const bool context_current = recent_check_context && recent_check_context->identity_id == identity_id &&
                                 memo.context_facts == recent_facts.version() &&
                                 recent_check_context->auth_entries == entries;
    if (!context_current) {
        RecentCheckContext fresh{identity_id, entries, binding_states(recent_repos, recent_facts, identity_id)};
        if (recent_check_context && recent_check_context->identity_id == fresh.identity_id) {
            std::vector<std::string> urls =
                changed_auth_scope_urls(recent_check_context->auth_entries, fresh.auth_entries);
            std::sort(urls.begin(), urls.end());
            urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
            invalidate_recent_checks_for_auth_scopes(urls);
        }

        if (recent_check_context && recent_check_context->identity_id != fresh.identity_id) {
            recent_checks.clear();
            recent_check_times.clear();
            explicitly_verified.clear();
            drop_receiver(*this);
        } else if (recent_check_context) {
            const auto old_states = by_path(recent_check_context->bindings);
            const auto new_states = by_path(fresh.bindings);
            // Paths that appear or leave do not count: adding a recent entry keeps running checks.
            bool changed = false;
            if (!old_states.empty() && !new_states.empty()) {
                for (const auto& [path, state] : new_states) {
                    auto old = old_states.find(path);
                    if (old != old_states.end() && old->second != state) changed = true;
                }
            }
            if (changed) {
                for (const auto& [path, state] : new_states) {
                    auto old = old_states.find(path);
                    if (old != old_states.end() && old->second != state) {
                        recent_behind.erase(path);
                        recent_behind_times.erase(path);
                    }
                }
                ++recent_check_generation;
                drop_receiver(*this);
            }
            std::erase_if(recent_checks, [&](const auto& item) {
                const auto& [path, check] = item;
                if (marked(path) && check.state == RecentCheck::State::Accessible) return false;
                auto now_state = new_states.find(path);
                if (now_state == new_states.end()) return true;
                if (explicitly_verified.contains(path)) return false;
                auto old = old_states.find(path);
                if (old == old_states.end() || old->second != now_state->second) return true;
                return changed && check.state == RecentCheck::State::Checking;
            });
            std::erase_if(recent_check_times, [&](const auto& item) { return !recent_checks.contains(item.first); });
            std::erase_if(explicitly_verified,
                          [&](const std::string& path) { return !new_states.contains(path) && !marked(path); });
            ++memo.checks_epoch;
        }
        recent_check_context = std::move(fresh);
        memo.context_facts = recent_facts.version();
        memo.cleanup.reset();
    } else {
        // The same bindings as before: a result stays while its path is listed (or is the open
        // repository's marked pass); only a change of what is stored can leave one to drop.
        RecentWalkKey key(recent_facts.version(), 0, recent_checks.size(), recent_check_times.size(),
                          explicitly_verified.size());
        auto open = recent_checks.find(repo_path);
        key.flags[0] = recent_probe_mark.has_value();
        key.flags[1] = open != recent_checks.end() && open->second.state == RecentCheck::State::Accessible;
        key.text = repo_path;
        if (!memo.cleanup.skip(key, Instant::min())) {
            const std::size_t before = recent_checks.size();
            std::erase_if(recent_checks, [&](const auto& item) {
                if (marked(item.first) && item.second.state == RecentCheck::State::Accessible) return false;
                return !recent_facts.contains(item.first);
            });
            std::erase_if(recent_check_times, [&](const auto& item) { return !recent_checks.contains(item.first); });
            std::erase_if(explicitly_verified,
                          [&](const std::string& path) { return !recent_facts.contains(path) && !marked(path); });
            if (recent_checks.size() != before) ++memo.checks_epoch;
            key.sizes[0] = recent_checks.size();
            key.sizes[1] = recent_check_times.size();
            key.sizes[2] = explicitly_verified.size();
            memo.cleanup.settle(std::move(key), Instant::max());
        }
    }
    if (recent_probe_mark && !marked(recent_probe_mark->path)) recent_probe_mark.reset();

    if (recent_check_receiver) return;

    const Instant at = now();
    RecentWalkKey walk_key(recent_facts.version(), memo.checks_epoch, recent_checks.size(), recent_check_times.size());
    walk_key.text = identity_id;
    if (memo.candidates.skip(walk_key, at)) return;

    std::vector<std::string> candidates;
    for (const std::string& path : recent_repos) {
        if (!confirmed_for(recent_facts, path, identity_id) || !has_git(recent_facts, path)) continue;
        auto check = recent_checks.find(path);
        if (check != recent_checks.end() && check->second.state != RecentCheck::State::Checking) continue;
        candidates.push_back(path);
    }
    // The open repository is checked first.
    if (auto open = std::find(candidates.begin(), candidates.end(), repo_path); open != candidates.end()) {
        std::iter_swap(candidates.begin(), open);
    }

    for (const std::string& path : recent_repos) {
        auto check = recent_checks.find(path);
        if (check == recent_checks.end() || check->second.state == RecentCheck::State::Checking) continue;
        recent_check_times.try_emplace(path, at);
    }

    // The earliest time a re-verification can become due, for the frames that skip the walk.
    Instant due = Instant::max();
    if (candidates.empty()) {
        for (const std::string& path : recent_repos) {
            if (!confirmed_for(recent_facts, path, identity_id) || !has_git(recent_facts, path)) continue;
            auto check = recent_checks.find(path);
            auto time = recent_check_times.find(path);
            if (check == recent_checks.end() || check->second.state == RecentCheck::State::Checking) continue;
            if (time == recent_check_times.end()) continue;
            if (at < next_reverify_at || at - time->second < kReverifyAge) {
                due = std::min(due, std::max(next_reverify_at, time->second + kReverifyAge));
                continue;
            }
            candidates.push_back(path);
            next_reverify_at = at + kReverifyPause;
            break;
        }
    }
    if (candidates.empty()) {
        walk_key.sizes[1] = recent_check_times.size();
        memo.candidates.settle(std::move(walk_key), due);
        return;
    }
    memo.candidates.reset();
    ++memo.checks_epoch;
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
    const IdentityProfile profile = *active;
    const native_identity::IdentityStore store = identity_store;
    for (std::vector<std::string>& group : groups) {
        // A thread that dies leaves its remaining paths Checking; they are candidates of the next
        // batch. One whose receiver was dropped by an invalidation stops at its next send.
        spawn(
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

std::vector<std::string> paths_in_auth_scopes(const std::vector<std::string>& paths,
                                              const std::vector<std::string>& urls) {
    std::vector<std::string> affected;
    for (const std::string& path : paths) {
        auto remote = native_identity_probe::identity_remote_url(path);
        // A remote that cannot be read, or an address that cannot be compared, may be affected.
        bool hit = !remote || std::any_of(urls.begin(), urls.end(), [&](const std::string& url) {
            auto matches = native_identity::auth_scope_matches(url, *remote);
            return !matches || *matches;
        });
        if (hit) affected.push_back(path);
    }
    return affected;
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
    spawn([paths, urls, sender] { sender.send(paths_in_auth_scopes(paths, urls)); },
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

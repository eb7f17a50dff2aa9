#include "repos/auto_refresh.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "repos/preferences.h"
#include "util/format.h"

namespace velto::native_auto_refresh {

namespace {

constexpr auto kHeadPause = std::chrono::seconds(1);
constexpr auto kStatusPause = std::chrono::seconds(5);
// While nobody sees the window; the fetch (every 30 s unless the user chose otherwise) reads a
// snapshot of its own as well.
constexpr auto kHiddenStatusPause = std::chrono::seconds(30);

std::chrono::seconds status_pause(bool shown) { return shown ? kStatusPause : kHiddenStatusPause; }

// A job on a thread of its own; a body that throws or a thread that cannot start ends in a message.
// An answer `quiet` calls unchanged does not wake the window: it changes nothing on screen, and the
// frame that comes for the next check takes it.
template <class T, class Body, class Quiet>
MonitorJob<T> start_job(const StartThread& start, std::uint64_t context_id, std::uint64_t generation,
                        const std::string& root, Body body, Quiet quiet) {
    auto [sender, receiver] = make_channel<T>();
    // One sender for the answer and the error both: it goes (waking the window, or not after a
    // quiet answer) once the thread has ended.
    auto shared = std::make_shared<Sender<T>>(std::move(sender));
    start(
        [shared, body = std::move(body), quiet = std::move(quiet)]() mutable {
            T answer = body();
            if (quiet(answer)) {
                shared->send_quietly(std::move(answer));
            } else {
                shared->send(std::move(answer));
            }
        },
        [shared](std::string message) { shared->send(fail(std::move(message))); });
    return MonitorJob<T>{std::move(receiver), context_id, generation, root};
}

template <class T, class Body>
MonitorJob<T> start_job(const StartThread& start, std::uint64_t context_id, std::uint64_t generation,
                        const std::string& root, Body body) {
    return start_job<T>(start, context_id, generation, root, std::move(body), [](const T&) { return false; });
}

bool lost_root(const std::string& message) { return message.starts_with(kLostRootPrefix); }

std::optional<MonitorContext> context_of(const SnapshotPtr& open) {
    if (!open) return std::nullopt;
    return MonitorContext{open->root, open->branch, open->upstream};
}

}  // namespace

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
    root_lost = false;
}

void RepoMonitor::set_shown(bool seen, Instant now) {
    if (seen && !shown) next_status_at = std::min(next_status_at, std::max(now, status_started_at + kStatusPause));
    shown = seen;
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
    root_lost = false;
    fetch_requested = false;
    head_seen.reset();
    completed(parked_fetch_job);  // a finished parked fetch makes room; its result is dropped
    // The next context may fetch at once while the old fetch finishes. With the parked slot still
    // taken the running fetch stays where it is: its result fails the context check.
    if (!parked_fetch_job) parked_fetch_job = std::exchange(fetch_job, std::nullopt);
}

void RepoMonitor::request_fetch(Instant now) {
    if (fetch_job || !context) return;
    fetch_requested = true;
    next_fetch_at = now;
}

void RepoMonitor::set_fetch_interval(std::uint64_t seconds, Instant now) {
    std::chrono::seconds interval{native_preferences::clamp_interval(seconds)};
    if (interval == fetch_interval) return;
    fetch_interval = interval;
    if (!fetch_requested && !fetch_job) next_fetch_at = now + interval;
}

bool RepoMonitor::fetching(const std::string& root) const {
    return (fetch_job && fetch_job->root == root) || (parked_fetch_job && parked_fetch_job->root == root);
}

SnapshotPtr RepoMonitor::tick(const SnapshotPtr& open, bool busy,
                              const std::optional<native_identity::IdentityProfile>& identity, Instant now,
                              const StartThread& start, bool behind_fetching) {
    SnapshotPtr adopt;

    // 1. A parked fetch only has to end.
    completed(parked_fetch_job);

    // 2. A newly opened repository, a branch switch or a new upstream: read anew.
    if (std::optional<MonitorContext> seen = context_of(open); seen != context) {
        reset_context(now);
        context = std::move(seen);
        next_status_at = now + kStatusPause;
        next_head_at = now + kHeadPause;
        next_fetch_at = now;
    }

    // 3. The fetch. Its remote state counts for the context even when its snapshot is stale.
    if (auto fetched = completed(fetch_job); fetched && fetched->context_id == context_id) {
        next_fetch_at = now + fetch_interval;
        if (!fetched->value) {
            auto [title, detail] =
                native_monitor::diagnose_fetch_failure(fetched->value.error(), identity ? &*identity : nullptr);
            remote_state = RemoteState{RemoteState::Kind::Failed, {}, false, std::move(title), std::move(detail)};
            if (lost_root(fetched->value.error())) {
                local_error = std::move(fetched->value.error());
                root_lost = true;
            }
        } else {
            const native_monitor::FetchReport& report = *fetched->value;
            remote_state = report.fetched ? RemoteState{RemoteState::Kind::Reachable, now, report.auth_matched, {}, {}}
                                          : RemoteState{RemoteState::Kind::NoNetworkRemote, {}, false, {}, {}};
            if (!busy && fetched->generation == generation && report.snapshot && context &&
                report.snapshot->root == context->root) {
                adopt = report.snapshot;
                ++generation;
                // The fetch's own read is as fresh as a status read: the next comes at the usual pace.
                next_status_at = now + status_pause(shown);
            } else {
                next_status_at = now;
            }
        }
    }

    // 4. The status read: adopted only as fresh as it was asked for.
    if (auto status = completed(status_job);
        status && !busy && status->context_id == context_id && status->generation == generation) {
        if (!status->value) {
            root_lost = lost_root(status->value.error());
            local_error = std::move(status->value.error());
        } else if (*status->value && context && (*status->value)->root == context->root) {
            local_error.reset();
            adopt = std::move(*status->value);
            ++generation;
        }
        next_status_at = now + status_pause(shown);
    }

    // 5. HEAD: a commit made outside brings the status read forward to this tick. The next look
    // keeps the time its start gave it: an unchanged answer may be taken only when that has come.
    if (auto head = completed(head_job)) {
        // What HEAD's files looked like and what git answered then is true whatever happens to
        // the result, as long as it is of this repository.
        if (head->context_id == context_id && head->value) head_seen = *head->value;
        if (!busy && head->context_id == context_id && head->generation == generation && head->value) {
            const SnapshotPtr& shown = adopt ? adopt : open;
            const std::optional<std::string> known = shown ? shown->head : std::nullopt;
            if (head->value->head != known) {
                adopt.reset();
                ++generation;
                next_status_at = now;
            }
        }
    }

    // 6. What is due. Nothing once the root is lost: every read would fail the same way.
    if (!busy && context && !root_lost) {
        const std::string& root = context->root;
        if (!head_job && now >= next_head_at) {
            // Quiet is the commit as the last look saw it. HEAD's files may have changed or become
            // trustworthy again (written within their granule of the last look, repacked, rewritten
            // with the same commit) while HEAD stayed where it was: a new fingerprint is for the next
            // look only, and changes nothing on screen.
            head_job = start_job<HeadMessage>(
                start, context_id, generation, root,
                [root, last = head_seen] { return native_monitor::read_head_if_moved(root, last); },
                [last = head_seen](const HeadMessage& seen) { return seen && last && seen->head == last->head; });
            next_head_at = now + kHeadPause;
            // The monitor line counts seconds, and each new count is a frame: the next look comes
            // with the next count (once a little early, then on the count's beat), so an idle
            // window wakes once a second rather than twice.
            if (const std::optional<Instant> count = next_summary_change(now); count && *count < next_head_at) {
                next_head_at = *count;
            }
        }
        if (!status_job && now >= next_status_at) {
            // The one read that may write back an index the user has left alone (snapshot.h).
            status_job = start_job<StatusMessage>(start, context_id, generation, root, [root] {
                return native_monitor::read_snapshot(root, IndexWriteBack::WhenAtRest);
            });
            status_started_at = now;
            next_status_at = now + status_pause(shown);
        }
        // git's ref locks let one fetch of a repository run at a time: a parked fetch of this same
        // repository, or a behind counter fetching it, holds the start back until it has ended.
        const bool held = behind_fetching || (parked_fetch_job && parked_fetch_job->root == root);
        if (!fetch_job && (auto_fetch || fetch_requested) && now >= next_fetch_at && !held) {
            fetch_job = start_job<FetchMessage>(start, context_id, generation, root, [root, identity] {
                return native_monitor::fetch_snapshot(root, identity);
            });
            fetch_requested = false;
            next_fetch_at = now + fetch_interval;
        }
    }
    return adopt;
}

std::optional<Instant> RepoMonitor::next_due() const {
    if (!context || root_lost) return std::nullopt;
    std::optional<Instant> due;
    auto take = [&](Instant at) { due = due ? std::min(*due, at) : at; };
    // A HEAD look that has answered quietly waits for its next time to be taken.
    if (!head_job || head_job->receiver.ready()) take(next_head_at);
    if (!status_job) take(next_status_at);
    if (!fetch_job && (auto_fetch || fetch_requested)) take(next_fetch_at);
    return due;
}

std::optional<Instant> RepoMonitor::next_summary_change(Instant now) const {
    if (local_error || fetch_job || remote_state.kind != RemoteState::Kind::Reachable) return std::nullopt;
    // The count is whole seconds since the check, never below 0.
    if (now < remote_state.checked_at) return remote_state.checked_at + std::chrono::seconds(1);
    const auto counted = std::chrono::duration_cast<std::chrono::seconds>(now - remote_state.checked_at);
    return remote_state.checked_at + counted + std::chrono::seconds(1);
}

std::string RepoMonitor::summary(Instant now) const {
    if (root_lost) return "仓库目录已失效 · 已停止自动刷新";
    if (local_error) return "本地刷新失败 · 文件数量可能过期";
    if (fetch_job) return "正在后台获取…";
    switch (remote_state.kind) {
        case RemoteState::Kind::NotChecked: return "远程尚未检测";
        case RemoteState::Kind::Reachable: {
            const auto ago = std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::seconds>(now - remote_state.checked_at).count());
            return format(remote_state.auth_matched ? "远程可连接 · 当前身份凭据匹配 · {} 秒前"
                                                    : "远程可连接 · 当前身份未认证 · {} 秒前",
                          ago);
        }
        case RemoteState::Kind::NoNetworkRemote: return "无网络远程可获取";
        case RemoteState::Kind::Failed: return remote_state.title;
    }
    return {};
}

std::string RepoMonitor::detail() const {
    if (root_lost && local_error) return *local_error;
    std::string remote;
    switch (remote_state.kind) {
        case RemoteState::Kind::NotChecked:
            remote = "点击“获取变更”读取远程提交。未设置上游的分支无法计算待拉取/推送数量。";
            break;
        case RemoteState::Kind::Reachable:
            remote = remote_state.auth_matched
                         ? "当前身份的 HTTPS 凭据与本次远程地址匹配，远程获取成功。公开仓库可能允许匿名读取，服务端未必验证令牌；"
                           "此状态不证明账号归属。数量与当前分支的上游比较；获取只更新远程引用，不合并、不推送。"
                         : "本次获取可能使用系统凭据、SSH 或匿名访问；尚未验证所选身份。请在“配置 → 身份与认证”中设置匹配此仓库的 "
                           "HTTPS 认证地址、用户名和令牌。数量与当前分支的上游比较；获取只更新远程引用，不合并、不推送。";
            break;
        case RemoteState::Kind::NoNetworkRemote: remote = "当前仓库未配置网络远程，或分支跟踪的是本地仓库。"; break;
        case RemoteState::Kind::Failed: remote = remote_state.detail; break;
    }
    const std::string local =
        local_error ? *local_error
                    : format("远程自动获取间隔约 {} 秒；正在执行 Git 操作时顺延。", fetch_interval.count());
    return format("{}\n{}\n本地提交每秒检测；文件状态每 5 秒刷新一次。", remote, local);
}

}  // namespace velto::native_auto_refresh

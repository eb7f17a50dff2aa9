// The logic steps of the per-frame update, in frame order. They never wait: every channel is read
// once with a non-blocking receive. The window calls `update_logic` after its own platform step
// and draws the title bar, panels and dialogs afterwards.
#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "app/velto_app.h"

namespace velto {

namespace {
constexpr const char* kDiffWorkerLost = "读取差异的后台线程意外结束，没有返回结果。请重新选择文件后再查看差异。";
constexpr const char* kDetailWorkerLost = "读取提交详情的后台线程意外结束，没有返回结果。请重新选择提交后再查看。";

// Something due already but not started (a fetch held back by another one) is looked at again
// at the pace frames came at when the window never slept.
constexpr auto kRetryPace = std::chrono::milliseconds(100);
constexpr auto kSpinPace = std::chrono::milliseconds(16);
// The recent list's checks and counters rest ten seconds and more between runs: a frame at least
// every second keeps each within a second of its time without every one naming its own.
constexpr auto kLongestSleep = std::chrono::milliseconds(1000);

std::chrono::milliseconds until(Instant due, Instant now) {
    if (due <= now) return kRetryPace;
    // Rounded up: a frame woken a hair early would still see the old count of seconds.
    return std::chrono::ceil<std::chrono::milliseconds>(due - now);
}
}  // namespace

FrameRequests VeltoApp::update_logic(bool close_requested) {
    FrameRequests requests;
    poll_job();
    poll_diff();
    poll_commit_detail();
    end_refresh_spin();
    poll_rollback();
    poll_repo_delete();
    poll_identity_binding();
    poll_push_load();
    poll_binding_remote_read();
    poll_tracking_dialog_open();
    requests.cancel_close = refuse_close(close_requested);
    run_auto_refresh();
    refresh_recent_checks();
    drain_recent_checks();
    auto_open_recent();
    refresh_recent_behind();
    refresh_recent_dirty();
    schedule_next_frame(requests);
    return requests;
}

void VeltoApp::schedule_next_frame(FrameRequests& requests) const {
    const Instant at = now();
    requests.repaint_after = kLongestSleep;
    auto due = [&](std::chrono::milliseconds& after, Instant when) { after = std::min(after, until(when, at)); };
    if (refresh_spin_until) due(requests.repaint_after, *refresh_spin_until);
    // Nothing of the automatic refresh starts while a job runs; the job's end wakes the window.
    if (!busy) {
        if (std::optional<Instant> next = monitor.next_due()) due(requests.repaint_after, *next);
    }
    if (refresh_spin_start) requests.redraw_after = kSpinPace;
    if (snapshot) {
        if (std::optional<Instant> next = monitor.next_summary_change(at)) due(requests.redraw_after, *next);
    }
}

void VeltoApp::poll_diff() {
    if (!diff_receiver) return;
    auto message = diff_receiver->try_recv();
    if (message.status == RecvStatus::Empty) return;
    diff_receiver.reset();
    // A worker gone without a word is a failure too: otherwise "正在读取…" would stay on screen and
    // the same request would count as already running.
    DiffMessage result = message.status == RecvStatus::Value ? std::move(*message.value) : fail(kDiffWorkerLost);
    if (!result) {
        diff_text.clear();
        diff_hunks.clear();
        report_error(std::move(result.error()));
        return;
    }
    if (result->token != diff_generation || result->key != diff_key) return;
    diff_text = std::move(result->text);
    diff_hunks = std::move(result->hunks);
}

void VeltoApp::poll_commit_detail() {
    if (!commit_detail_receiver) return;
    auto message = commit_detail_receiver->try_recv();
    if (message.status == RecvStatus::Empty) return;
    commit_detail_receiver.reset();
    commit_detail_loading = false;
    DetailMessage result =
        message.status == RecvStatus::Value ? std::move(*message.value) : fail(kDetailWorkerLost);
    if (!result) {
        detail_files.clear();
        diff_text.clear();
        report_error(std::move(result.error()));
        return;
    }
    if (result->token != detail_generation || !detail_commit_id || *detail_commit_id != result->commit) return;
    detail_files = std::move(result->files);
    if (detail_files.empty()) return;
    selected_file = detail_files.front().path;
    start_commit_diff(result->commit, detail_files.front().path);
}

void VeltoApp::end_refresh_spin() {
    if (busy || !refresh_spin_until || now() < *refresh_spin_until) return;
    refresh_spin_start.reset();
    refresh_spin_until.reset();
}

bool VeltoApp::refuse_close(bool close_requested) {
    if (!close_requested) return false;
    const bool executing =
        (rollback_dialog && rollback_dialog->state() == native_rollback_ui::RollbackDialog::State::Executing) ||
        (delete_dialog && delete_dialog->state() == native_repo_delete::DeleteDialog::State::Deleting);
    if (executing) {
        status_text = "正在删除或回退本地仓库，请等待操作结果后再关闭程序。";
        return true;
    }
    // A push or a change of branches on a server cut off halfway leaves the user guessing what
    // the server now holds.
    if (busy && job_holds_window) {
        status_text = "正在推送或修改分支，请等待操作结果后再关闭程序。";
        return true;
    }
    return false;
}

void VeltoApp::run_auto_refresh() {
    std::optional<native_identity::IdentityProfile> identity;
    if (const native_identity::IdentityProfile* active = identity_store.active_profile()) identity = *active;
    // Every check of the monitor only reads (its fetch too: git cleans up a fetch ended by SIGTERM).
    auto start = [this](std::function<void()> body, std::function<void(std::string)> on_error) {
        spawn(Work::Reads, std::move(body), std::move(on_error));
    };
    if (SnapshotPtr fresh = monitor.tick(snapshot, busy, identity, now(), start, recent_behind_fetching_current())) {
        apply_snapshot(std::move(fresh), false);
    }
}

}  // namespace velto

// The logic steps of the per-frame update, in frame order. They never wait: every channel is read
// once with a non-blocking receive. The window calls `update_logic` after its own platform step
// and draws the title bar, panels and dialogs afterwards.
#include <utility>

#include "app/velto_app.h"

namespace velto {

namespace {
constexpr const char* kDiffWorkerLost = "读取差异的后台线程意外结束，没有返回结果。请重新选择文件后再查看差异。";
constexpr const char* kDetailWorkerLost = "读取提交详情的后台线程意外结束，没有返回结果。请重新选择提交后再查看。";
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
    requests.repaint_after = std::chrono::milliseconds(refresh_spin_start ? 16 : 100);
    return requests;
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
    auto start = [this](std::function<void()> body, std::function<void(std::string)> on_error) {
        spawn(std::move(body), std::move(on_error));
    };
    if (SnapshotPtr fresh = monitor.tick(snapshot, busy, identity, now(), start, recent_behind_fetching_current())) {
        apply_snapshot(std::move(fresh), false);
    }
}

}  // namespace velto

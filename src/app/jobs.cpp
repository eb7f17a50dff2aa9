// The background job runner and what the frame does with a job's one message.
#include <cmath>
#include <utility>

#include "app/velto_app.h"
#include "git/remote.h"
#include "git/snapshot.h"

namespace velto {

namespace {

// What the frame reports for a job whose thread ended without sending anything.
constexpr const char* kJobVanished = "后台操作线程意外结束，没有返回结果。请刷新仓库状态后再继续操作。";

// Length of one turn of the refresh icon; draw_toolbar computes its angle with the same 0.8, and a
// different value here would end the spin in the middle of a turn.
constexpr double kSpinTurnSeconds = 0.8;

}  // namespace

// `on_error` is passed on without being moved, because it is needed again here when the thread
// could not be started at all.
void VeltoApp::spawn(Work work, std::function<void()> body, std::function<void(std::string)> on_error) {
    auto started = spawner_(work, std::move(body), on_error);
    if (!started && on_error) on_error(std::move(started.error()));
}

void VeltoApp::start_job(std::string label, Work work, Job job, bool holds_window) {
    // A call during a running job is dropped without a message, so callers that give up state for
    // the job have to check beforehand.
    if (busy) return;
    auto [sender, receiver] = make_channel<JobResult>();
    busy = true;
    job_holds_window = holds_window;
    refresh_spin_start.reset();
    refresh_spin_until.reset();
    monitor.invalidate(now());
    status_text = std::move(label);
    job_receiver.emplace(std::move(receiver));
    // A throwing job and a thread that cannot start both end as the job's failure message, so
    // busy is always released by the frame that takes it.
    spawn(work, [job = std::move(job), sender]() { sender.send(job()); },
          [sender](std::string message) { sender.send(fail(std::move(message))); });
}

void VeltoApp::poll_job() {
    if (!job_receiver) return;
    auto message = job_receiver->try_recv();
    if (message.status == RecvStatus::Empty) return;
    if (message.status == RecvStatus::Disconnected) {
        handle_job_result(fail(kJobVanished));
        return;
    }
    handle_job_result(std::move(*message.value));
}

void VeltoApp::finish_commit_followup() {
    // Taken out of the field, so that a later job cannot apply the same follow-up again.
    std::optional<std::string> pending = std::exchange(pending_commit_message, std::nullopt);
    if (!pending) return;
    // Cleared only while the field still holds the committed text: if "fix a" was committed and
    // the field now reads "fix ab", the new draft stays.
    if (commit_message == *pending) commit_message.clear();
    commit_dialog_open = false;
}

void VeltoApp::handle_job_result(JobResult result) {
    // A success that carries a null snapshot becomes a failure, which lets the code below
    // dereference the snapshot without another check.
    if (result && !*result) result = fail(kJobVanished);
    busy = false;
    job_holds_window = false;
    if (result && refresh_spin_start) {
        float elapsed = std::chrono::duration<float>(now() - *refresh_spin_start).count();
        // Rounds the spin up to whole turns: 1.0 second is 1.25 turns, so it lasts 2 turns or 1.6
        // seconds, and 0.3 seconds last one full turn. The lower bound covers an elapsed time of
        // zero.
        double turns = std::max(1.0, std::ceil(static_cast<double>(elapsed) / kSpinTurnSeconds));
        refresh_spin_until = *refresh_spin_start + std::chrono::duration_cast<Duration>(
                                                       std::chrono::duration<double>(turns * kSpinTurnSeconds));
    } else if (!result) {
        refresh_spin_start.reset();
        refresh_spin_until.reset();
    }
    job_receiver.reset();
    monitor.invalidate(now());
    // All four are emptied before success and failure part, so nothing meant for this job is left
    // over for the next one.
    bool was_load = std::exchange(loading_repo, false);
    auto selection = std::exchange(pending_branch_selection, std::nullopt);
    auto rename = std::exchange(pending_scope_rename, std::nullopt);
    auto said = std::exchange(job_notice, std::nullopt);

    if (result) {
        SnapshotPtr snap = std::move(*result);
        if (was_load) binding_remote_url.reset();
        // Any job can bring another repository (a clone does): everything bound to the old one goes.
        if (snap->root != repo_path) {
            clear_repo_context();
            page = Page::History;
        }
        if (selection && *selection != snap->branch) selection.reset();
        apply_snapshot(snap, true);
        if (selection) select_branch_scope(native_branch_tree::BranchScope::local(std::move(*selection)));
        // The view follows a renamed branch only if it still shows the old scope; a scope chosen
        // while the job ran is kept.
        if (rename && branch_scope == rename->first) select_branch_scope(std::move(rename->second));
        finish_commit_followup();
        status_text = "仓库状态已更新";
        if (auto notice = std::exchange(pending_push_notice, std::nullopt)) report_push_notice(std::move(*notice));
        if (auto notice = said ? said->try_recv() : RecvResult<std::string>{}; notice.value) {
            report_notice(std::move(*notice.value));
        }
        return;
    }

    std::string message = std::move(result.error());
    pending_push_notice.reset();
    // The operation itself went through and just the reread failed, so the commit's follow-up
    // still runs. In the two other failures the pending message is forgotten and the text in the
    // commit field stays.
    if (message.starts_with(kRefreshFailedPrefix)) {
        finish_commit_followup();
        status_text = "操作已完成，请刷新仓库状态";
        error_message = std::move(message);
    } else if (message.starts_with(kPullFailedPrefix)) {
        pending_commit_message.reset();
        status_text = "拉取失败 · 查看原因";
        error_message = std::move(message);
    } else {
        pending_commit_message.reset();
        report_error(std::move(message));
    }
}

}  // namespace velto

// The roll-back dialog in the window: the application's begin and poll, and the drawing in the
// modal layer's roll-back slot (its decisions are in src/history/rollback_ui.cpp). From opening
// to closing the application counts as busy, so no job starts and the automatic refresh adopts
// nothing while the branch may move.
#include "history/rollback_ui.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <utility>

#include "app/velto_app.h"
#include "ui/confirm_step_buttons.h"
#include "ui/fonts.h"
#include "ui/modal_layer.h"
#include "ui/widgets.h"
#include "util/format.h"
#include "util/unicode.h"

namespace velto {

using native_rollback_ui::Completion;
using native_rollback_ui::CompletionMessage;
using native_rollback_ui::Confirmation;
using native_rollback_ui::PlanMessage;
using native_rollback_ui::RollbackDialog;
using native_rollback_ui::Step;

// Refuses to start while a job runs, a dialog is already open or no repository is chosen. The
// `busy` set here outlives this function: poll_rollback leaves it set on success and on failure,
// and the closing branch of draw_rollback_dialog clears it.
void VeltoApp::begin_local_rollback(std::string commit_id) {
    if (busy || rollback_dialog || repo_path.empty()) return;
    auto [sender, receiver] = make_channel<PlanMessage>();
    busy = true;
    monitor.invalidate(now());
    commit_dialog_open = false;
    clone_form_open = false;
    status_text = "正在检查本地回退条件（尚未修改仓库）…";
    // The dialog takes the receiver before the worker is spawned, so an answer that comes at once
    // already has its reader and the next frame can draw the Checking stage.
    rollback_dialog.emplace(RollbackDialog{RollbackDialog::Checking{std::move(receiver)}});
    // A worker that cannot start, or that throws, answers on the same channel: Checking always ends.
    spawn(Work::Reads, [path = repo_path, id = std::move(commit_id), sender]() { sender.send(native_rollback::prepare(path, id)); },
          [sender](std::string message) { sender.send(fail(std::move(message))); });
}

// Moves the dialog on by at most one stage per call and never waits: Checking becomes Confirmation
// or Finished, Executing becomes Finished. The other two stages have no receiver; they change
// through the buttons in draw_rollback_dialog.
void VeltoApp::poll_rollback() {
    if (!rollback_dialog) return;
    if (auto* checking = std::get_if<RollbackDialog::Checking>(&rollback_dialog->stage)) {
        auto message = checking->receiver.try_recv();
        if (message.status == RecvStatus::Empty) return;
        // A status that is neither Empty nor Value brings no plan. It is turned into an ordinary
        // failure here, so a lost worker and a refused plan take the same path to Finished.
        PlanMessage plan =
            message.status == RecvStatus::Value ? std::move(*message.value) : fail(native_rollback_ui::kWorkerLost);
        if (plan) {
            status_text = "请完成三步确认；确认前不会修改仓库。";
            Confirmation confirmation;
            confirmation.plan = std::move(*plan);
            // This assignment destroys the Checking stage that `checking` points to, together with
            // its receiver. The answer was moved into `plan` beforehand, and `checking` must not
            // be used after this line.
            rollback_dialog->stage = std::move(confirmation);
        } else {
            status_text = "就绪";
            rollback_dialog->stage = RollbackDialog::Finished{std::move(plan.error()), false};
        }
        return;
    }
    auto* executing = std::get_if<RollbackDialog::Executing>(&rollback_dialog->stage);
    if (!executing) return;
    auto message = executing->receiver.try_recv();
    if (message.status == RecvStatus::Empty) return;
    CompletionMessage done =
        message.status == RecvStatus::Value ? std::move(*message.value) : fail(native_rollback_ui::kWorkerLost);
    monitor.invalidate(now());
    if (!done) {
        status_text = "就绪";
        rollback_dialog->stage = RollbackDialog::Finished{std::move(done.error()), false};
        return;
    }
    std::string text = native_rollback_ui::completion_message(done->result);
    // The selection is an index into the snapshot's commits, so it has to go before another
    // snapshot is adopted: the same index could then name a different commit.
    clear_history_selection();
    // Two tests, because the refresh can fail with an error or succeed with an empty pointer.
    // Either way the roll-back itself has happened, so the dialog still finishes as a success and
    // only its text gains the refresh problem.
    if (done->refreshed && *done->refreshed) {
        apply_snapshot(std::move(*done->refreshed), false);
    } else {
        const std::string why = done->refreshed ? "没有读到仓库状态。" : done->refreshed.error();
        text += "\n\n回退成功，但界面刷新失败，请点击刷新核实：" + why;
    }
    status_text = native_rollback_ui::completion_status(done->result);
    rollback_dialog->stage = RollbackDialog::Finished{std::move(text), true};
}

namespace {

constexpr ImU32 kWarning = IM_COL32(176, 49, 41, 255);
constexpr ImU32 kSuccess = IM_COL32(35, 122, 73, 255);

using widgets::coloured;
using widgets::strong;
using widgets::weak;
using widgets::wrapped;

// The three steps; `execute` is set by the red button.
void draw_confirmation(Confirmation& c, float width, bool& cancel, bool& execute,
                       const std::vector<std::string>& local_branches) {
    const native_rollback::RollbackPlan& p = c.plan;
    strong(native_rollback_ui::step_title(c.step), width);
    wrapped(velto::format("仓库：{}", p.repo.string()), width);
    wrapped(velto::format("本地分支：{}", unicode::from_utf8_lossy(p.branch)), width);
    wrapped(velto::format("当前提交：{}", p.head), width);
    wrapped(velto::format("目标提交：{}", p.target), width);
    wrapped(p.subject, width);
    widgets::separator(6.0f, width);

    switch (c.step) {
        case Step::Target:
            coloured(velto::format("当前分支将退回历史版本，{} 个后续提交将不再属于该分支；工作区和暂存区也会恢复为目标版本。",
                                   p.distance),
                     kWarning, width);
            wrapped("仅限本地回退：不执行推送，不修改远程。存在未提交修改时拒绝回退。", width);
            // The ticks and the typed text live in the Confirmation itself. They last from frame
            // to frame because draw_rollback_dialog puts the whole dialog back when it ends.
            ImGui::Checkbox("我已核对仓库、当前分支和目标版本", &c.target_checked);
            break;
        case Step::Backup:
            ImGui::Checkbox("回退前创建本地备份分支（推荐）", &c.create_backup);
            if (c.create_backup) {
                wrapped("备份位置：上述仓库内的本地分支，不会另建仓库或文件夹。", width);
                {
                    fonts::TextScope mono(fonts::TextStyle::Monospace);
                    wrapped(p.backup_branch, width);
                }
                wrapped("备份只保存已提交历史，不包含未保存文件。", width);
            } else {
                coloured("不创建备份：回退后，本地分支上的后续提交可能无法再找回。", kWarning, width);
            }
            coloured("回退后本地和远程可能显示不同步；拉取会重新带回后续提交，请勿随意强制推送。", kWarning, width);
            ImGui::Checkbox("我理解上述影响与自己的备份选择", &c.impact_checked);
            break;
        case Step::Final:
            coloured("这是最后一次确认，点击红色按钮后才会执行。", kWarning, width);
            strong(c.create_backup ? "将创建本地备份分支后回退。" : "将不创建备份分支，直接回退。", width);
            wrapped(velto::format("输入当前分支名：{}", unicode::from_utf8_lossy(p.branch)), width);
            ImGui::SetNextItemWidth(width);
            ImGui::InputText("##rollback-branch", &c.typed_branch);
            wrapped(velto::format("输入目标提交号前 12 位：{}", c.expected_prefix()), width);
            ImGui::SetNextItemWidth(width);
            ImGui::InputText("##rollback-prefix", &c.typed_prefix);
            weak("程序将再次检查仓库状态；若状态已变化，操作会停止，需重新确认。", width);
            // The refusal concerns the backup branch alone, so it is hidden once the user has
            // chosen to go without a backup.
            if (c.create_backup && c.backup_refusal) coloured(*c.backup_refusal, kWarning, width);
            break;
    }

    const confirm_step_buttons::Clicks clicks = confirm_step_buttons::draw({
        .cancel = "取消，不回退",
        .id = velto::format("rollback-{}", native_rollback_ui::step_name(c.step)),
        .last = c.step == Step::Final,
        .may_advance = c.can_advance(),
        .may_run = c.can_execute(),
        .run = c.create_backup ? "确认备份并回退本地仓库" : "确认不备份并回退本地仓库",
    });
    if (clicks.cancel) cancel = true;
    if (clicks.advance) c.advance(local_branches);
    // Only noted here. The caller is still inside std::visit on this very stage, and replacing the
    // stage now would destroy `c` while it is in use; the caller acts on both flags once the modal
    // has ended.
    if (clicks.run) execute = true;
}

}  // namespace

// Draws the current stage first and acts on its buttons afterwards. Each frame ends in one of two
// ways: the dialog goes back into its field on the last line, or the closing branch returns early
// and the field stays empty.
void VeltoApp::draw_rollback_dialog() {
    if (!rollback_dialog) return;
    // Out of its field while it draws: whatever it calls sees no roll-back dialog.
    RollbackDialog dialog = std::move(*rollback_dialog);
    // Moving from an optional leaves it engaged with a moved-from value, so it needs the reset to
    // read as empty.
    rollback_dialog.reset();
    const RollbackDialog::State state = dialog.state();
    // At most 560 wide, and narrower once the display is under 620: a display 500 wide gives 440.
    const float width = std::min(ImGui::GetIO().DisplaySize.x - 60.0f, 560.0f);
    bool cancel = false;
    bool execute = false;

    const bool close_request = modal_layer::begin(modal_layer::Slot::Rollback, "##velto-rollback");
    ImGui::Dummy(ImVec2(width, 0));
    fonts::heading("本地仓库回退此版本");
    widgets::separator(6.0f, width);
    std::visit(
        [&](auto& stage) {
            using T = std::decay_t<decltype(stage)>;
            if constexpr (std::is_same_v<T, RollbackDialog::Checking>) {
                widgets::spinner();
                wrapped("正在检查目标提交、工作区和分支状态…", width);
                weak("此阶段只读取仓库，不会创建备份或执行回退。", width);
                if (ImGui::Button("取消")) cancel = true;
            } else if constexpr (std::is_same_v<T, Confirmation>) {
                // The static empty list stands in when no snapshot is loaded. Being an lvalue, it
                // lets the snapshot's own list be passed by reference instead of copied each
                // frame.
                static const std::vector<std::string> kNoBranches;
                draw_confirmation(stage, width, cancel, execute, snapshot ? snapshot->local_branches : kNoBranches);
            } else if constexpr (std::is_same_v<T, RollbackDialog::Executing>) {
                widgets::spinner();
                wrapped("正在复核状态并执行本地回退…", width);
                weak("请勿关闭程序或同时在其他 Git 工具中操作此仓库。", width);
            } else {
                // The remaining alternative is Finished. A new stage type without a branch of its
                // own would land here and need `success` and `message` to compile.
                if (stage.success) {
                    coloured("回退完成", kSuccess, width);
                } else {
                    coloured("已停止回退", kWarning, width);
                }
                wrapped(stage.message, width);
                ImGui::Dummy(ImVec2(0, 8));
                if (ImGui::Button("关闭")) cancel = true;
            }
        },
        dialog.stage);
    modal_layer::end();

    // While the roll-back executes, both ways of closing are ignored, and the dialog stays until
    // poll_rollback has the outcome. In a frame that asks for both, closing wins over running.
    if (state != RollbackDialog::State::Executing && (cancel || close_request)) {
        // A check still running goes on to its end; nobody listens to it any more.
        busy = false;
        monitor.invalidate(now());
        // Closing a Finished dialog keeps the status text that poll_rollback set, since the
        // repository may have been changed by then.
        if (state == RollbackDialog::State::Checking || state == RollbackDialog::State::Confirm) {
            status_text = "已取消回退，仓库未修改。";
        }
        return;
    }
    // The conditions are asked again here, so the start does not rest on the button's state alone.
    if (auto* c = std::get_if<Confirmation>(&dialog.stage); execute && c && c->can_execute()) {
        auto [sender, receiver] = make_channel<CompletionMessage>();
        status_text = "正在执行已确认的本地回退…";
        spawn(
            Work::Writes,
            [plan = c->plan, backup = c->create_backup, sender]() {
                // The branch and target come from the checked plan, not from the text the user
                // typed.
                auto result = native_rollback::execute(plan, plan.branch, plan.target, backup);
                if (!result) {
                    sender.send(fail(std::move(result.error())));
                    return;
                }
                // The new snapshot is read on the worker, after the roll-back, and travels beside
                // its result, so a failed read cannot hide a roll-back that succeeded.
                Completion done{std::move(*result), velto::snapshot(plan.repo)};
                sender.send(std::move(done));
            },
            [sender](std::string message) { sender.send(fail(std::move(message))); });
        // Replacing the stage ends the Confirmation behind `c`; the worker holds its own copies of
        // the plan and the backup choice.
        dialog.stage = RollbackDialog::Executing{std::move(receiver)};
    }
    rollback_dialog = std::move(dialog);
}

}  // namespace velto

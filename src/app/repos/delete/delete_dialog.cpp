// The deletion dialog in the window: the application's begin and poll, and the drawing in the
// modal layer's deletion slot (its decisions are in src/repos/delete/repo_delete.cpp). From
// opening to closing the application counts as busy, so no job starts, the counters start no
// worker and the automatic refresh adopts nothing while the folder may go.
#include "repos/delete/repo_delete.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <utility>

#include "ui/confirm_step_buttons.h"
#include "ui/fonts.h"
#include "ui/modal_layer.h"
#include "app/velto_app.h"
#include "ui/widgets.h"
#include "identity/repo_bindings.h"
#include "repos/recent_list.h"
#include "util/format.h"

namespace velto {

using native_repo_delete::DeleteDialog;
using native_repo_delete::DeletePlan;
using native_repo_delete::DialogRequests;
using native_repo_delete::GitAtWork;
using native_repo_delete::PlanMessage;
using native_repo_delete::Step;
using State = DeleteDialog::State;

// Takes a listed folder through checking, confirmation, deletion and result, with the current
// stage held in one variant. Beginning starts a worker that prepares a plan; polling turns its
// answer into the confirmation, and drawing turns a confirmed plan into a second worker whose
// answer is polled the same way. Both workers report over a channel owned by the stage that waits
// for it. The drawing code only returns requests, and the modal method decides whether to close or
// to delete. The busy flag set at the start is released only when the dialog closes.
void VeltoApp::begin_delete_recent_repo(const std::string& path) {
    if (!recent_record_change_allowed()) return;
    // The match is on the exact text of the entry, so another spelling of the same folder is
    // ignored.
    if (std::find(recent_repos.begin(), recent_repos.end(), path) == recent_repos.end()) return;
    auto [sender, receiver] = make_channel<PlanMessage>();
    // Set before the worker starts. It also makes recent_record_change_allowed refuse a second
    // deletion or a list change while this one is open.
    busy = true;
    monitor.invalidate(now());
    commit_dialog_open = false;
    clone_form_open = false;
    status_text = "正在核对待删除的本地文件夹（尚未删除）…";
    delete_dialog.emplace(DeleteDialog{DeleteDialog::Preparing{std::move(receiver)}});
    // A worker that cannot start, or that throws, answers on the same channel.
    spawn(Work::Reads, [path, sender] { sender.send(native_repo_delete::prepare(path)); },
          [sender](std::string message) { sender.send(fail(std::move(message))); });
}

// Moves the dialog on when its worker has answered. The receive does not block, so a call with
// nothing to read leaves everything as it was.
void VeltoApp::poll_repo_delete() {
    if (!delete_dialog) return;
    // Only Preparing and Deleting wait for a worker. In Confirm and Done the pointer stays null
    // and the call ends below.
    Receiver<PlanMessage>* receiver = nullptr;
    if (auto* preparing = std::get_if<DeleteDialog::Preparing>(&delete_dialog->stage)) receiver = &preparing->receiver;
    if (auto* deleting = std::get_if<DeleteDialog::Deleting>(&delete_dialog->stage)) receiver = &deleting->receiver;
    if (!receiver) return;
    auto message = receiver->try_recv();
    if (message.status == RecvStatus::Empty) return;
    // A receive that is neither empty nor a value means no answer will come. It becomes an
    // ordinary failure, so the dialog reaches Done instead of waiting for good.
    PlanMessage plan =
        message.status == RecvStatus::Value ? std::move(*message.value) : fail(native_repo_delete::kWorkerLost);
    if (!plan) {
        status_text = "就绪";
        // Replacing the stage destroys the channel end that receiver points to, so the pointer
        // must not be used after this. The application stays busy until the user closes the
        // result.
        delete_dialog->stage = DeleteDialog::Done{false, std::move(plan.error())};
        return;
    }
    // Both workers send the same message type, so the stage tells what a success means: a plan to
    // confirm here, a finished deletion below.
    if (delete_dialog->state() == State::Preparing) {
        status_text = "请完成三步确认；确认前不会删除文件。";
        DeleteDialog::Confirm confirm;
        confirm.plan = std::move(*plan);
        delete_dialog->stage = std::move(confirm);
        return;
    }

    // The folder is gone: so are its entries, their bindings and, if it was open, the repository.
    const std::vector<std::string> removed = native_repo_delete::entries_of_deleted_folder(recent_repos, *plan);
    // The removed entries were copied out beforehand, because this list is about to be replaced
    // and the bindings are cleaned from those copies afterwards.
    std::vector<std::string> remaining;
    for (const std::string& entry : recent_repos) {
        if (std::find(removed.begin(), removed.end(), entry) == removed.end()) remaining.push_back(entry);
    }
    recent_repos = std::move(remaining);
    std::optional<std::string> save_error;
    // A failed save does not bring the entries back, as their folder no longer exists. The error
    // is kept for the completion message, and the result still counts as a success.
    if (auto saved = native_repo_delete::persist_recent(recent_file_path, recent_repos); !saved) {
        save_error = std::move(saved.error());
    }
    std::optional<std::string> binding_error;
    // One failing entry does not stop the others from being cleaned. With three entries where the
    // second and third fail, all three are tried and the second's error is the one shown.
    for (const std::string& entry : removed) {
        auto cleaned = repo_bindings.remove_recent_record(entry, recent_repos);
        if (!cleaned && !binding_error) binding_error = cleaned.error().display();
    }
    // The open repository may be recorded under the listed path or the resolved one, so both are
    // compared. Its context is cleared before the path and name that identify it.
    if (repo_path == plan->path || native_repo_delete::same_path_text(repo_path, plan->canonical_path)) {
        clear_repo_context();
        repo_path.clear();
        repo_name.clear();
        commit_message.clear();
        page = Page::Files;
    }
    status_text = "本地文件夹已删除";
    delete_dialog->stage = DeleteDialog::Done{true, native_repo_delete::completion_message(*plan, save_error, binding_error)};
}

// Lists the git processes that may be using a folder, each with its path as known and its
// canonical path. An empty optional means that the value is unknown, which folder_in_use has to
// judge together with the plan.
std::vector<GitAtWork> VeltoApp::git_at_work() const {
    std::vector<GitAtWork> out;
    // The automatic refresh works in the repository it watches (its root is canonical); a fetch
    // parked from an earlier repository does not say which one that was.
    std::optional<std::string> watched;
    if (monitor.context) watched = monitor.context->root;
    if (monitor.fetch_job) out.push_back({watched, watched});
    if (monitor.status_job) out.push_back({watched, watched});
    if (monitor.parked_fetch_job) out.push_back({std::nullopt, std::nullopt});
    auto counter = [&](const std::string& path) {
        GitAtWork git{path, std::nullopt};
        // The canonical path comes from facts already gathered, so no disk access is needed here.
        // An entry without facts keeps it empty.
        if (const RecentEntryFacts* facts = recent_facts.find(path)) git.canonical = facts->path.canonical;
        out.push_back(std::move(git));
    };
    for (const RecentBehindWorker& worker : behind_workers) counter(worker.path);
    for (const RecentDirtyWorker& worker : dirty_workers) counter(worker.path);
    return out;
}

namespace {

constexpr ImU32 kWarning = IM_COL32(176, 49, 41, 255);
constexpr ImU32 kSuccess = IM_COL32(35, 122, 73, 255);

// The three steps of the confirmation; `in_use` is why the red button waits, if it does.
void draw_confirm(DeleteDialog::Confirm& c, float width, const std::optional<std::string>& in_use,
                  DialogRequests& requests) {
    const DeletePlan& p = c.plan;
    // Decides which warnings appear: a folder without .git has no commits, branches or status to
    // speak of.
    const bool plain = p.kind.is_plain_folder();
    widgets::strong(native_repo_delete::step_title(c.step), width);
    widgets::wrapped(velto::format("文件夹名称：{}", p.name), width);
    widgets::wrapped("实际将删除的文件夹：", width);
    widgets::wrapped(p.canonical_path, width);
    // The path in the list is shown only when it differs from the resolved one, for example when
    // the entry goes through a symbolic link.
    if (!native_repo_delete::same_path_text(p.path, p.canonical_path)) {
        widgets::weak(velto::format("最近仓库列表中的路径：{}", p.path), width);
    }
    // Copies the resolved path, the one shown above as the folder to be deleted.
    if (ImGui::SmallButton("复制完整路径")) ImGui::SetClipboardText(p.canonical_path.c_str());
    if (plain) {
        widgets::coloured("此文件夹没有 .git，不是独立的 Git 仓库。这是普通项目文件夹，删除将永久清除其中的全部内容。",
                          kWarning, width);
    }
    widgets::wrapped(velto::format("已核对 {} 个文件，约 {} 字节；确认期间如目录或文件变化，删除会中止。", p.file_count,
                                   p.total_bytes),
                     width);
    widgets::separator(6.0f, width);

    // Each step edits fields of the Confirm stage, so ticks and typed text last from one frame to
    // the next. Whether they suffice is decided by can_advance and can_start, not here.
    switch (c.step) {
        case Step::Repository:
            widgets::coloured("将删除磁盘上的整个文件夹及全部内容。若只想清理列表记录，请取消后选择“从最近仓库移除（保留文件）”。",
                              kWarning, width);
            ImGui::Checkbox("我已核对完整文件夹路径", &c.path_checked);
            break;
        case Step::Impact:
            if (plain) {
                widgets::coloured("这是没有 .git 的普通项目文件夹。其所有文件、子目录及本地修改都会永久删除；无法通过 Git 状态确认或找回。远程仓库不会删除。",
                                  kWarning, width);
            } else {
                widgets::coloured("目录内全部内容都会删除，包括本地提交、分支、回退备份分支、未暂存文件、未跟踪文件和被忽略文件。远程仓库不会删除。",
                                  kWarning, width);
                if (!p.kind.status.empty()) widgets::coloured("检测到未提交的工作区变更；这些内容也会被删除。", kWarning, width);
            }
            ImGui::Checkbox("我理解删除范围，仍要永久删除整个文件夹", &c.impact_checked);
            break;
        case Step::Final:
            widgets::coloured("此操作无法在 velto 中撤销。请手动输入上方完整路径后再点击红色按钮。", kWarning, width);
            ImGui::SetNextItemWidth(width);
            // The std::string overload resizes the string as the user types, so a long path is not
            // cut to a fixed buffer.
            ImGui::InputText("##delete-repo-path", &c.typed_path);
            if (in_use) widgets::weak(*in_use, width);
            break;
    }

    // The step name is part of the id, so the buttons of one step are distinct widgets from those
    // of the next. The final button needs both a complete confirmation and no git at work in the
    // folder.
    const confirm_step_buttons::Clicks clicks = confirm_step_buttons::draw({
        .cancel = "取消，保留文件夹",
        .id = velto::format("delete-repo-{}", native_repo_delete::step_name(c.step)),
        .last = c.step == Step::Final,
        .may_advance = c.can_advance(),
        .may_run = c.can_start() && !in_use,
        .run = "确认永久删除整个文件夹",
    });
    if (clicks.cancel) requests.close = true;
    // Advancing changes only the step inside this stage and is applied at once. Closing and
    // starting would replace the dialog's state while it is being drawn, so they are passed back
    // as requests.
    if (clicks.advance) c.advance();
    if (clicks.run) requests.start = true;
}

}  // namespace

DialogRequests VeltoApp::draw_repo_delete_dialog(DeleteDialog& dialog) {
    DialogRequests requests;
    const float width = std::min(ImGui::GetIO().DisplaySize.x - 60.0f, 560.0f);
    ImGui::Dummy(ImVec2(width, 0));
    fonts::heading("永久删除本地文件夹");
    widgets::separator(6.0f, width);
    std::visit(
        [&](auto& stage) {
            using T = std::decay_t<decltype(stage)>;
            if constexpr (std::is_same_v<T, DeleteDialog::Preparing>) {
                widgets::spinner();
                widgets::wrapped("正在核对文件夹内容和关联工作区…", width);
                widgets::weak("此阶段不会删除文件。", width);
                if (ImGui::Button("取消")) requests.close = true;
            } else if constexpr (std::is_same_v<T, DeleteDialog::Confirm>) {
                // Asked anew on every draw, so the red button becomes available by itself once the
                // git work has ended.
                draw_confirm(stage, width, native_repo_delete::folder_in_use(stage.plan, git_at_work()), requests);
            } else if constexpr (std::is_same_v<T, DeleteDialog::Deleting>) {
                // This stage offers no button, and the modal method ignores a dismissal too: a
                // deletion under way is followed to its result.
                widgets::spinner();
                widgets::wrapped("正在删除文件夹…", width);
                widgets::weak("请等待结果，不要同时用其他程序操作此目录。", width);
            } else {
                widgets::coloured(stage.success ? "删除完成" : "未能完成删除", stage.success ? kSuccess : kWarning, width);
                widgets::wrapped(stage.message, width);
                ImGui::Dummy(ImVec2(0, 8));
                if (ImGui::Button("关闭")) requests.close = true;
            }
        },
        dialog.stage);
    return requests;
}

void VeltoApp::draw_repo_delete_modal() {
    if (!delete_dialog) return;
    // Out of its field while it draws: whatever it calls sees no deletion dialog.
    DeleteDialog dialog = std::move(*delete_dialog);
    // A moved-from optional still holds a value, so it has to be emptied explicitly.
    delete_dialog.reset();
    const State state = dialog.state();
    const bool dismissed = modal_layer::begin(modal_layer::Slot::RepoDelete, "##velto-repo-delete");
    const DialogRequests requests = draw_repo_delete_dialog(dialog);
    modal_layer::end();

    // Returning here without putting the dialog back is what closes it. Closing is tested before
    // starting, so it wins if both are requested in one frame.
    if (state != State::Deleting && (requests.close || dismissed)) {
        // A preparation still running goes on to its end; nobody listens to it any more.
        busy = false;
        monitor.invalidate(now());
        // After Done the status line keeps what polling wrote, since the operation ended rather
        // than being cancelled.
        if (state == State::Preparing || state == State::Confirm) status_text = native_repo_delete::kCancelled;
        return;
    }
    auto* confirm = std::get_if<DeleteDialog::Confirm>(&dialog.stage);
    // Asked again as the request is taken: a counter may have started since the button was drawn.
    if (requests.start && confirm && confirm->can_start() && !native_repo_delete::folder_in_use(confirm->plan, git_at_work())) {
        auto [sender, receiver] = make_channel<PlanMessage>();
        status_text = "正在删除已确认的本地文件夹…";
        // The worker gets its own copy of the plan. The stage assignment below destroys the
        // Confirm that confirm points to, so the copy must be taken first.
        spawn(Work::Writes, [plan = confirm->plan, sender] { sender.send(native_repo_delete::execute(plan)); },
              [sender](std::string message) { sender.send(fail(std::move(message))); });
        dialog.stage = DeleteDialog::Deleting{std::move(receiver)};
    }
    // Every path that keeps the dialog open must reach this line, or it would vanish after one
    // frame.
    delete_dialog = std::move(dialog);
}

}  // namespace velto

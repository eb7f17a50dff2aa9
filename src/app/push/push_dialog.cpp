// The push dialog in the window: opening it from the toolbar or for one commit of the history,
// the three views drawn each frame, and the jobs its confirmations start. The dialog's state is
// loaded once when it opens and moved whole into the job a confirmation starts; a job that finds
// the repository changed refuses, and the user opens the dialog again.
#include "push/push_dialog.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "ui/fonts.h"
#include "ui/modal_layer.h"
#include "app/velto_app.h"
#include "ui/widgets.h"
#include "git/commit_log.h"
#include "util/format.h"
#include "util/unicode.h"

namespace velto {

using native_selective_push::PushDialog;
using native_selective_push::PushDialogAction;
using Kind = native_selective_push::PushDialogAction::Kind;

namespace {

constexpr ImU32 kCaution = IM_COL32(176, 94, 29, 255);
constexpr const char* kConfirmBusy = "正在更新仓库状态，请稍后再确认推送。";
constexpr const char* kUndoBusy = "正在更新仓库状态，请稍后再撤销提交。";
constexpr const char* kStrategyRunning = "正在判断推送方式…";
constexpr const char* kPushLoading = "正在读取待推送提交…";
constexpr const char* kPushLoadLost = "读取推送信息的后台线程意外结束，没有返回结果。请刷新仓库状态后重新打开推送。";
constexpr const char* kStrategyLost = "判断推送方式的后台线程意外结束，没有返回结果。请重新点击“仅推送勾选提交”。";

using widgets::coloured;
using widgets::strong;
using widgets::weak;
using widgets::wrapped;

bool button(const char* label, bool enabled) {
    ImGui::BeginDisabled(!enabled);
    const bool clicked = ImGui::Button(label);
    ImGui::EndDisabled();
    return clicked && enabled;
}

// A tick box with its label drawn as it is: the toolkit would hide the part of a label from "##" on,
// and branch names may hold it. The label is a target's name, git's bytes, drawn decoded. A click on
// the label ticks too.
bool tick_box(const std::string& label, bool& value) {
    // The id is the same in each row and stays distinct only because clipped_rows pushes the row's
    // key around it. The checkbox flips `value` itself, while a click on the label has to do so by
    // hand below.
    bool changed = ImGui::Checkbox("##tick", &value);
    ImGui::SameLine(0.0f, ImGui::GetStyle().ItemInnerSpacing.x);
    ImGui::AlignTextToFramePadding();
    std::string decoded;
    fonts::label(widgets::drawn(label, decoded));
    if (ImGui::IsItemClicked()) {
        value = !value;
        changed = true;
    }
    return changed;
}

// A scroll area of `count` rows of `row_height` points, at most `max_height` high; only the rows in
// view are drawn. Each row's widgets have their ids under `key(i)`, the row's own identity (a
// branch's name, a commit's id), so a press stays with its row when the rows change.
template <class Key, class Row>
void clipped_rows(const char* id, std::size_t count, float row_height, float max_height, float width, Key&& key,
                  Row&& row) {
    // Few rows shrink the area and many make it scroll: with rows of 27, a spacing of 4 and a
    // limit of 180, three rows take 85 points, while ten would need 274 and get 180.
    const float height = std::min(max_height, static_cast<float>(count) * row_height + ImGui::GetStyle().ItemSpacing.y);
    if (ImGui::BeginChild(id, ImVec2(width, height), false)) {
        ImGuiListClipper clipper;
        // The clipper works out the visible range from this height without measuring, so each row
        // has to be as tall as `row_height` says or the scroll position drifts from the content.
        clipper.Begin(static_cast<int>(count), row_height);
        while (clipper.Step()) {
            for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
                const std::string& k = key(static_cast<std::size_t>(i));
                widgets::push_id(k);
                row(static_cast<std::size_t>(i));
                ImGui::PopID();
            }
        }
    }
    // EndChild belongs to each BeginChild, even one that returned false, so it stands outside the
    // condition.
    ImGui::EndChild();
}

// One line of text in a box of `size`, cut with an ellipsis when it does not fit.
void cut_label(std::string_view text, ImVec2 size) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Reserves the box in the layout; the text goes straight to the draw list, which moves no
    // cursor, so without this the next item would land on top of it.
    ImGui::Dummy(size);
    const float line = ImGui::GetTextLineHeight();
    // Centres the line: a box 22 high with a line of 16 starts it 3 points down. A line taller
    // than the box starts at the top edge.
    const ImVec2 min(at.x, at.y + std::max(0.0f, (size.y - line) * 0.5f));
    const ImVec2 max(at.x + size.x, min.y + line);
    ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), min, max, max.x, max.x, text.data(), text.data() + text.size(),
                              nullptr);
}

// The main view; reports of its buttons go to the error dialog at once.
PushDialogAction main_view(VeltoApp& app, PushDialog& d, float width) {
    // Moving to another view only changes `d`: `undo_target` and `confirm_targets` pick what the
    // next frame draws. The action leaves this view just for closing and for the selective push.
    PushDialogAction action;
    strong("目标远程分支", width);
    bool target_changed = false;
    if (d.targets.empty()) {
        wrapped("尚无已获取的远程分支。请先获取变更，或在分支菜单创建远程分支。", width);
    } else {
        clipped_rows("##push-targets", d.targets.size(), ImGui::GetFrameHeightWithSpacing(), 180.0f, width,
                     [&](std::size_t i) -> const std::string& { return d.targets[i].name; }, [&](std::size_t i) { target_changed |= tick_box(d.targets[i].name, d.targets[i].selected); });
    }
    if (native_selective_push::targets_hold_head(d)) weak("所选分支已包含当前提交，无需重复推送。", width);

    widgets::separator(6.0f, width);
    strong("预推送提交：", width);
    // The code below reads `d.selection` wherever this is true, so the test for its presence has
    // to stay part of it.
    const bool selective = native_selective_push::selective_allowed(d) && d.selection.has_value();
    bool tick_changed = false;
    std::optional<std::string> undo_request;
    if (!d.commits.empty()) {
        if (selective) weak("勾选提交可选择性推送；每条右侧可单独撤销该本地提交。", width);
        // The subject's box is 22 high, so a row is at least that tall even with a smaller font; a
        // frame of 20 and a spacing of 4 give 26.
        const float row_height = std::max(22.0f, ImGui::GetFrameHeight()) + ImGui::GetStyle().ItemSpacing.y;
        clipped_rows("##push-commits", d.commits.size(), row_height, 260.0f, width,
                     [&](std::size_t i) -> const std::string& { return d.commits[i].id; }, [&](std::size_t i) {
            native_selective_push::PushCommit& c = d.commits[i];
            if (selective) {
                tick_changed |= ImGui::Checkbox("##tick", &c.selected);
                ImGui::SameLine();
            }
            {
                fonts::TextScope mono(fonts::TextStyle::Monospace);
                ImGui::AlignTextToFramePadding();
                fonts::label(short_id(c.id));
            }
            ImGui::SameLine();
            // Keeps 86 points for the undo button and gives the subject the rest, but at least 70:
            // with 400 available it gets 314, with 120 it gets 70 instead of 34.
            cut_label(c.subject, ImVec2(std::max(70.0f, ImGui::GetContentRegionAvail().x - 86.0f), 22.0f));
            ImGui::SameLine();
            const bool undoable = d.can_undo_commit(i);
            if (button("撤销提交", undoable)) undo_request = c.id;
            if (!undoable && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
                widgets::tooltip("此项之后包含合并或分叉提交，无法安全地单独撤销。");
            }
        });
        // Any change of what is ticked invalidates the plan worked out for the old ticks, and the
        // one still being worked out.
        if ((tick_changed || target_changed) && d.selection) {
            d.selection->plan.reset();
            app.push_strategy.reset();
        }
        if (undo_request) d.undo_target = std::move(undo_request);
    } else {
        if (target_changed && d.selection) {
            d.selection->plan.reset();
            app.push_strategy.reset();
        }
        weak("当前跟踪分支没有待推送提交。若尚未设置跟踪分支，请先在分支菜单中设置。", width);
    }

    widgets::separator(6.0f, width);
    if (ImGui::Button("取消")) action.kind = Kind::Close;
    ImGui::SameLine();
    const bool any_target = std::any_of(d.targets.begin(), d.targets.end(), [](const auto& t) { return t.selected; });
    if (button("推送到所选分支", any_target)) {
        // The remote itself is not used here; asking for it now reports a choice of targets that
        // has none to give before the confirmation view opens.
        if (auto remote = d.selected_remote(); !remote) {
            app.report_error(std::move(remote.error()));
        } else {
            d.confirm_targets = true;
        }
    }
    if (selective) {
        ImGui::SameLine();
        const bool any_commit = std::any_of(d.commits.begin(), d.commits.end(), [](const auto& c) { return c.selected; });
        // Stays disabled until the answer to the last question has arrived or been dropped, so one
        // question is open at a time.
        if (button("仅推送勾选提交", any_commit && !app.push_strategy)) {
            // The ticks the user sees live in `d.commits`, while the selection keeps a list of its
            // own. They are carried over by id before the question is built, since it is made from
            // the selection. The set keeps this quick for long lists.
            std::unordered_set<std::string_view> ticked;
            for (const auto& c : d.commits) {
                if (c.selected) ticked.insert(c.id);
            }
            for (auto& own : d.selection->commits) own.selected = ticked.contains(own.id);
            app.start_push_strategy(d.selection->strategy_question());
        }
        if (app.push_strategy) weak(kStrategyRunning, width);
    }

    // The plan is an optional inside an optional. Without the outer value no answer has come and
    // the confirmation is hidden; with the outer but no inner value the push creates new commit
    // ids, which the caution below announces.
    if (selective && d.selection->plan) {
        const native_selective_push::PushSelectionDialog& s = *d.selection;
        widgets::separator(6.0f, width);
        wrapped(format("仅推送勾选的 {} 个提交到 {}。", s.selected_ids().size(), unicode::from_utf8_lossy(s.upstream)), width);
        if (!s.plan->has_value()) {
            coloured("跳过中间提交会生成新的远程提交 ID，本地分支保持原样，之后可能出现分叉。", kCaution, width);
        }
        if (ImGui::Button("返回提交列表")) d.selection->plan.reset();
        ImGui::SameLine();
        if (ImGui::Button("确认选择性推送")) action.kind = Kind::PushSelected;
    }
    return action;
}

PushDialogAction targets_view(PushDialog& d, float width) {
    PushDialogAction action;
    std::string names;
    std::size_t ticked = 0;
    for (const auto& t : d.targets) {
        if (!t.selected) continue;
        // The counter is still 0 at the first name, so the separator appears only between names;
        // two ticked targets a and b read "a、b".
        if (ticked++) names += "、";
        names += unicode::from_utf8_lossy(t.name);
    }
    wrapped(format("确认将当前本地提交推送到：{}", names), width);
    if (ticked >= 2) wrapped("多个分支会在同一远程仓库中原子推送；若服务器不支持原子推送，本次不会修改任何分支。", width);
    ImGui::Dummy(ImVec2(width, 4.0f));
    if (ImGui::Button("返回选择")) d.confirm_targets = false;
    ImGui::SameLine();
    if (ImGui::Button("确认推送")) action.kind = Kind::PushTargets;
    return action;
}

PushDialogAction undo_view(PushDialog& d, float width) {
    PushDialogAction action;
    // A copy, because the return button empties `undo_target` while the id is still needed for the
    // action.
    const std::string id = *d.undo_target;
    const auto index = native_selective_push::outgoing_index(d, id);
    const std::string subject = index ? d.commits[*index].subject : std::string();
    // Counts the entries after the chosen one, which will be made anew: with five commits and
    // index 1 that is 3. A commit no longer in the list counts none and shows an empty subject.
    const std::size_t later = index ? d.commits.size() - *index - 1 : 0;
    coloured("确认撤销这项预推送提交？", kCaution, width);
    wrapped(format("{}  {}", short_id(id), subject), width);
    wrapped("此提交会从本地历史中移除，仍存在于工作区的改动会进入暂存区；远程不会修改。", width);
    if (later > 0) {
        wrapped(format("后续 {} 个本地提交会重新生成，提交 ID 将改变。若提交之间有冲突，操作会取消并保持原样。", later), width);
    }
    ImGui::Dummy(ImVec2(width, 4.0f));
    if (ImGui::Button("返回")) d.undo_target.reset();
    ImGui::SameLine();
    if (ImGui::Button("确认撤销此提交")) action = {Kind::Undo, id};
    return action;
}

// Returns a copy, so that a push or undo running on a worker keeps the profile it was confirmed
// with, even if the store changes meanwhile.
std::optional<native_identity::IdentityProfile> active_identity(const VeltoApp& app) {
    if (const native_identity::IdentityProfile* active = app.identity_store.active_profile()) return *active;
    return std::nullopt;
}

// The answer of "仅推送勾选提交", when it has come: the plan, or the message (the plan stays).
void take_push_strategy(VeltoApp& app, PushDialog& dialog) {
    if (!app.push_strategy) return;
    auto message = app.push_strategy->try_recv();
    if (message.status == RecvStatus::Empty) return;
    // The wait ends with whatever came, a plan, an error or a lost worker, and that enables the
    // button for another try.
    app.push_strategy.reset();
    Result<std::optional<std::string>> plan =
        message.status == RecvStatus::Value ? std::move(*message.value) : fail(kStrategyLost);
    if (!plan) {
        app.report_error(std::move(plan.error()));
    } else if (dialog.selection) {
        dialog.selection->plan = std::move(*plan);
    }
}

}  // namespace

// The dialog is read on a worker: at 10^5 outgoing commits the read takes about a second, and the
// window keeps drawing meanwhile, the wait shown in the status line and on the 推送 tile.
void VeltoApp::open_push_dialog() {
    if (!push_dialog_idle() || !snapshot || push_load) return;
    start_push_load(std::nullopt);
}

// Dropping the two receivers does not stop their workers; they run on and their answers find
// nobody waiting.
void VeltoApp::reset_push_context() {
    push_dialog.reset();
    push_load.reset();
    push_strategy.reset();
    pending_push_notice.reset();
}

// Unlike open_push_dialog, this does not refuse while a load is under way: start_push_load puts
// the new one in its place, so the last request wins.
void VeltoApp::request_commit_undo(const std::string& commit_id) {
    if (!push_dialog_idle()) {
        report_error(kUndoBusy);
        return;
    }
    if (!snapshot) return;
    start_push_load(commit_id);
}

void VeltoApp::start_push_load(std::optional<std::string> undo_commit) {
    auto [sender, receiver] = make_channel<Result<PushDialog>>();
    // While a load is being replaced, the status line already shows the loading text, so the text
    // from before the first load is carried over. It has to be taken before `emplace` destroys the
    // old load.
    std::string before = push_load ? std::move(push_load->status_before) : status_text;
    push_load.emplace(PushDialogLoad{repo_path, std::move(undo_commit), std::move(before), std::move(receiver)});
    status_text = kPushLoading;
    // The worker shares the snapshot of this moment, so the dialog is read from one state even
    // when the frame takes a newer one in the meantime.
    spawn(Work::Reads, [snap = snapshot, sender]() { sender.send(PushDialog::load(*snap)); },
          [sender](std::string message) { sender.send(fail(std::move(message))); });
}

void VeltoApp::poll_push_load() {
    if (!push_load) return;
    auto message = push_load->receiver.try_recv();
    if (message.status == RecvStatus::Empty) return;
    PushDialogLoad load = std::move(*push_load);
    push_load.reset();
    // Restored only if the loading text is still there; a status set by something else during the
    // load is left alone.
    if (status_text == kPushLoading) status_text = std::move(load.status_before);
    // The answer belongs to a repository that is no longer open, so it is dropped without a
    // message.
    if (load.repo_path != repo_path) return;
    Result<PushDialog> loaded = message.status == RecvStatus::Value ? std::move(*message.value) : fail(kPushLoadLost);
    if (!loaded) {
        report_error(std::move(loaded.error()));
        return;
    }
    if (load.undo_commit) {
        const std::string& commit_id = *load.undo_commit;
        const auto index = native_selective_push::outgoing_index(*loaded, commit_id);
        if (!index) {
            report_error("该提交已不在当前分支的预推送列表中，请刷新后重试。");
            return;
        }
        // The same rule that disables the undo button in main_view, needed here because a request
        // from the history does not pass that button.
        if (!loaded->can_undo_commit(*index)) {
            report_error("此提交之后的历史包含合并或分叉，无法安全地只撤销这一项。");
            return;
        }
        loaded->undo_target = commit_id;
    }
    // A strategy answer still on its way was asked for an earlier dialog and must not become the
    // plan of this one.
    push_strategy.reset();
    push_dialog = std::move(*loaded);
}

void VeltoApp::start_push_strategy(native_selective_push::StrategyQuestion question) {
    auto [sender, receiver] = make_channel<Result<std::optional<std::string>>>();
    push_strategy.emplace(std::move(receiver));
    spawn(Work::Reads, [question = std::move(question), sender]() { sender.send(native_selective_push::answer_strategy(question)); },
          [sender](std::string message) { sender.send(fail(std::move(message))); });
}

void VeltoApp::draw_push_selection_dialog() {
    if (!push_dialog) return;
    // The dialog is held in a local while it is drawn, and `push_dialog` is empty meanwhile. Each
    // path that keeps it open has to move it back; simply returning closes it.
    PushDialog dialog = std::move(*push_dialog);
    push_dialog.reset();
    // Before the views, so that a plan that has just arrived shows its confirmation in this same
    // frame.
    take_push_strategy(*this, dialog);

    const float width = native_selective_push::push_dialog_width(ImGui::GetIO().DisplaySize.x);
    const bool close = modal_layer::begin(modal_layer::Slot::Push, "##velto-push");
    ImGui::Dummy(ImVec2(width, 0));
    fonts::heading("推送");
    wrapped(format("本地分支：{}  ·  当前提交：{}", unicode::from_utf8_lossy(dialog.branch), short_id(dialog.head_oid)), width);
    widgets::separator(6.0f, width);
    PushDialogAction action = dialog.undo_target     ? undo_view(dialog, width)
                              : dialog.confirm_targets ? targets_view(dialog, width)
                                                       : main_view(*this, dialog, width);
    modal_layer::end();
    // Closing the layer outranks a button pressed in the same frame.
    if (close) action = {Kind::Close, {}};

    if (action.kind != Kind::None) push_strategy.reset();
    switch (action.kind) {
        case Kind::None:
            push_dialog = std::move(dialog);
            return;
        case Kind::Close:
            return;
        case Kind::PushTargets:
            // Checked before the dialog is moved into the job: start_job silently drops a job
            // while another runs, and the user's choices would be lost with it.
            if (!push_dialog_idle()) {
                push_dialog = std::move(dialog);
                report_error(kConfirmBusy);
                return;
            }
            // The closure is mutable because it moves the dialog and the identity out of itself,
            // so its body is good for a single run.
            start_job("正在推送到所选分支…", Work::Writes, [dialog = std::move(dialog), identity = active_identity(*this)]() mutable {
                return native_selective_push::push_to_targets(std::move(dialog), std::move(identity));
            }, true);
            return;
        case Kind::PushSelected: {
            if (!push_dialog_idle()) {
                push_dialog = std::move(dialog);
                report_error(kConfirmBusy);
                return;
            }
            if (!dialog.selection) return;  // the confirmation is offered only with a selection
            native_selective_push::PushSelectionDialog selection = std::move(*dialog.selection);
            // Built before the selection is moved into the job on the next statement.
            // handle_job_result shows it after a success and discards it after a failure.
            pending_push_notice = native_selective_push::selective_push_notice(selection);
            start_job("正在选择性推送…", Work::Writes, [selection = std::move(selection), identity = active_identity(*this)]() mutable {
                return native_selective_push::push_selected(std::move(selection), std::move(identity));
            }, true);
            return;
        }
        case Kind::Undo:
            if (!push_dialog_idle()) {
                push_dialog = std::move(dialog);
                report_error(kUndoBusy);
                return;
            }
            start_job("正在撤销本地提交…", Work::Writes,
                      [dialog = std::move(dialog), id = std::move(action.commit_id), identity = active_identity(*this)]() mutable {
                          return native_selective_push::undo_unpushed_commit(std::move(dialog), std::move(id),
                                                                             std::move(identity));
                      },
                      true);
            return;
    }
}

}  // namespace velto

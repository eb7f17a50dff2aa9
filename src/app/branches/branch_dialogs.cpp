// The five branch dialogs: remote checkout, remote branch creation, tracking, rename and deletion.
// Each is a record in a field of the application, moved out while it draws and put back only while
// it stays open; each re-checks its branches against the snapshot every frame (the checks are in
// src/branches/branch_ui.cpp) and starts one job.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <utility>

#include "ui/fonts.h"
#include "ui/modal_layer.h"
#include "ui/widgets.h"
#include "app/velto_app.h"
#include "branches/branch_operations.h"
#include "branches/branch_ui.h"
#include "util/format.h"
#include "util/unicode.h"

namespace velto {

using modal_layer::Slot;
using namespace native_branch_tree;

namespace {

// `kRed` marks failed checks, `kDanger` the deletion warnings and button, and `kCaution` things to
// weigh before going on, such as a taken name that can be switched to instead.
constexpr ImU32 kRed = IM_COL32(255, 0, 0, 255);
constexpr ImU32 kDanger = IM_COL32(176, 49, 41, 255);
constexpr ImU32 kCaution = IM_COL32(153, 86, 21, 255);

// One open dialog: its modal window at the lesser of the screen width less 60 and `max_width`,
// and the heading. Texts wrap at that width.
class Dialog {
public:
    // Opens the modal and pushes the wrap position; the destructor undoes both, so the pairs stay
    // balanced however the enclosing block is left. On a screen 500 wide, a `max_width` of 480
    // gives min(440, 480) = 440.
    Dialog(Slot slot, const char* id, float max_width, std::string_view title)
        : width_(std::min(ImGui::GetIO().DisplaySize.x - 60.0f, max_width)) {
        close_ = modal_layer::begin(slot, id);
        // An empty item of full width keeps the window from shrinking to its texts.
        ImGui::Dummy(ImVec2(width_, 0));
        fonts::heading(title);
        // The wrap position is window-local, so the width is added to the cursor's own x and not
        // used alone.
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width_);
    }
    // Runs at the end of the inner block of each draw method, so the modal is already ended when
    // the record is put back, an error is reported or a job starts.
    ~Dialog() {
        ImGui::PopTextWrapPos();
        modal_layer::end();
    }
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Escape, or a click on the backdrop.
    bool close_requested() const { return close_; }

    // The texts name branches by git's bytes; they are drawn decoded.
    void text(std::string_view t) const { draw(t); }
    void coloured(std::string_view t, ImU32 colour) const {
        ImGui::PushStyleColor(ImGuiCol_Text, colour);
        draw(t);
        ImGui::PopStyleColor();
    }
    void note(std::string_view t) const { coloured(t, ImGui::GetColorU32(ImGuiCol_TextDisabled)); }
    void mono(std::string_view t) const {
        fonts::TextScope scope(fonts::TextStyle::Monospace);
        draw(t);
    }
    // `label` followed on its line by `name` in monospace.
    void labelled_mono(std::string_view label, std::string_view name) const {
        text(label);
        // Spacing 0 sets the name directly against the label, without the usual gap between items.
        ImGui::SameLine(0, 0);
        mono(name);
    }
    // The overload for `std::string` grows the text as needed and edits the record in place, so a
    // check made after this call sees what was typed in this very frame.
    void field(const char* id, std::string& value) const {
        ImGui::SetNextItemWidth(width_);
        ImGui::InputText(id, &value);
    }
    // Starts the button row with "取消".
    bool cancel_button() const {
        ImGui::Dummy(ImVec2(0, 6));
        return ImGui::Button("取消");
    }
    // Continues the current row, so `cancel_button` has to come first. A click counts only while
    // `enabled` holds, which lets callers act on the result without testing the condition again.
    static bool button(const char* label, bool enabled) {
        ImGui::SameLine();
        ImGui::BeginDisabled(!enabled);
        const bool clicked = ImGui::Button(label);
        ImGui::EndDisabled();
        return clicked && enabled;
    }
    // The four colours pushed here are popped together after the button; change the count along
    // with the pushes.
    static bool danger_button(const char* label, bool enabled) {
        ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
        ImGui::PushStyleColor(ImGuiCol_Button, kDanger);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, IM_COL32(196, 62, 52, 255));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, IM_COL32(150, 40, 33, 255));
        const bool clicked = button(label, enabled);
        ImGui::PopStyleColor(4);
        return clicked;
    }

private:
    static void draw(std::string_view bytes) {
        // Has to live until the label is drawn, since the text handed back by `widgets::drawn` may
        // refer to it.
        std::string decoded;
        fonts::label(widgets::drawn(bytes, decoded));
    }

    float width_;
    bool close_ = false;
};

// Jobs get a copy of the profile, so they hold no pointer into the store while they run. Without
// an active profile the result is empty.
std::optional<native_identity::IdentityProfile> identity_copy(const native_identity::IdentityStore& store) {
    if (const native_identity::IdentityProfile* active = store.active_profile()) return *active;
    return std::nullopt;
}

// The record of a dialog slot, moved out for the frame: whatever the dialog calls sees the slot empty.
template <class T>
std::optional<T> take(std::optional<T>& slot) {
    // Moving from an optional leaves it engaged with a moved-from value; the `reset` is what makes
    // the slot test as empty.
    std::optional<T> out = std::move(slot);
    slot.reset();
    return out;
}

}  // namespace

// Drops the five dialogs together with the pending tracking dialog, selection and scope rename,
// and shows all branches again. A new dialog or pending field that names branches belongs in this
// list too, or it would outlive the reset.
void VeltoApp::reset_branch_context() {
    branch_scope = native_branch_tree::BranchScope::all();
    remote_checkout.reset();
    remote_branch_create_dialog.reset();
    branch_tracking_dialog.reset();
    pending_tracking_dialog.reset();
    branch_rename_dialog.reset();
    branch_delete_dialog.reset();
    pending_branch_selection.reset();
    pending_scope_rename.reset();
}

// Counts the monitor's own fetch and the recent list's fetch of the current repository. The three
// dialogs that change branches on the server ask this after the confirming click.
bool VeltoApp::branch_fetch_running() const { return monitor.fetch_running() || recent_behind_fetching_current(); }

// ---- remote checkout ------------------------------------------------------------------------

void VeltoApp::draw_remote_checkout_dialog() {
    // The five dialogs share this course: take the record, draw and gather the clicks as flags,
    // then act once the modal has ended. Returning without putting the record back is what closes
    // a dialog.
    auto d = take(remote_checkout);
    if (!d) return;
    // Keeps hold of the snapshot while its raw pointer is used by the check below.
    const SnapshotPtr shown = snapshot;
    bool cancel = false, switch_existing = false, create = false, close = false;
    {
        Dialog dialog(Slot::RemoteCheckout, "##velto-remote-checkout", 480.0f, "拉取远程分支到本地");
        dialog.text(velto::format("远程分支：{}", d->remote_branch));
        dialog.mono(velto::format("提交：{}", d->tip));
        dialog.text("本地分支名称");
        dialog.field("##remote-checkout-local-name", d->local_name);
        // Made after the name field, so the warnings and buttons match the text as it stands in
        // this frame.
        const RemoteCheckoutCheck c = check(*d, shown.get());
        if (c.taken) dialog.coloured("同名本地分支已存在，可切换它，或填写新的本地分支名。", kCaution);
        if (!c.valid) dialog.coloured("远程分支已变化，请取消并重新选择。", kRed);
        dialog.note("先获取该远程分支的最新提交，再创建并切换到指定名称的本地分支，同时设置跟踪关系。远程仓库不会修改；Git 会阻止覆盖未提交更改。");
        cancel = dialog.cancel_button();
        if (c.offers_switch()) switch_existing = Dialog::button("切换已有本地分支", c.can_switch(busy));
        create = Dialog::button("创建并切换本地分支", c.can_create(*d, busy));
        close = dialog.close_requested();
    }
    // Tested first, so cancelling or Escape wins over a confirming click in the same frame.
    if (cancel || close) return;
    if (!switch_existing && !create) {
        remote_checkout = std::move(d);
        return;
    }
    const std::string name = checkout_name(*d);
    if (switch_existing) {
        // The record is out of its slot, so the switch is not refused for an open checkout dialog.
        switch_local_branch(name);
        return;
    }
    // Stored before the job starts, so it is already in place when the job's result arrives.
    pending_branch_selection = name;
    // The record dies when this method returns, so the job owns copies of what it needs. `tip` is
    // the commit the dialog showed, not one read again later.
    start_job("正在拉取并检出远程分支…", Work::Writes,
              head_switch_job(repo_path, [repo = repo_path, remote = d->remote_branch, name, tip = d->tip,
                                          identity = identity_copy(identity_store)]() -> JobResult {
                  return fetch_and_checkout_remote_branch(repo, remote, name, tip, identity);
              }));
}

// ---- remote branch creation -----------------------------------------------------------------

void VeltoApp::draw_remote_branch_create_dialog() {
    auto d = take(remote_branch_create_dialog);
    if (!d) return;
    const SnapshotPtr shown = snapshot;
    bool cancel = false, confirm = false, close = false;
    {
        Dialog dialog(Slot::RemoteBranchCreate, "##velto-remote-branch-create", 490.0f, "创建远程分支");
        dialog.text("以此远程分支当前的提交为起点：");
        dialog.mono(d->source);
        // Only the remote's name is used from this first check, because it is shown above the
        // field.
        const RemoteCreateCheck first = check(*d, repo_path, shown.get());
        dialog.text(velto::format("目标远程：{}", first.remote));
        dialog.text("新远程分支名称");
        dialog.field("##remote-branch-create-name", d->new_name);
        // Checked again because the field may just have changed the name; the warnings and the
        // button must not go by the earlier text.
        const RemoteCreateCheck c = check(*d, repo_path, shown.get());
        if (c.taken) dialog.coloured("同名远程分支已存在。", kRed);
        if (!c.valid) dialog.coloured("源分支或仓库已变化，请刷新后重试。", kRed);
        dialog.note("将在服务器创建新分支，不会切换当前本地分支，也不会上传未提交的文件。");
        cancel = dialog.cancel_button();
        confirm = Dialog::button("创建远程分支", c.can_confirm(busy));
        close = dialog.close_requested();
    }
    if (cancel || close) return;
    if (!confirm) {
        remote_branch_create_dialog = std::move(d);
        return;
    }
    // The record is not put back here, so the dialog closes with the error and has to be opened
    // again after the fetch.
    if (branch_fetch_running()) {
        report_error("正在获取远程状态，请完成后再创建远程分支。");
        return;
    }
    // The record moves into the job whole, as nothing uses it afterwards. The name is trimmed only
    // here, so " topic " is created as "topic". In these dialogs the final `true` is passed just
    // by the jobs that change branches on the server.
    start_job("正在创建远程分支…", Work::Writes, [d = std::move(*d), identity = identity_copy(identity_store)]() -> JobResult {
        return create_remote_branch(d.repo, d.source, d.source_tip, std::string(unicode::trim(d.new_name)), identity);
    }, true);
}

// ---- tracking -------------------------------------------------------------------------------

void VeltoApp::draw_branch_tracking_dialog() {
    auto d = take(branch_tracking_dialog);
    if (!d) return;
    const SnapshotPtr shown = snapshot;
    bool cancel = false, confirm = false, close = false;
    {
        Dialog dialog(Slot::BranchTracking, "##velto-branch-tracking", 520.0f, "设置本地分支的远程跟踪目标");
        dialog.text(velto::format("本地分支：{}", d->local_branch));
        dialog.text(tracking_old_target_text(*d));
        dialog.text(velto::format("新目标：{}", d->target));
        dialog.note("设置后，此本地分支的拉取和推送将使用新目标。不会切换分支、重置提交或修改工作区；未提交文件不会被推送。若目标无法快进，Git 会拒绝推送。");
        const TrackingCheck c = check(*d, repo_path, shown.get());
        if (!c.valid) dialog.coloured("仓库或分支已变化，请刷新后重新选择。", kRed);
        // The tick is kept in the record, which is how it lasts from frame to frame. It is drawn
        // before the confirm button, so that button reacts in the same frame.
        ImGui::Checkbox("我已确认新的远程目标", &d->acknowledged);
        cancel = dialog.cancel_button();
        confirm = Dialog::button("设置跟踪目标", c.can_confirm(*d, busy));
        close = dialog.close_requested();
    }
    if (cancel || close) return;
    if (!confirm) {
        branch_tracking_dialog = std::move(d);
        return;
    }
    // Hands over the tips and the old upstream as recorded in the dialog, not fresh values from
    // the snapshot, so the job works from what the user agreed to.
    start_job("正在设置分支跟踪目标…", Work::Writes, [d = std::move(*d)]() -> JobResult {
        return set_branch_tracking(d.repo, d.local_branch, d.local_tip, d.old_upstream, d.target, d.target_tip);
    });
}

// ---- rename ---------------------------------------------------------------------------------

void VeltoApp::draw_branch_rename_dialog() {
    auto d = take(branch_rename_dialog);
    if (!d) return;
    const SnapshotPtr shown = snapshot;
    // The kind of the target picks the title, the warnings, the button text and, at the end, which
    // job starts.
    const bool server_side = d->target.kind == BranchKind::RemoteTracking;
    bool cancel = false, confirm = false, close = false;
    {
        Dialog dialog(Slot::BranchRename, "##velto-branch-rename", 520.0f, server_side ? "重命名远程分支" : "重命名本地分支");
        dialog.labelled_mono("原分支：", d->target.name);
        dialog.text("新分支名称");
        dialog.field("##branch-rename-name", d->new_name);
        const RenameCheck c = check(*d, repo_path, shown.get());
        if (c.shows_taken()) dialog.coloured("此名称已被现有分支占用。", kRed);
        if (!c.valid) dialog.coloured("仓库或源分支已变化，请刷新后重新选择。", kRed);
        if (server_side) {
            dialog.coloured("服务器不支持原子重命名：将先创建新分支，再删除旧分支，影响所有协作者。", kCaution);
            dialog.note("若删除旧分支失败，新旧分支可能同时存在；远程默认分支不能在此重命名。本地分支名称不变，已有跟踪目标将更新。");
            ImGui::Checkbox("我已确认远程分支名称和影响范围", &d->acknowledged);
        } else {
            dialog.note("只修改本地分支名称；工作文件和提交不变，原远程跟踪目标保留。");
        }
        cancel = dialog.cancel_button();
        confirm = Dialog::button(server_side ? "确认重命名远程分支" : "重命名本地分支", c.can_confirm(*d, busy));
        close = dialog.close_requested();
    }
    if (cancel || close) return;
    if (!confirm) {
        branch_rename_dialog = std::move(d);
        return;
    }
    // The check inside the block is gone by now. This one runs only for its `new_name`; it gets no
    // snapshot, and its other results are ignored.
    const std::string new_name = check(*d, repo_path, nullptr).new_name;
    // A reference into the record, yet the jobs below capture `t` by value, which copies the
    // target itself, so they do not depend on `d`.
    const BranchDeleteTarget& t = d->target;
    if (server_side) {
        // Comes before the pending scope rename is set, so a refused attempt leaves none behind.
        if (branch_fetch_running()) {
            report_error("正在获取远程状态，请完成后再重命名远程分支。");
            return;
        }
        // The part before the first slash is the remote: for "origin/topic/a" it is "origin", and
        // the new name "topic/b" gives the scope "origin/topic/b".
        const std::string remote = t.name.substr(0, t.name.find('/'));
        pending_scope_rename.emplace(BranchScope::remote(t.name), BranchScope::remote(remote + "/" + new_name));
        start_job("正在重命名远程分支…", Work::Writes, [repo = d->repo, t, new_name, identity = identity_copy(identity_store)]() -> JobResult {
            return rename_remote_branch(repo, t.name, t.tip, new_name, identity);
        }, true);
        return;
    }
    // A local branch has no remote prefix, so the typed name forms the new scope as it is. No
    // running fetch is asked about here, as the job gets no identity and renames only the local
    // branch.
    pending_scope_rename.emplace(BranchScope::local(t.name), BranchScope::local(new_name));
    start_job("正在重命名本地分支…", Work::Writes, [repo = d->repo, t, new_name]() -> JobResult {
        return rename_local_branch(repo, t.name, t.tip, new_name);
    });
}

// ---- deletion -------------------------------------------------------------------------------

void VeltoApp::draw_branch_delete_dialog() {
    auto d = take(branch_delete_dialog);
    if (!d) return;
    const SnapshotPtr shown = snapshot;
    const bool server_side = d->target.kind == BranchKind::RemoteTracking;
    bool cancel = false, confirm = false, close = false;
    {
        Dialog dialog(Slot::BranchDelete, "##velto-branch-delete", 480.0f, "确认删除分支");
        // Made before the controls because `backup` decides which of them appear. Later ticks and
        // typed text still count in this frame, since `can_confirm` gets the record itself.
        const DeleteCheck c = check(*d, repo_path, shown.get());
        if (server_side) {
            dialog.coloured("将从服务器删除这个远程分支，影响所有协作者：", kDanger);
            dialog.mono(d->target.name);
            dialog.note("同名本地分支保留。若服务器上的提交已变化，删除会被拒绝。");
        } else {
            dialog.text("将只删除这个本地分支，服务器上的分支保留：");
            dialog.mono(d->target.name);
            if (c.backup) {
                // The forced deletion is offered for a backup branch alone. Ticking it brings up
                // the name field in the same frame; unticking hides the field but leaves its text
                // in the record.
                ImGui::Checkbox("删除此回退备份（含未合并提交）", &d->force_backup);
                if (d->force_backup) {
                    dialog.coloured("此操作会删除备份分支；其独有提交可能无法再找回。请输入完整分支名确认：", kDanger);
                    dialog.field("##branch-delete-confirmation", d->confirmation);
                } else {
                    dialog.note("普通安全删除只允许已合并分支；回退备份通常需要勾选上方选项。");
                }
            } else {
                dialog.note("如有未合并提交，Git 会拒绝安全删除；不会强制删除。");
            }
        }
        if (!c.valid) dialog.coloured("仓库或分支已变化；请取消并刷新后重新选择。", kRed);
        ImGui::Checkbox("我已核对分支名称和删除范围", &d->acknowledged);
        cancel = dialog.cancel_button();
        confirm = Dialog::danger_button("确认删除分支", c.can_confirm(*d, busy));
        close = dialog.close_requested();
    }
    if (cancel || close) return;
    if (!confirm) {
        branch_delete_dialog = std::move(d);
        return;
    }
    const BranchDeleteTarget& t = d->target;
    if (server_side) {
        // As with the other server changes, a running fetch ends the attempt and closes the
        // dialog, so the ticks have to be set again.
        if (branch_fetch_running()) {
            report_error("正在获取远程状态，请完成后再删除远程分支。");
            return;
        }
        // The recorded tip goes along with the name, which lets the deletion be refused when the
        // server's branch has moved on, as the dialog's note says.
        start_job("正在删除远程分支…", Work::Writes, [repo = d->repo, t, identity = identity_copy(identity_store)]() -> JobResult {
            return delete_remote_branch(repo, t.name, t.tip, identity);
        }, true);
        return;
    }
    // `force` carries the backup tick; with it unset the job asks for the ordinary deletion, which
    // Git refuses for unmerged commits.
    start_job("正在删除本地分支…", Work::Writes, [repo = d->repo, t, force = d->force_backup]() -> JobResult {
        return delete_local_branch(repo, t.name, t.tip, force);
    });
}

}  // namespace velto

// The sidebar's branch tree: the "所有分支" row, the local and the remote-tracking list with their
// context menus, and the dispatcher that turns the frame's one action into a scope, a switch or
// an open dialog. Every list is drawn through a clipper: a repository may hold 10^4 branches.
#include <imgui.h>

#include <algorithm>
#include <utility>

#include "ui/fonts.h"
#include "app/velto_app.h"
#include "ui/widgets.h"
#include "branches/branch_operations.h"
#include "branches/branch_ui.h"
#include "util/format.h"
#include "util/unicode.h"

namespace velto {

using namespace native_branch_tree;

namespace {

// The width is held at 1 or more, for a menu whose content region has no room left.
void menu_separator() { widgets::separator(6.0f, std::max(1.0f, ImGui::GetContentRegionAvail().x)); }

// The hover text of a disabled menu entry.
void disabled_reason(bool disabled, std::string_view why) {
    // The hover test looks at the item submitted last, so this has to follow the disabled entry
    // directly. Without AllowWhenDisabled ImGui reports a disabled item as not hovered and the
    // reason would never show.
    if (disabled && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) widgets::tooltip(why);
}

// A collapsible list of `count` rows, open at first, drawn row by row through a clipper.
// `name(i)` gives the row's name; its widgets and its context menu have their ids under the
// branch's full ref name (a local branch may be called like a remote-tracking one).
template <class Name, class Row>
void section(const char* title_id, BranchKind kind, std::size_t count, Name&& name, Row&& row) {
    if (!ImGui::CollapsingHeader(title_id, ImGuiTreeNodeFlags_DefaultOpen)) return;
    ImGuiListClipper clipper;
    // No row height is given, so the clipper measures the first row and takes the rest to be
    // equally tall; a row of another height would put the scroll range out.
    clipper.Begin(static_cast<int>(count));
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            const std::string& n = name(static_cast<std::size_t>(i));
            const std::string id = row_id(kind, n);
            // The row's popup and widgets use the same literal ids in each row, so the pushed id
            // is what tells them apart. The pop has to follow on every path, which is why `row`
            // answers nothing and cannot skip it.
            widgets::push_id(id);
            row(n);
            ImGui::PopID();
        }
    }
}

// ---- The steps of draw_branch_lists

// What every row of this frame reads, and the frame's one action.
struct BranchListFrame {
    // The references point into state that draw_branch_lists keeps for the length of the call, so
    // this struct must not outlive it. `action` has one slot: a later row or menu entry that sets
    // it in the same frame replaces the earlier one.
    VeltoApp& app;
    const Snapshot& s;
    const std::vector<std::string>& remotes;
    bool on_history = false;
    std::optional<BranchAction> action;
};

// "所有分支": selects at once, not through the action of the frame.
void all_branches_row(VeltoApp& app, bool on_history) {
    // The filter stays set while another page is shown, so a row counts as selected only on the
    // history page.
    const bool all_selected = on_history && app.branch_scope.kind == BranchScope::Kind::All;
    if (ImGui::Selectable("所有分支", all_selected, 0, ImVec2(0, fonts::MIN_INTERACT_HEIGHT))) {
        app.select_branch_scope(BranchScope::all());
    }
    if (ImGui::IsItemHovered()) widgets::tooltip("显示所有本地和远程分支的提交");
}

// The remote-tracking branches a local branch may follow, drawn through a clipper.
void tracking_menu(BranchListFrame& f, const std::string& name) {
    // EndMenu belongs only to a BeginMenu that answered true, hence the early return while the
    // submenu is closed.
    if (!ImGui::BeginMenu("跟踪远程分支")) return;
    if (f.remotes.empty()) {
        fonts::label("尚无远程分支，请先获取远程变更");
    } else {
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(f.remotes.size()));
        while (clipper.Step()) {
            for (int k = clipper.DisplayStart; k < clipper.DisplayEnd; ++k) {
                const std::string& remote = f.remotes[static_cast<std::size_t>(k)];
                // The id comes from the full ref, not from the shown text. While a job runs the
                // list can still be read, but its entries are disabled.
                if (widgets::menu_item_text(row_id(BranchKind::RemoteTracking, remote), remote, !f.app.busy)) {
                    f.action = branch_action::SetTracking{name, remote};
                }
            }
        }
    }
    ImGui::EndMenu();
}

void local_branch_menu(BranchListFrame& f, const std::string& name, bool current) {
    // The popup attaches to the item submitted last, so local_branch_row has to draw its row
    // before it calls this. EndPopup again pairs only with an answer of true.
    if (!ImGui::BeginPopupContextItem("##local-branch-menu")) return;
    const bool busy = f.app.busy;
    // Viewing stays possible while a job runs, since it only moves the history filter; the entries
    // that write to the repository or open a dialog wait for `busy` to clear.
    if (ImGui::MenuItem("查看此分支的提交")) f.action = branch_action::Select{BranchScope::local(name)};
    if (ImGui::MenuItem("切换到此本地分支", nullptr, false, !current && !busy)) {
        f.action = branch_action::Switch{name};
    }
    tracking_menu(f, name);
    menu_separator();
    if (ImGui::MenuItem("重命名本地分支…", nullptr, false, !busy)) {
        f.action = branch_action::Rename{BranchScope::local(name)};
    }
    const bool can_delete = !busy && !current;
    if (ImGui::MenuItem("删除本地分支…", nullptr, false, can_delete)) {
        f.action = branch_action::Delete{BranchScope::local(name)};
    }
    // When the branch is current and a job runs as well, the reason about the current branch wins,
    // because waiting alone would not enable the entry.
    disabled_reason(!can_delete, current ? "当前工作分支不能删除；请先切换分支" : "请等待当前操作完成");
    ImGui::EndPopup();
}

void local_branch_row(BranchListFrame& f, const std::string& name) {
    const BranchScope& scope = f.app.branch_scope;
    const bool current = name == f.s.branch;
    // The kind is compared along with the name, as a local branch "origin/x" and a remote-tracking
    // "origin/x" may both exist and only one of them is the filter.
    const bool selected = f.on_history && scope.kind == BranchScope::Kind::Local && scope.name == name;
    const RowResponse row = branch_row(name, BranchKind::Local, selected, current, f.app.sidebar_branch_clicks);
    if (row.hovered) {
        // Git allows names that are not valid UTF-8. Only the text for display is converted; ids
        // and actions keep the raw bytes, or later lookups in the snapshot's maps would miss.
        const std::string shown = unicode::from_utf8_lossy(name);
        widgets::tooltip(current ? velto::format("当前工作分支 {}；单击查看提交，右击查看操作", shown)
                                 : velto::format("本地分支 {}；单击查看提交，双击切换工作分支", shown));
    }
    local_branch_menu(f, name, current);
    // This comes after the menu, so a click on the row overrides an action the menu set. A double
    // click on the current branch has nothing to switch to and falls to the next test, which
    // selects the branch if the row reports a click too.
    if (row.double_clicked && !current) {
        f.action = branch_action::Switch{name};
    } else if (row.clicked) {
        f.action = branch_action::Select{BranchScope::local(name)};
    }
}

void remote_branch_menu(BranchListFrame& f, const std::string& name) {
    if (!ImGui::BeginPopupContextItem("##remote-branch-menu")) return;
    const bool busy = f.app.busy;
    if (ImGui::MenuItem("查看此远程分支的提交")) f.action = branch_action::Select{BranchScope::remote(name)};
    if (ImGui::MenuItem("拉取到本地仓库（自定义分支名）…", nullptr, false, !busy)) {
        // Only the name travels with the action. The tip is looked up at dispatch, so a branch
        // that has gone from the snapshot by then is noticed there.
        f.action = branch_action::RequestRemoteCheckout{name};
    }
    if (ImGui::MenuItem("基于此分支创建远程分支…", nullptr, false, !busy)) {
        f.action = branch_action::CreateRemote{name};
    }
    menu_separator();
    if (ImGui::MenuItem("重命名服务器上的远程分支…", nullptr, false, !busy)) {
        f.action = branch_action::Rename{BranchScope::remote(name)};
    }
    // Only the upstream of the current branch is protected; a remote branch that some other local
    // branch follows can still be chosen for deletion.
    const bool upstream = f.s.upstream == name;
    const bool can_delete = !busy && !upstream;
    if (ImGui::MenuItem("删除服务器上的远程分支…", nullptr, false, can_delete)) {
        f.action = branch_action::Delete{BranchScope::remote(name)};
    }
    disabled_reason(!can_delete, upstream ? "当前工作分支正在跟踪此远程分支；请先切换或解除跟踪"
                                          : "请等待当前操作完成");
    ImGui::EndPopup();
}

void remote_branch_row(BranchListFrame& f, const std::string& name) {
    const BranchScope& scope = f.app.branch_scope;
    const bool selected = f.on_history && scope.kind == BranchScope::Kind::Remote && scope.name == name;
    // A remote-tracking branch is never the checked-out one, so `current` is always false here.
    const RowResponse row = branch_row(name, BranchKind::RemoteTracking, selected, false, f.app.sidebar_branch_clicks);
    if (row.hovered) {
        widgets::tooltip(velto::format("远程跟踪分支 {}；单击查看，双击拉取到本地分支", unicode::from_utf8_lossy(name)));
    }
    remote_branch_menu(f, name);
    // A double click asks for a checkout instead of a selection, so the page does not change to
    // the history under the dialog.
    if (row.double_clicked) {
        f.action = branch_action::RequestRemoteCheckout{name};
    } else if (row.clicked) {
        f.action = branch_action::Select{BranchScope::remote(name)};
    }
}

}  // namespace

void VeltoApp::draw_branch_lists() {
    // The copied pointer keeps one snapshot for the whole frame: `s` and the names handed to the
    // rows refer into it, whatever happens to the member meanwhile.
    const SnapshotPtr shown = snapshot;
    if (!shown) return;
    const Snapshot& s = *shown;
    const bool on_history = page == Page::History;
    // A click here changes the filter and the page at once, but `on_history` was read before.
    // Coming from another page, the highlight therefore appears in the next frame.
    all_branches_row(*this, on_history);
    BranchListFrame f{*this, s, remote_names.of(shown), on_history, std::nullopt};

    // ImGui builds the id only from the part after ###, so the header keeps its open or closed
    // state when the count goes from, say, 12 to 13.
    const std::string local_title = velto::format("本地分支 ({})###sidebar-local-branches", s.local_branches.size());
    // The spelled-out return type matters: without it the lambda would deduce a value and copy
    // each name.
    section(
        local_title.c_str(), BranchKind::Local, s.local_branches.size(),
        [&](std::size_t i) -> const std::string& { return s.local_branches[i]; },
        [&](const std::string& name) { local_branch_row(f, name); });

    // The remote-tracking branches, in byte order.
    const std::string remote_title = velto::format("远程分支 ({})###sidebar-remote-branches", f.remotes.size());
    section(
        remote_title.c_str(), BranchKind::RemoteTracking, f.remotes.size(),
        [&](std::size_t i) -> const std::string& { return f.remotes[i]; },
        [&](const std::string& name) { remote_branch_row(f, name); });

    // The action runs after both lists are drawn, so no row is drawn with a filter or page that
    // changed halfway through them.
    if (f.action) dispatch_branch_action(std::move(*f.action));
}

// ---- the dispatcher: every refusal is silent ------------------------------------------------

void VeltoApp::dispatch_branch_action(BranchAction action) {
    // The tips found below are pointers into this snapshot, so the copy has to live until the
    // visit is over.
    const SnapshotPtr shown = snapshot;
    // What every dialog opener needs: nothing running, a repository and a snapshot.
    const bool can_open = !busy && !repo_path.empty() && shown;
    // Answers null for a branch the snapshot does not hold. It dereferences `shown` unchecked, so
    // callers test can_open first, which includes a snapshot being there.
    auto local_tip = [&](const std::string& name) -> const std::string* {
        auto it = shown->local_heads.find(name);
        return it == shown->local_heads.end() ? nullptr : &it->second;
    };
    auto remote_tip = [&](const std::string& name) -> const std::string* {
        auto it = shown->remote_branches.find(name);
        return it == shown->remote_branches.end() ? nullptr : &it->second.oid;
    };
    std::visit(
        [&](auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, branch_action::Select>) {
                // Selecting, switching and checking out skip can_open: a selection is allowed at
                // any time, and the other two make their own checks.
                select_branch_scope(std::move(a.scope));
            } else if constexpr (std::is_same_v<T, branch_action::Switch>) {
                switch_local_branch(a.name);
            } else if constexpr (std::is_same_v<T, branch_action::RequestRemoteCheckout>) {
                request_remote_checkout(a.name);
            } else if constexpr (std::is_same_v<T, branch_action::CreateRemote>) {
                if (!can_open || remote_branch_create_dialog) return;
                const std::string* tip = remote_tip(a.source);
                if (!tip) return;
                // The dialog records the repository and the tip as they stand when it opens, not
                // as they may be when it is confirmed.
                remote_branch_create_dialog.emplace(RemoteBranchCreateDialog{repo_path, a.source, *tip, ""});
            } else if constexpr (std::is_same_v<T, branch_action::SetTracking>) {
                if (!can_open || branch_tracking_dialog) return;
                const std::string* tip = local_tip(a.local);
                const std::string* target_tip = remote_tip(a.remote);
                if (!tip || !target_tip || pending_tracking_dialog) return;
                // The current upstream is read with git on a worker; the dialog opens when it came,
                // and a failure opens nothing.
                auto [sender, receiver] = make_channel<Result<std::optional<std::string>>>();
                // The slot is filled before the worker starts. While it is taken, a second request
                // is turned away; poll_tracking_dialog_open empties it.
                pending_tracking_dialog.emplace(PendingTrackingDialog{
                    BranchTrackingDialog{repo_path, a.local, *tip, std::nullopt, a.remote, *target_tip, false},
                    std::move(receiver)});
                // The worker gets copies of the path and the name and touches no member of the
                // app. Both callbacks answer through the one channel, so a failure also reaches
                // the poll and frees the slot.
                spawn(
                    Work::Reads,
                    [repo = repo_path, local = a.local, sender] {
                        auto root = checked_root(repo);
                        if (!root) {
                            sender.send(fail(std::move(root.error())));
                            return;
                        }
                        sender.send(branch_upstream(*root, local));
                    },
                    [sender](std::string message) { sender.send(fail(std::move(message))); });
            } else if constexpr (std::is_same_v<T, branch_action::Rename>) {
                if (!can_open || branch_rename_dialog) return;
                if (a.scope.kind == BranchScope::Kind::Local) {
                    const std::string* tip = local_tip(a.scope.name);
                    if (!tip) return;
                    branch_rename_dialog.emplace(
                        BranchRenameDialog{repo_path, {BranchKind::Local, a.scope.name, *tip}, drawn(a.scope.name), false});
                } else if (a.scope.kind == BranchScope::Kind::Remote) {
                    const std::string* tip = remote_tip(a.scope.name);
                    // A remote branch is offered for renaming under its branch part alone, while
                    // the dialog's target keeps the full name. A name that does not split into
                    // parts opens nothing; neither does the scope for all branches.
                    auto parts = remote_branch_parts(a.scope.name);
                    if (!tip || !parts) return;
                    branch_rename_dialog.emplace(BranchRenameDialog{
                        repo_path, {BranchKind::RemoteTracking, a.scope.name, *tip}, drawn(parts->branch), false});
                }
            } else if constexpr (std::is_same_v<T, branch_action::Delete>) {
                if (!can_open || branch_delete_dialog) return;
                if (a.scope.kind == BranchScope::Kind::Local) {
                    const std::string* tip = local_tip(a.scope.name);
                    // The menu disables this case already; the test here makes the rule hold for
                    // any caller of the dispatcher.
                    if (a.scope.name == shown->branch || !tip) return;
                    branch_delete_dialog.emplace(
                        BranchDeleteDialog{repo_path, {BranchKind::Local, a.scope.name, *tip}, "", false, false});
                } else if (a.scope.kind == BranchScope::Kind::Remote) {
                    const std::string* tip = remote_tip(a.scope.name);
                    if (shown->upstream == a.scope.name || !tip) return;
                    branch_delete_dialog.emplace(
                        BranchDeleteDialog{repo_path, {BranchKind::RemoteTracking, a.scope.name, *tip}, "", false, false});
                }
            }
        },
        action);
}

void VeltoApp::request_remote_checkout(const std::string& name) {
    if (busy || remote_checkout || !snapshot) return;
    auto it = snapshot->remote_branches.find(name);
    // A branch that has vanished is reported to the user, unlike the refusals above, which simply
    // return.
    if (it == snapshot->remote_branches.end()) {
        report_error("所选远程分支已不存在，请刷新仓库。");
        return;
    }
    // Only the first slash separates the remote: "origin/feature/login" suggests the local name
    // "feature/login". Without a slash the suggestion is empty.
    const std::size_t slash = name.find('/');
    remote_checkout.emplace(
        RemoteCheckout{name, it->second.oid, slash == std::string::npos ? std::string() : drawn(name.substr(slash + 1))});
}

void VeltoApp::poll_tracking_dialog_open() {
    if (!pending_tracking_dialog) return;
    auto message = pending_tracking_dialog->receiver.try_recv();
    // No answer yet: the slot stays filled and a later call asks again.
    if (message.status == RecvStatus::Empty) return;
    // The slot is emptied before the answer is judged, so a failure or a changed repository cannot
    // block later requests.
    PendingTrackingDialog pending = std::move(*pending_tracking_dialog);
    pending_tracking_dialog.reset();
    if (message.status != RecvStatus::Value || !*message.value) return;
    // The answer is dropped if another repository was opened meanwhile, or if a tracking dialog is
    // already open.
    if (pending.dialog.repo != repo_path || branch_tracking_dialog) return;
    // The outer star unwraps the result, the inner one the received message. What is moved is
    // itself optional and may be empty.
    pending.dialog.old_upstream = std::move(**message.value);
    branch_tracking_dialog.emplace(std::move(pending.dialog));
}

}  // namespace velto

// The branches page below the router's heading: the current branch, the new-branch form, then one
// row per local branch and per remote-tracking branch in a scroll area of its own.
//
// A click on a local row is held back for the double-click time before it selects the branch: the
// selection shows 提交图谱 at once, so the second click of a double click would never reach this
// page. A double click within that time selects the branch and switches to it.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <chrono>

#include "ui/fonts.h"
#include "app/job_bodies.h"
#include "app/velto_app.h"
#include "ui/widgets.h"
#include "branches/branch_ui.h"
#include "util/format.h"
#include "util/unicode.h"

namespace velto {

using namespace native_branch_tree;

namespace {

constexpr float kSeparatorSpacing = 6.0f;

// Rows of `count` items through a clipper.
template <class Row>
void clipped_rows(std::size_t count, Row&& row) {
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(count));
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) row(static_cast<std::size_t>(i));
    }
}

}  // namespace

void VeltoApp::draw_branches(const SnapshotPtr& shown) {
    const Snapshot& s = *shown;
    const int frame = ImGui::GetFrameCount();
    const Duration wait = std::chrono::duration_cast<Duration>(
        std::chrono::duration<float>(ImGui::GetIO().MouseDoubleClickTime));
    if (branch_row_click) {
        switch (held_click(*branch_row_click, repo_path, frame, now(), wait)) {
            case HeldClick::Wait: branch_row_click->frame = frame; break;
            case HeldClick::Drop: branch_row_click.reset(); break;
            case HeldClick::Select: {
                std::string name = std::move(branch_row_click->name);
                branch_row_click.reset();
                // The page still draws this frame from its snapshot; 提交图谱 follows in the next.
                select_branch_scope(BranchScope::local(std::move(name)));
                break;
            }
        }
    }

    const float width = ImGui::GetContentRegionAvail().x;
    fonts::label(velto::format("本地：{}  ({})", unicode::from_utf8_lossy(s.branch), s.head.value_or("")));
    widgets::separator(kSeparatorSpacing, width);

    // ---- new branch from HEAD
    ImGui::SetNextItemWidth(220.0f);
    ImGui::InputTextWithHint("##new-branch-name", "新分支名称", &new_branch_name);
    ImGui::SameLine();
    if (ImGui::Button("创建并切换")) {
        const std::string name(unicode::trim(new_branch_name));
        if (name.empty()) {
            report_error("请输入新分支名称");
        } else {
            start_job("正在创建分支…", Work::Writes, jobs::create_branch_job(repo_path, name));
            new_branch_name.clear();  // also when another job kept this one from starting
        }
    }
    widgets::separator(kSeparatorSpacing, width);

    // ---- the lists
    ImGui::BeginChild("##branches-page-lists");
    const float list_width = ImGui::GetContentRegionAvail().x;
    std::optional<std::string> clicked, double_clicked;
    clipped_rows(s.local_branches.size(), [&](std::size_t i) {
        const std::string& name = s.local_branches[i];
        const bool current = name == s.branch;
        const std::string text = velto::format("本地：{}{}", name, current ? "  · 当前" : "");
        const std::string id = row_id(BranchKind::Local, name);
        const bool pressed = widgets::selectable_text(id, text, current, ImGuiSelectableFlags_AllowDoubleClick);
        switch (branches_page_clicks.take(id, pressed)) {
            case widgets::RowClicks::Kind::Double: double_clicked = name; break;
            case widgets::RowClicks::Kind::Click: clicked = name; break;
            case widgets::RowClicks::Kind::None: break;
        }
    });
    widgets::separator(kSeparatorSpacing, list_width);

    const std::vector<std::string>& remotes = remote_names.of(shown);
    std::optional<std::string> view, checkout;
    clipped_rows(remotes.size(), [&](std::size_t i) {
        const std::string& name = remotes[i];
        auto it = s.remote_branches.find(name);
        const std::string id = row_id(BranchKind::RemoteTracking, name);
        widgets::push_id(id);
        ImGui::AlignTextToFramePadding();
        fonts::label(velto::format("远程：{}  ({})", unicode::from_utf8_lossy(name),
                                   it == s.remote_branches.end() ? "" : it->second.oid));
        ImGui::SameLine();
        if (ImGui::Button("查看")) view = name;
        ImGui::SameLine();
        if (ImGui::Button("检出…")) checkout = name;
        ImGui::PopID();
    });
    ImGui::EndChild();

    if (double_clicked) {
        branch_row_click.reset();
        select_branch_scope(BranchScope::local(*double_clicked));
        if (*double_clicked != s.branch) switch_local_branch(*double_clicked);
    } else if (clicked) {
        branch_row_click = PendingRowClick{repo_path, *clicked, now(), frame};
    }
    if (view) select_branch_scope(BranchScope::remote(*view));
    if (checkout) request_remote_checkout(*checkout);
}

}  // namespace velto

// Interim forms of the toolbar, the sidebar and the repository pages, so the program can open
// and show a repository before their subsystems build the real ones. Each function here is
// replaced as a whole by its subsystem's own.
#include <imgui.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <variant>

#include "app/fonts.h"
#include "app/shell_ui.h"
#include "app/velto_app.h"

namespace velto {

namespace {

// The refresh button's circular arrow, turning while `angle` advances.
void refresh_icon(ImVec2 centre, float radius, float angle, ImU32 colour) {
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    const float tau = 2.0f * std::numbers::pi_v<float>;
    const float start = angle;
    // The arc covers four fifths of a circle: from angle 0 it ends at about 5.03 radians, and the
    // remaining 1.26 leave room for the arrow head, which reaches 0.7 of the radius past the end.
    const float end = angle + 0.8f * tau;
    dl.PathArcTo(centre, radius, start, end, 20);
    dl.PathStroke(colour, 0, 1.5f);
    const ImVec2 tip(centre.x + radius * std::cos(end), centre.y + radius * std::sin(end));
    const ImVec2 along(-std::sin(end), std::cos(end));  // direction of travel at the tip
    const ImVec2 out(std::cos(end), std::sin(end));
    const float s = radius * 0.7f;
    dl.AddTriangleFilled(ImVec2(tip.x + along.x * s, tip.y + along.y * s), ImVec2(tip.x + out.x * s * 0.6f, tip.y + out.y * s * 0.6f),
                         ImVec2(tip.x - out.x * s * 0.6f, tip.y - out.y * s * 0.6f), colour);
}

}  // namespace

// Keeps the opened picker in folder_picker, where poll_folder_picker asks it for its outcome on
// each toolbar frame. A picker that cannot open is reported and leaves the field empty, so the
// button stays usable.
void VeltoApp::open_folder_picker() {
    if (folder_picker) return;
    auto picker = platform::FolderPicker::open();
    if (!picker) {
        report_error(std::move(picker.error()));
        return;
    }
    folder_picker.emplace(std::move(*picker));
}

void VeltoApp::poll_folder_picker() {
    if (!folder_picker) return;
    platform::FolderPicker::Outcome outcome = folder_picker->poll();
    if (std::holds_alternative<platform::FolderPicker::Pending>(outcome)) return;
    // The outcome is held by value, so the picker can go first; the toolbar then sees the field
    // empty and enables its button again, whichever way the choice ended.
    folder_picker.reset();
    if (auto* chosen = std::get_if<Result<std::string>>(&outcome)) {
        if (*chosen) {
            load_repo(std::move(**chosen));
        } else {
            report_error(std::move(chosen->error()));
        }
    }
}

void VeltoApp::draw_toolbar() {
    poll_folder_picker();
    ImGui::BeginDisabled(folder_picker.has_value());
    if (ImGui::Button("打开仓库")) open_folder_picker();
    ImGui::EndDisabled();

    ImGui::SameLine();
    ImGui::BeginDisabled(repo_path.empty() || busy);
    // The icon sits in a widened left padding of the button.
    const float icon = ImGui::GetFrameHeight();
    // Taken before the button is drawn, because drawing it moves the cursor; the icon is painted
    // over the button afterwards at this place.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(padding.x + icon - 4.0f, padding.y));
    const bool refresh = ImGui::Button("刷新");
    ImGui::PopStyleVar();
    float angle = 0.0f;
    if (refresh_spin_start) {
        // One turn takes 0.8 seconds: after 0.2 seconds the angle is 0.2 / 0.8 * 2π, a quarter
        // turn. handle_job_result rounds to whole turns of the same length, so the two values must
        // stay equal.
        angle = std::chrono::duration<float>(now() - *refresh_spin_start).count() / 0.8f * 2.0f * std::numbers::pi_v<float>;
    }
    // Drawn before EndDisabled, so the text colour carries the faded alpha of a disabled button
    // and the icon fades with its label.
    refresh_icon(ImVec2(at.x + padding.x + icon / 2 - 2.0f, at.y + icon / 2), icon * 0.25f, angle,
                 ImGui::GetColorU32(ImGuiCol_Text));
    ImGui::EndDisabled();
    if (refresh) {
        load_repo(repo_path);
        // Set after the load, since start_job clears the spin start of whatever ran before;
        // without a running job there is nothing to turn for.
        if (busy) refresh_spin_start = now();
    }
    if (!repo_path.empty()) {
        ImGui::SameLine();
        ImGui::AlignTextToFramePadding();
        fonts::label(repo_path);
    }
}

void VeltoApp::draw_history(const SnapshotPtr& shown) {
    fonts::heading("提交图谱");
    const ImGuiTableFlags flags = ImGuiTableFlags_ScrollY | ImGuiTableFlags_RowBg | ImGuiTableFlags_Resizable |
                                  ImGuiTableFlags_BordersInnerV;
    // EndTable may be called only when BeginTable returned true, hence the early return.
    if (!ImGui::BeginTable("##history", 3, flags)) return;
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableSetupColumn("提交", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("作者", ImGuiTableColumnFlags_WidthFixed, 220.0f);
    ImGui::TableSetupColumn("时间", ImGuiTableColumnFlags_WidthFixed, 180.0f);
    ImGui::TableHeadersRow();
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(shown->commits.size()));
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            // `shown` must not be null here; draw_central_page shows a hint and returns when no
            // snapshot is there. The clipper asks for the visible rows only, so a long history
            // costs little per frame.
            const Commit& c = shown->commits[static_cast<std::size_t>(i)];
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            fonts::label(c.subject);
            ImGui::TableNextColumn();
            fonts::label(c.author);
            ImGui::TableNextColumn();
            fonts::label(c.date);
        }
    }
    ImGui::EndTable();
}

}  // namespace velto

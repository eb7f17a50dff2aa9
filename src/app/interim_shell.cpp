// Interim forms of the sidebar and the repository pages, so the program can open
// and show a repository before their subsystems build the real ones. Each function here is
// replaced as a whole by its subsystem's own.
#include <imgui.h>

#include <cmath>

#include "app/fonts.h"
#include "app/shell_ui.h"
#include "app/velto_app.h"

namespace velto {

void VeltoApp::draw_history(const SnapshotPtr& shown) {
    fonts::heading("提交图谱");
    const ImGuiTableFlags flags = ImGuiTableFlags_ScrollY | ImGuiTableFlags_RowBg | ImGuiTableFlags_Resizable |
                                  ImGuiTableFlags_BordersInnerV;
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

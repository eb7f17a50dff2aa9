/*
 * Draws one row of buttons and returns this frame's clicks, leaving the caller to act on them.
 */
#include "ui/confirm_step_buttons.h"

#include <imgui.h>

namespace velto::confirm_step_buttons {

Clicks draw(const Row& row) {
    Clicks clicks;
    ImGui::Dummy(ImVec2(0, 10));
    if (ImGui::Button(row.cancel)) clicks.cancel = true;
    ImGui::SameLine();
    // Cancel is submitted before this push, so its ImGui ID stays the same from step to step.
    ImGui::PushID(row.id.c_str());
    if (row.last) {
        // A disabled button never reports a click, so run stays false unless may_run is set.
        ImGui::BeginDisabled(!row.may_run);
        ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
        ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(176, 49, 41, 255));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, IM_COL32(196, 62, 52, 255));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, IM_COL32(150, 40, 33, 255));
        if (ImGui::Button(row.run)) clicks.run = true;
        ImGui::PopStyleColor(4);
        ImGui::EndDisabled();
    } else {
        ImGui::BeginDisabled(!row.may_advance);
        if (ImGui::Button("确认，下一步")) clicks.advance = true;
        ImGui::EndDisabled();
    }
    ImGui::PopID();
    return clicks;
}

}  // namespace velto::confirm_step_buttons

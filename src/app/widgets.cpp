#include "app/widgets.h"

#include <cmath>
#include <numbers>

namespace velto::widgets {

void spinner(float size) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    if (!ImGui::IsItemVisible()) return;
    const float t = static_cast<float>(ImGui::GetTime());
    const float tau = 2.0f * std::numbers::pi_v<float>;
    const float start = t * tau;
    const float sweep = (0.25f + 0.5f * (0.5f + 0.5f * std::sin(t))) * tau;
    const ImVec2 centre(pos.x + size / 2, pos.y + size / 2);
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    dl.PathArcTo(centre, size / 2 - 2.0f, start, start + sweep, 24);
    dl.PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
}

void separator(float spacing, float width) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float y = std::floor(pos.y + spacing / 2) + 0.5f;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(pos.x, y), ImVec2(pos.x + width, y), ImGui::GetColorU32(ImGuiCol_Separator));
    ImGui::Dummy(ImVec2(width, spacing));
}

}  // namespace velto::widgets

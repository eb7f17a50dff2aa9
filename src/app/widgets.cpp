/*
 * Immediate-mode drawing helpers over Dear ImGui, keeping no state of their own between calls. The
 * drawn shapes reserve their space in the layout with a dummy item, so later widgets flow around
 * them. The text variants all end in the plain wrapping one, changing only the colour or the font
 * around it. The tooltip measures its text first, because its placement depends on the finished
 * size.
 */
#include "app/widgets.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/fonts.h"

namespace velto::widgets {

void spinner(float size) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    // The space is already reserved, so skipping the drawing leaves the layout unchanged.
    if (!ImGui::IsItemVisible()) return;
    const float t = static_cast<float>(ImGui::GetTime());
    const float tau = 2.0f * std::numbers::pi_v<float>;
    const float start = t * tau;
    // The arc swings between a quarter and three quarters of a turn: at t = 0 the sine is 0 and
    // the sweep is half a turn.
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

void wrapped(std::string_view text, float width) {
    // The wrap position is window-local, hence the cursor's local x rather than its screen
    // position.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    fonts::label(text);
    ImGui::PopTextWrapPos();
}

void coloured(std::string_view text, ImU32 colour, float width) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    wrapped(text, width);
    ImGui::PopStyleColor();
}

void weak(std::string_view text, float width) { coloured(text, ImGui::GetColorU32(ImGuiCol_TextDisabled), width); }

void strong(std::string_view text, float width) {
    fonts::TextScope scope(fonts::TextStyle::Heading);
    wrapped(text, width);
}

ImVec2 tooltip_position(ImVec2 pointer, ImVec2 size, ImVec2 display) {
    // Clear of the pointer's arrow, which hangs some 20 points below its hot spot.
    constexpr float RIGHT = 12.0f, BELOW = 22.0f, ABOVE = 6.0f;
    const float m = TOOLTIP_MARGIN;
    float x = std::min(pointer.x + RIGHT, display.x - m - size.x);
    float y = pointer.y + BELOW;
    // With a display 600 high, a tooltip 20 high and the pointer at 570, 592 + 20 passes 596, so y
    // becomes 544.
    if (y + size.y > display.y - m) y = pointer.y - ABOVE - size.y;
    // Applied last, so a tooltip too large for the window keeps its top left corner inside.
    x = std::max(x, m);
    y = std::max(y, m);
    return ImVec2(std::floor(x), std::floor(y));
}

void tooltip(std::string_view text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    const ImVec2 text_size = ImGui::CalcTextSize(begin, end);
    const ImVec2 size(std::ceil(text_size.x + 2 * TOOLTIP_PADDING.x), std::ceil(text_size.y + 2 * TOOLTIP_PADDING.y));
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(tooltip_position(io.MousePos, size, io.DisplaySize));
    // Sized here rather than fitted: the toolkit fits a window to the contents of its previous
    // frame, and the one tooltip window shows one text after another.
    ImGui::SetNextWindowSize(size);
    // Must match the padding counted in the size above.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, TOOLTIP_PADDING);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
    ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1.0f);
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(begin, end);
    ImGui::EndTooltip();
    ImGui::PopStyleVar(3);
}

}  // namespace velto::widgets

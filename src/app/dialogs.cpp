// The bodies of the error and notice dialogs; their frames and closing are the frame's
// (app_draw.cpp).
#include <algorithm>

#include "ui/fonts.h"
#include "app/shell_ui.h"
#include "app/velto_app.h"
#include "ui/widgets.h"

namespace velto {

namespace {

constexpr float SEPARATOR_SPACING = 6.0f;

// A label that wraps at `width` points from where it starts.
void wrapped_label(std::string_view text, float width) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    fonts::label(text);
    ImGui::PopTextWrapPos();
}

}  // namespace

float error_dialog_width(float screen_width) { return std::clamp(screen_width - 48.0f, 240.0f, 620.0f); }
float notice_dialog_width(float screen_width) { return std::clamp(screen_width - 48.0f, 240.0f, 520.0f); }
float error_text_max_height(float screen_height) { return std::max(0.55f * screen_height, 120.0f); }

void VeltoApp::draw_error_dialog(const std::string& message, bool offer_clone, bool& close_clicked,
                                 bool& clone_clicked) {
    const ImVec2 screen = ImGui::GetIO().DisplaySize;
    const float width = error_dialog_width(screen.x);
    // The parent's flag decides the clone title, so both always agree.
    fonts::heading(offer_clone ? "无法打开仓库" : error_dialog_title(message));
    widgets::separator(SEPARATOR_SPACING, width);

    // Only as tall as the text, up to the limit; beyond it the text scrolls.
    const float text_height = ImGui::CalcTextSize(message.data(), message.data() + message.size(), false, width).y;
    const float max_height = error_text_max_height(screen.y);
    const float height = std::min(text_height + 1.0f, max_height);
    ImGui::BeginChild("##error-text", ImVec2(width, std::max(1.0f, height)), false,
                      text_height + 1.0f > max_height ? ImGuiWindowFlags_AlwaysVerticalScrollbar : 0);
    ImGui::PushTextWrapPos(0.0f);
    fonts::label(message);
    ImGui::PopTextWrapPos();
    ImGui::EndChild();

    widgets::separator(SEPARATOR_SPACING, width);
    if (ImGui::Button("关闭")) close_clicked = true;
    if (offer_clone) {
        ImGui::SameLine();
        if (ImGui::Button("克隆远程仓库")) clone_clicked = true;
    }
}

void VeltoApp::draw_notice_dialog(const std::string& message, bool& acknowledged) {
    const float width = notice_dialog_width(ImGui::GetIO().DisplaySize.x);
    fonts::heading(notice_dialog_title(message));
    widgets::separator(SEPARATOR_SPACING, width);
    wrapped_label(message, width);
    widgets::separator(SEPARATOR_SPACING, width);
    if (ImGui::Button("知道了")) acknowledged = true;
}

}  // namespace velto

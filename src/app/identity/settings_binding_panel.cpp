// The panel at the top of the configuration page that tells how the open repository stands
// towards the active identity. It only reads state; its two actions open the binding
// configuration and show a failed check's reason.
#include <imgui.h>

#include "app/velto_app.h"
#include "ui/widgets.h"
#include "app/identity/settings_decisions.h"
#include "app/identity/settings_ui.h"

namespace velto {

void VeltoApp::draw_current_repository_binding(const Result<std::string>& remote, std::uint32_t error_colour) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 7));
    const settings_page::BindingPanel panel = settings_page::binding_panel(*this, remote);
    settings_ui::strong("当前仓库关联状态");
    if (panel.remote_failure) {
        settings_ui::coloured(*panel.remote_failure, error_colour);
    } else {
        settings_ui::text(panel.address_line);
        if (panel.no_active_identity) {
            settings_ui::text("尚未启用身份；请先创建或启用身份，再关联当前仓库。");
        } else {
            if (panel.probe_row) binding_probe_row();
            for (const settings_page::Line& l : panel.lines) {
                if (l.tone == settings_page::Tone::Error) {
                    settings_ui::coloured(l.text, error_colour);
                } else {
                    settings_ui::line(l);
                }
            }
            if (panel.check_failure) binding_check_failure_row(*panel.check_failure, error_colour);
            if (panel.edit_button && ImGui::Button("编辑当前身份")) open_binding_configuration();
        }
    }
    ImGui::PopStyleVar();
}

void VeltoApp::binding_check_failure_row(const std::string& message, std::uint32_t error_colour) {
    ImGui::AlignTextToFramePadding();
    settings_ui::coloured("远程验证失败，请检查当前身份的认证或网络连接。", error_colour);
    ImGui::SameLine();
    if (ImGui::SmallButton("查看原因")) report_error(message);
}

void VeltoApp::binding_probe_row() {
    widgets::spinner(ImGui::GetTextLineHeight());
    ImGui::SameLine();
    settings_ui::text("正在验证当前身份能否读取仓库远程…");
}

}  // namespace velto

// The editing half of the configuration page's body: the table of the auth entries being edited
// and the form with the identity's texts and the selected entry's address, login and token.
// The form writes the editor fields directly; selecting and adding go through the editor model.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <string>

#include "app/velto_app.h"
#include "ui/widgets.h"
#include "app/identity/settings_decisions.h"
#include "app/identity/settings_ui.h"

namespace velto {

using native_identity::AuthEntry;
using settings_ui::ButtonStyle;

std::pair<std::optional<std::size_t>, std::optional<std::size_t>> VeltoApp::settings_auth_entry_table(
    const std::vector<AuthEntry>& stored, const std::optional<std::string>& repository) {
    std::optional<std::size_t> select;
    std::optional<std::size_t> remove;
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7, 4));
    const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit;
    if (ImGui::BeginTable("auth-entry-table", 5, flags)) {
        for (const char* title : {"范围", "HTTPS 地址", "登录名", "状态", "操作"}) {
            ImGui::TableNextColumn();
            settings_ui::strong(title);
        }
        for (std::size_t i = 0; i < auth_entries_draft.size(); ++i) {
            // Copies: the table's own requests change the list only after it is drawn.
            const AuthEntry entry = auth_entries_draft[i];
            ImGui::PushID(static_cast<int>(i));
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            settings_ui::text(settings_page::scope_text(entry.url));
            ImGui::TableNextColumn();
            if (widgets::selectable_text("##address", entry.url, selected_auth_entry == i)) select = i;
            if (ImGui::IsItemHovered()) widgets::tooltip("选择此条认证进行编辑");
            ImGui::TableNextColumn();
            settings_ui::text(entry.username);
            ImGui::TableNextColumn();
            settings_ui::text(settings_page::entry_state_text(*this, i, stored, repository));
            ImGui::TableNextColumn();
            if (settings_ui::button("移除", ButtonStyle::Danger, true, "从此身份移除这一条；保存身份后清理对应令牌")) {
                remove = i;
            }
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
    return {select, remove};
}

namespace {

constexpr float FIELD_WIDTH = 400.0f;

// One row of the form grid; true when the user changed the text in this frame.
bool form_row(const char* label, const char* id, std::string& value, const char* hint,
              ImGuiInputTextFlags flags = ImGuiInputTextFlags_None) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    settings_ui::text(label);
    ImGui::TableNextColumn();
    ImGui::SetNextItemWidth(FIELD_WIDTH);
    return ImGui::InputTextWithHint(id, hint, &value, flags);
}

}  // namespace

void VeltoApp::settings_identity_form() {
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 6));
    ImGui::PushStyleColor(ImGuiCol_Text, settings_ui::FIELD_TEXT);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, settings_ui::FIELD_FILL);
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, settings_ui::FIELD_FILL);
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, settings_ui::FIELD_FILL);
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, settings_ui::HINT_COLOUR);  // the hints of empty fields
    ImGui::PushStyleColor(ImGuiCol_Border, IM_COL32(0xC9, 0xD3, 0xDF, 0xFF));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    if (ImGui::BeginTable("identity-form", 2, ImGuiTableFlags_SizingFixedFit)) {
        form_row("身份备注（仅用于区分）", "##identity-label", identity_label_input, "例如：工作 / 个人");
        form_row("提交姓名", "##identity-name", identity_name_input, "");
        form_row("提交邮箱", "##identity-email", identity_email_input, "");
        const std::string address_hint = settings_page::address_hint();
        if (form_row("当前认证 HTTPS 地址", "##auth-url", auth_url_input, address_hint.c_str())) {
            auth_notice = "认证地址尚未保存；更换地址会新增仓库认证。";
        }
        // Decided after the address row, so an address typed in this frame switches the wording at once.
        const bool gitee = settings_page::on_gitee(auth_url_input);
        if (form_row(settings_page::login_label(gitee), "##auth-login", auth_username_input,
                     settings_page::login_hint(gitee))) {
            auth_notice = "认证用户名尚未保存；复用令牌需要提交姓名、邮箱、认证登录名及站点一致。";
        }
        // Masked, and the toolkit refuses to copy a password field's text to the clipboard.
        if (form_row("当前认证访问令牌", "##auth-token", auth_token_input, "留空使用上次保存令牌",
                     ImGuiInputTextFlags_Password) &&
            !auth_token_input.empty()) {
            auth_notice = "新令牌尚未保存。";
        }
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(6);
    ImGui::PopStyleVar();
}

}  // namespace velto

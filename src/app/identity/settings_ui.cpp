// The configuration page: its frame and the order of its sections, the lazy reading of the open
// repository's remote, the first filling of the editor, the header row and the saved identities.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "ui/fonts.h"
#include "ui/widgets.h"
#include "app/identity/settings_decisions.h"
#include "app/identity/settings_ui.h"
#include "util/format.h"

namespace velto {

using native_identity::IdentityProfile;
using settings_ui::ButtonStyle;
using settings_ui::WrapRow;

// ---- Shared drawing pieces

namespace settings_ui {

namespace {

struct StyleColours {
    ImU32 text, fill, border;
    float min_height;
};

StyleColours colours(ButtonStyle style) {
    switch (style) {
        case ButtonStyle::Primary: return {IM_COL32_WHITE, IM_COL32(0x26, 0x6F, 0xC5, 0xFF), IM_COL32(0x1F, 0x58, 0x9E, 0xFF), 26};
        case ButtonStyle::Danger: return {IM_COL32(0x85, 0x30, 0x2A, 0xFF), IM_COL32(0xFC, 0xEC, 0xE9, 0xFF), IM_COL32(0xCA, 0x7E, 0x74, 0xFF), 22};
        case ButtonStyle::Secondary: break;
    }
    return {IM_COL32(0x1B, 0x4F, 0x8B, 0xFF), IM_COL32(0xE2, 0xEE, 0xFB, 0xFF), IM_COL32(0x5D, 0x95, 0xD1, 0xFF), 24};
}

// A fill a little darker for hover and press, so the style keeps its hue.
ImU32 shade(ImU32 colour, float factor) {
    ImVec4 c = ImGui::ColorConvertU32ToFloat4(colour);
    return ImGui::ColorConvertFloat4ToU32(ImVec4(c.x * factor, c.y * factor, c.z * factor, c.w));
}

}  // namespace

bool button(const char* label, ButtonStyle style, bool enabled, const char* tooltip) {
    const StyleColours c = colours(style);
    ImGui::PushStyleColor(ImGuiCol_Text, c.text);
    ImGui::PushStyleColor(ImGuiCol_Button, c.fill);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, shade(c.fill, 0.95f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, shade(c.fill, 0.88f));
    ImGui::PushStyleColor(ImGuiCol_Border, c.border);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    const ImVec2 size = ImGui::CalcTextSize(label, nullptr, true);
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    ImGui::BeginDisabled(!enabled);
    const bool pressed =
        ImGui::Button(label, ImVec2(size.x + 2 * padding.x, std::max(c.min_height, size.y + 2 * padding.y)));
    ImGui::EndDisabled();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(5);
    if (enabled && tooltip && ImGui::IsItemHovered()) widgets::tooltip(tooltip);
    return pressed && enabled;
}

void text(std::string_view s) { ImGui::TextUnformatted(s.data(), s.data() + s.size()); }

void coloured(std::string_view s, ImU32 colour) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    text(s);
    ImGui::PopStyleColor();
}

void strong(std::string_view s) {
    if (ImFont* bold = fonts::strong_font()) {
        ImGui::PushFont(bold);
        text(s);
        ImGui::PopFont();
        return;
    }
    // Without a bold face the text is drawn a second time just beside itself.
    text(s);
    const ImVec2 at = ImGui::GetItemRectMin();  // after the baseline offset of a row with buttons
    ImGui::GetWindowDrawList()->AddText(ImVec2(at.x + 0.6f, at.y), ImGui::GetColorU32(ImGuiCol_Text), s.data(),
                                        s.data() + s.size());
}

void weak(std::string_view s) { coloured(s, ImGui::GetColorU32(ImGuiCol_TextDisabled)); }

void line(const settings_page::Line& l) {
    switch (l.tone) {
        case settings_page::Tone::Error: coloured(l.text, ERROR_COLOUR); break;
        case settings_page::Tone::Success: coloured(l.text, SUCCESS_COLOUR); break;
        case settings_page::Tone::Weak: weak(l.text); break;
        case settings_page::Tone::Normal: text(l.text); break;
    }
}

void WrapRow::next(float width) {
    if (first_) {
        first_ = false;
        return;
    }
    ImGui::SameLine();
    const ImGuiWindow* w = ImGui::GetCurrentWindow();
    if (ImGui::GetCursorScreenPos().x + width > w->WorkRect.Max.x) ImGui::NewLine();
}

float WrapRow::button_width(const char* label) {
    return ImGui::CalcTextSize(label, nullptr, true).x + 2 * ImGui::GetStyle().FramePadding.x;
}

float WrapRow::text_width(std::string_view s) { return ImGui::CalcTextSize(s.data(), s.data() + s.size()).x; }

}  // namespace settings_ui

// ---- The page

void VeltoApp::draw_settings() {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 8));
    const bool open = snapshot != nullptr;
    // The address is read with git on a worker; the editor's first filling preselects the entry
    // serving it once it came (identity_editor.cpp), so the filling waits for it.
    if (open && !binding_remote_url && !binding_remote_read) read_binding_remote(RemoteRead::Then::Show);
    const bool remote_pending = open && !binding_remote_url;
    if (!identity_editor_loaded && !remote_pending) {
        std::optional<IdentityProfile> active;
        if (const IdentityProfile* p = identity_store.active_profile()) active = *p;
        edit_identity(active);
    }
    fonts::heading("配置");
    settings_ui::strong("身份与认证");
    settings_ui::text("提交身份决定提交署名；HTTPS 用户名和令牌用于远程认证。不会修改全局 Git 配置。");
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::Separator();
    settings_header();
    if (remote_pending) {
        ImGui::Dummy(ImVec2(0, 4));
        settings_ui::text("正在读取当前仓库远程…");
    } else if (binding_remote_url && open) {
        ImGui::Dummy(ImVec2(0, 4));
        const Result<std::string> remote = *binding_remote_url;
        // The toolkit's group frame: a 6-point margin inside the border of non-interactive widgets.
        ImGui::BeginGroup();
        const ImVec2 top = ImGui::GetCursorScreenPos();
        const float width = ImGui::GetContentRegionAvail().x;
        ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + 6));
        ImGui::Indent(6);
        draw_current_repository_binding(remote, settings_ui::ERROR_COLOUR);
        ImGui::Unindent(6);
        ImGui::EndGroup();
        const float bottom = ImGui::GetItemRectMax().y + 6;
        ImGui::GetWindowDrawList()->AddRect(top, ImVec2(top.x + width, bottom), ImGui::GetColorU32(ImGuiCol_Border),
                                            ImGui::GetStyle().FrameRounding);
        ImGui::Dummy(ImVec2(0, 6));
    }
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::BeginChild("settings-body", ImVec2(0, 0), false);
    settings_body();
    ImGui::EndChild();
    ImGui::PopStyleVar();
}

void VeltoApp::settings_header() {
    WrapRow row;
    const std::string text = settings_page::header_text(*this);
    row.next(WrapRow::text_width(text));
    ImGui::AlignTextToFramePadding();
    settings_ui::strong(text);
    row.next(WrapRow::button_width("新建身份"));
    if (settings_ui::button("新建身份", ButtonStyle::Secondary)) edit_identity(std::nullopt);
}

void VeltoApp::settings_body() {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 8));
    const std::string title = format("已保存身份（{}）###saved-identities", identity_profiles.size());
    if (ImGui::CollapsingHeader(title.c_str())) settings_identity_list();
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0, 6));
    fonts::heading(editing_identity_id ? "编辑身份" : "新建身份");
    const std::vector<native_identity::AuthEntry> stored = settings_page::stored_entries(*this);
    const std::optional<std::string> repository = settings_page::repository_address(*this);
    const std::string entries_title = format("已添加的认证地址（{}）###saved-auth-entries", auth_entries_draft.size());
    std::pair<std::optional<std::size_t>, std::optional<std::size_t>> requests;
    if (ImGui::CollapsingHeader(entries_title.c_str())) {
        // Tall enough for the header and every row (a row holds a 22-point button), plus the scroll bar.
        const float rows = static_cast<float>(auth_entries_draft.size());
        const float height = ImGui::GetTextLineHeight() + 8 + rows * (22 + 8) + ImGui::GetStyle().ScrollbarSize + 2;
        ImGui::BeginChild("auth-entries-scroll", ImVec2(0, height), false, ImGuiWindowFlags_HorizontalScrollbar);
        requests = settings_auth_entry_table(stored, repository);
        ImGui::EndChild();
    }
    // A removal wins over a selection made in the same frame.
    if (requests.second) {
        settings_page::remove_draft_entry(*this, *requests.second);
    } else if (requests.first) {
        select_auth_editor(*requests.first);
    }
    if (settings_ui::button("新增仓库认证", ButtonStyle::Secondary)) select_auth_editor(std::nullopt);
    ImGui::Dummy(ImVec2(0, 6));
    settings_identity_form();
    if (settings_page::on_gitee(auth_url_input)) settings_ui::weak(settings_page::GITEE_LOGIN_NOTE);
    ImGui::Dummy(ImVec2(0, 8));
    settings_ui::remote_section(*this);
    ImGui::PopStyleVar();
}

void VeltoApp::settings_identity_list() {
    // Rows draw from a copy: an action that refreshes the list shows from the next frame on.
    const std::vector<IdentityProfile> profiles = identity_profiles;
    for (const IdentityProfile& profile : profiles) {
        ImGui::PushID(profile.id.c_str());  // an id the program made: no "#" in it
        settings_identity_row(profile);
        ImGui::PopID();
    }
}

void VeltoApp::settings_identity_row(const IdentityProfile& profile) {
    WrapRow row;
    const std::string text = settings_page::identity_row_text(profile);
    row.next(WrapRow::text_width(text));
    ImGui::AlignTextToFramePadding();
    settings_ui::text(text);
    const settings_page::EnableButton enable = settings_page::enable_button(*this, profile);
    row.next(WrapRow::button_width(enable.text));
    // One id for both texts, so the row's button is found the same way in either state.
    const std::string enable_label = std::string(enable.text) + "###enable";
    if (settings_ui::button(enable_label.c_str(), ButtonStyle::Secondary, enable.enabled)) use_identity_id(profile.id);
    row.next(WrapRow::button_width("编辑"));
    if (settings_ui::button("编辑", ButtonStyle::Secondary)) edit_identity(profile);
    row.next(WrapRow::button_width("删除身份"));
    if (settings_ui::button("删除身份", ButtonStyle::Danger, true,
                            "删除本地身份与令牌，并解除其仓库绑定；不改动仓库文件或已有提交")) {
        delete_identity(profile);
    }
}

}  // namespace velto

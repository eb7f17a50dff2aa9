// The lower half of the configuration page's body: the open repository's remote address with the
// buttons that put it into the form, the save buttons, token deletion, and the one-step action
// that saves and enables the identity and starts the probe that binds the repository.
#include <imgui.h>

#include <algorithm>

#include "app/velto_app.h"
#include "ui/widgets.h"
#include "git/identity_probe.h"
#include "identity/identity_rules.h"
#include "app/identity/settings_decisions.h"
#include "app/identity/settings_ui.h"
#include "util/format.h"
#include "util/unicode.h"

namespace velto {

using native_identity::AuthEntry;
using settings_ui::ButtonStyle;
using settings_ui::WrapRow;

namespace settings_ui {

// Called from settings_body after the form is drawn, so the warnings and buttons here already
// judge an address or login typed in this frame.
void remote_section(VeltoApp& app) {
    // The test for a running read comes after button(), so the button stays drawn during a read
    // and only its click is ignored.
    if (app.snapshot && button("重新读取当前仓库远程", ButtonStyle::Secondary) && !app.binding_remote_read) {
        app.read_binding_remote(RemoteRead::Then::Show);
    }
    // A copy: the buttons below may replace the cached result while it is drawn.
    const std::optional<Result<std::string>> remote = app.binding_remote_url;
    // Three states follow: no result yet draws neither branch, a failed read draws its error, and
    // a value draws the address actions. The save buttons appear in all three, since saving an
    // identity needs no repository.
    const bool address = remote && remote->has_value();
    if (remote && !address) coloured(remote->error(), ERROR_COLOUR);
    if (address) {
        app.settings_repository_actions(**remote);
        if (settings_page::warn_no_matching_entry(app, **remote)) {
            coloured("正在编辑的身份表单中没有匹配当前仓库的认证；可使用当前仓库地址添加。", ERROR_COLOUR);
        }
    }
    ImGui::Dummy(ImVec2(0, 6));
    app.settings_save_buttons();
    if (address) {
        ImGui::Dummy(ImVec2(0, 4));
        // Computed after the save buttons were handled, so it reflects a save made in this frame.
        const settings_page::VerifyButton verify = settings_page::verify_button(app);
        if (button(verify.text, ButtonStyle::Primary, verify.enabled, "保存并启用此身份，然后用令牌检测当前仓库远程并关联")) {
            app.save_and_verify_binding(**remote);
        }
        if (verify.spinner) {
            ImGui::SameLine();
            widgets::spinner(ImGui::GetTextLineHeight());
        }
        if (verify.hint) weak("请先编辑当前启用的身份；新身份可直接关联尚未绑定的仓库。");
    }
    // Comes after all the buttons, so a notice set by a click above is shown in the same frame.
    if (!app.auth_notice.empty()) text(app.auth_notice);
    if (auto warning = settings_page::cleanup_warning(app)) coloured(*warning, ERROR_COLOUR);
}

}  // namespace settings_ui

// `repository` refers to the caller's local copy of the remote, so it stays valid even if an
// action replaces binding_remote_url.
void VeltoApp::settings_repository_actions(const std::string& repository) {
    WrapRow row;
    const std::string text = format("当前仓库用于验证的远程地址：{}", repository);
    // next() must get the width of the widget drawn right after it. A button's label therefore
    // appears twice, and changing only one of them makes the row wrap at the wrong place.
    row.next(WrapRow::text_width(text));
    ImGui::AlignTextToFramePadding();
    settings_ui::text(text);
    row.next(WrapRow::button_width("使用当前仓库地址"));
    if (settings_ui::button("使用当前仓库地址", ButtonStyle::Secondary, true,
                            "如尚无匹配认证，会新增一条，不会覆盖其他仓库认证")) {
        use_repository_address(repository);
    }
    if (settings_page::offer_gitee_site_scope(*this, repository)) {
        const std::string tooltip = settings_page::gitee_site_scope_tooltip();
        row.next(WrapRow::button_width("此身份的 Gitee 仓库共用认证"));
        if (settings_ui::button("此身份的 Gitee 仓库共用认证", ButtonStyle::Secondary, true, tooltip.c_str())) {
            choose_gitee_site_scope(repository);
        }
    }
}

void VeltoApp::settings_save_buttons() {
    // Taken once before drawing, so a click on the first button does not change the state of the
    // other two until the next frame.
    const settings_page::SaveButtons enabled = settings_page::save_buttons(*this);
    WrapRow row;
    row.next(WrapRow::button_width("保存身份"));
    if (settings_ui::button("保存身份", ButtonStyle::Secondary, enabled.save)) save_identity_editor(false);
    row.next(WrapRow::button_width("保存并启用"));
    if (settings_ui::button("保存并启用", ButtonStyle::Primary, enabled.save_and_enable)) save_identity_editor(true);
    row.next(WrapRow::button_width("删除当前认证令牌"));
    if (settings_ui::button("删除当前认证令牌", ButtonStyle::Danger, enabled.delete_token,
                            "先清空尚未保存的新令牌，再删除当前已保存令牌")) {
        delete_selected_token();
    }
}

// Tries the least disruptive change first: rewrite the address of an unsaved new entry, then go to
// the draft entry that has exactly this address, and only then start a new entry.
void VeltoApp::use_repository_address(const std::string& repository) {
    const std::string_view address = unicode::trim(auth_url_input);
    // The form already holds a new entry of the same scope, so only the address text changes and a
    // typed login or token stays.
    if (!selected_auth_entry && native_settings::same_scope(address, repository)) {
        auth_url_input = repository;
        return;
    }
    if (auto e = native_settings::exact_auth_editor_index(auth_entries_draft, repository)) {
        if (selected_auth_entry != *e) {
            select_auth_editor(*e);
        } else {
            // This entry is already being edited; putting the address back without reselecting it
            // keeps the typed login and token.
            auth_url_input = repository;
        }
        return;
    }
    if (!auth_token_input.empty()) {
        report_error("请先保存当前输入的访问令牌，或清空令牌输入框，再切换仓库认证。");
        return;
    }
    const auto covering = native_settings::matching_auth_editor_index(auth_entries_draft, repository);
    // Copied before select_auth_editor, which may change the form and the draft list. With a
    // covering entry for "alice" and "bob" in the form, the new entry gets "alice"; if the
    // covering entry has no login, it gets "bob".
    const std::string login = covering && !auth_entries_draft[*covering].username.empty()
                                  ? auth_entries_draft[*covering].username
                                  : auth_username_input;
    select_auth_editor(std::nullopt);
    // A refused staging left the form as it was.
    if (selected_auth_entry || !auth_url_input.empty()) return;
    auth_url_input = repository;
    auth_username_input = login;
    // After the staging, `covering` serves only as a yes or no; its index may no longer fit the
    // list.
    auth_notice = covering ? "已填入当前仓库地址。同一登录名可在保存时沿用已保存的站点令牌；如更换登录名，请填写该账号的新令牌。"
                           : "已填入当前仓库地址；请确认认证用户名并填写访问令牌后保存。";
}

void VeltoApp::choose_gitee_site_scope(const std::string& repository) {
    // A view of auth_url_input, not a copy, so it must not be read after the assignments below.
    const std::string_view address = unicode::trim(auth_url_input);
    if (!native_settings::covers(native_settings::GITEE_SITE_URL, repository) ||
        !native_settings::covers(address, repository)) {
        report_error("请先选择当前仓库的 Gitee 认证，再改为站点范围。");
        return;
    }
    auto repository_entry = native_settings::exact_auth_editor_index(auth_entries_draft, repository);
    const bool site_exists =
        native_settings::exact_auth_editor_index(auth_entries_draft, native_settings::GITEE_SITE_URL).has_value();
    // Refused before anything is changed, because loading the existing site entry clears the token
    // field. Without a site entry the typed token is kept, so no check is needed.
    if (site_exists && !auth_token_input.empty()) {
        report_error("已输入新令牌，请先保存或清空，再选择现有的 Gitee 站点认证。");
        return;
    }
    if (repository_entry) {
        auth_entries_draft.erase(auth_entries_draft.begin() + static_cast<std::ptrdiff_t>(*repository_entry));
    }
    if (site_exists) {
        // Looked up again because the erase shifts later entries: with the repository at 0 and the
        // site at 2, the site is now at 1.
        const std::size_t site =
            *native_settings::exact_auth_editor_index(auth_entries_draft, native_settings::GITEE_SITE_URL);
        selected_auth_entry = site;
        auth_url_input = auth_entries_draft[site].url;
        auth_username_input = auth_entries_draft[site].username;
        auth_token_input.clear();
        refresh_auth_status();
    } else {
        // No selection means a new entry; the login and token fields keep their contents.
        selected_auth_entry.reset();
        auth_url_input = native_settings::GITEE_SITE_URL;
    }
    auth_notice = "已选择 Gitee 站点范围。同一登录名可在保存时沿用当前仓库已保存的令牌；更换登录名需填写新令牌。当前仓库仍需验证。";
}

void VeltoApp::delete_selected_token() {
    if (editing_identity_id) {
        if (auto entry = selected_saved_auth()) {
            if (auto deleted = identity_store.delete_token_entry(*editing_identity_id, *entry); deleted) {
                auth_notice = "已删除当前仓库认证的令牌";
                // Deleting a token of an identity that is not active leaves the monitor and the
                // recent checks alone.
                if (identity_store.active_id == editing_identity_id) {
                    monitor.reset_context(now());
                    invalidate_recent_checks_for_auth_scopes({entry->url});
                }
            } else {
                report_error(deleted.error().display());
            }
        }
    }
    // Reached on every path, also for an unsaved identity or after a failed deletion.
    auth_token_input.clear();
}

void VeltoApp::save_and_verify_binding(const std::string& repository) {
    // The remote is read again before saving (it may have changed since it was shown): with git,
    // on a worker; the save continues when it came.
    if (repo_path.empty() || !snapshot) {
        // Goes through the same finishing step as a completed read, so this failure also ends up
        // in both the notice and the cached remote.
        finish_save_and_verify(repository, fail(settings_page::OPEN_REPOSITORY_FIRST));
        return;
    }
    read_binding_remote(RemoteRead::Then::SaveAndVerify, repository);
}

// Continues the one-step action with the freshly read remote. `repository` is the address shown at
// the click and serves only for comparison; all later matching uses the new one. The probe starts
// only after the save, the entry lookup and the token lookup have succeeded.
void VeltoApp::finish_save_and_verify(const std::string& repository, Result<std::string> current) {
    if (!current) {
        // The message must be copied before the result is moved away on the next line.
        auth_notice = current.error();
        binding_remote_url = std::move(current);
        return;
    }
    const std::string remote = *current;
    if (remote != repository) {
        // Cached even if the action stops below, so the page shows the new address.
        binding_remote_url = current;
        const bool form_covers = native_settings::covers(unicode::trim(auth_url_input), remote);
        const bool draft_covers = std::any_of(auth_entries_draft.begin(), auth_entries_draft.end(),
                                              [&](const AuthEntry& e) { return native_settings::covers(e.url, remote); });
        // A typed token belongs to the address in the form, so then only that address counts. Say
        // the remote changed from A to B, the form holds A and the draft also has B: with an empty
        // token field the action goes on, with a typed token it stops.
        const bool go_on = auth_token_input.empty() ? form_covers || draft_covers : form_covers;
        if (!go_on) {
            auth_notice = "当前分支的远程地址已变化；请确认下方认证地址后再验证。";
            return;
        }
    }
    // Must precede the lookups below, which read the stored profile and tokens, not the draft.
    if (!save_identity_editor(true)) return;
    const native_identity::IdentityProfile* active = identity_store.active_profile();
    if (!active) {
        auth_notice = "身份尚未启用，请先启用身份再验证关联。";
        return;
    }
    // Two layers: a failed result is an error to report, while an empty value just means that no
    // saved entry matches.
    auto entry = active->matching_auth_entry(remote);
    if (!entry) {
        report_error(entry.error().display());
        return;
    }
    if (!*entry) {
        auth_notice = "尚未保存匹配当前仓库的 HTTPS 认证，请核对地址。";
        return;
    }
    auto stored = identity_store.has_token(active->id, (*entry)->url, (*entry)->username);
    if (!stored) {
        report_error(stored.error().display());
    } else if (!*stored) {
        auth_notice = "当前仓库尚未保存令牌；填写访问令牌并保存后才能验证关联。";
    } else {
        bind_current_repo_to_active_identity();
    }
}

}  // namespace velto

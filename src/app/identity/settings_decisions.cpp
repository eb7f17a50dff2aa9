/*
 * Turns the application's state into what the configuration page shows: texts, button states and
 * the lines of the binding panel. Results are computed afresh from the VeltoApp passed in, so
 * nothing is cached here and a caller sees a change on its next call. Much of the logic compares
 * three layers: the text in the fields, the draft entries and the saved profiles. Only
 * remove_draft_entry changes state, and it touches the form, not the store.
 */
#include "app/identity/settings_decisions.h"

#include <algorithm>

#include "identity/identity_rules.h"
#include "util/format.h"
#include "util/unicode.h"

namespace velto::settings_page {

using native_identity::AuthEntry;
using native_identity::IdentityProfile;
using native_repo_bindings::RepoBindings;

namespace {

// The pointer goes into identity_profiles, so it must not be kept across a change to that list;
// null means no profile has the id.
const IdentityProfile* profile_with_id(const VeltoApp& app, std::string_view id) {
    for (const IdentityProfile& p : app.identity_profiles) {
        if (p.id == id) return &p;
    }
    return nullptr;
}

// The saved profile the editor holds; none for a new identity or one that is gone.
const IdentityProfile* edited_profile(const VeltoApp& app) {
    return app.editing_identity_id ? profile_with_id(app, *app.editing_identity_id) : nullptr;
}

// Both ids must be present: a new identity while none is active is two absent ids, and that does
// not count as a match.
bool editor_holds_active(const VeltoApp& app) {
    return app.editing_identity_id && app.identity_store.active_id &&
           *app.editing_identity_id == *app.identity_store.active_id;
}

// The view refers to the caller's string, so pass one that outlives the result.
std::string_view trimmed(const std::string& text) { return unicode::trim(text); }

}  // namespace

std::string identity_row_text(const IdentityProfile& p) { return format("{} · {} <{}>", p.label, p.name, p.email); }

std::string header_text(const VeltoApp& app) {
    if (const IdentityProfile* p = app.identity_store.active_profile()) return "当前启用：" + identity_row_text(*p);
    return "尚未启用提交身份";
}

EnableButton enable_button(const VeltoApp& app, const IdentityProfile& profile) {
    const bool active = app.identity_store.active_id && *app.identity_store.active_id == profile.id;
    return active ? EnableButton{"已启用", false} : EnableButton{"启用", true};
}

// Settles the cases from the outside in: an unreadable remote, then no active identity, each
// returning early with the rest of the panel at its defaults. After that a running probe outranks
// whatever binding is recorded.
BindingPanel binding_panel(const VeltoApp& app, const Result<std::string>& remote) {
    BindingPanel panel;
    if (!remote) {
        panel.remote_failure = remote.error();
        return panel;
    }
    const std::string& address = *remote;
    panel.address_line = format("远程地址：{}", address);
    const IdentityProfile* active = app.identity_store.active_profile();
    if (!active) {
        panel.no_active_identity = true;
        return panel;
    }
    const auto bound = RepoBindings::find_index(app.repo_bindings.bindings, app.repo_path);
    const native_repo_bindings::Binding* binding = bound ? &app.repo_bindings.bindings[*bound] : nullptr;
    const auto& pending = app.pending_identity_binding;
    // A probe for another repository or identity is ignored here, so the panel goes on showing
    // this repository's own state.
    if (pending && pending->repo_path == app.repo_path && pending->identity_id == active->id) {
        panel.probe_row = true;
    } else if (binding && binding->confirmed && binding->identity_id == active->id) {
        panel.lines.push_back({format("已关联当前启用身份：{}", active->label), Tone::Normal});
        auto entry = active->matching_auth_entry(address);
        auto check = app.recent_checks.find(app.repo_path);
        // A failed lookup and a lookup without a match are treated alike. Testing this before the
        // recent check keeps an earlier success from being shown when the active identity no
        // longer has an entry for this remote.
        if (!entry || !*entry) {
            panel.lines.push_back({"当前启用身份缺少此远程地址的认证，请编辑当前身份补充配置。", Tone::Error});
        } else if (check != app.recent_checks.end() && check->second.state == RecentCheck::State::Failed) {
            panel.check_failure = check->second.message;
        } else if (check != app.recent_checks.end() && check->second.state == RecentCheck::State::Accessible) {
            panel.lines.push_back({"上次远程验证通过，可继续使用已保存的认证。", Tone::Success});
        } else {
            // Reached when no check is recorded for this repository, or when its state is neither
            // failed nor accessible.
            panel.lines.push_back({"正在检查远程访问，已有身份关联已保留。", Tone::Weak});
        }
    } else if (!binding) {
        panel.lines.push_back({"尚未关联当前启用身份；请在下方保存认证并验证关联。", Tone::Normal});
    } else if (binding->identity_id == active->id) {
        // The confirmed case was taken above, so here the binding names the active identity but is
        // still unconfirmed.
        panel.lines.push_back({"此仓库保留了旧版本关联记录；请验证一次以确认当前身份可访问远程。", Tone::Normal});
    } else {
        // A binding can name an identity that is not in the list; a generic name then stands in
        // for its label.
        const IdentityProfile* other = profile_with_id(app, binding->identity_id);
        panel.lines.push_back({format("此仓库已关联“{}”；如需改为当前身份，请在下方保存认证并验证关联。",
                                      other ? other->label : std::string("其他身份")),
                               Tone::Normal});
    }
    panel.edit_button = !(app.editing_identity_id && *app.editing_identity_id == active->id);
    return panel;
}

// Empty for a new identity, so its draft entries find no saved equivalent in entry_state_text.
std::vector<AuthEntry> stored_entries(const VeltoApp& app) {
    const IdentityProfile* p = edited_profile(app);
    return p ? p->effective_auth_entries() : std::vector<AuthEntry>{};
}

std::optional<std::string> repository_address(const VeltoApp& app) {
    if (app.binding_remote_url && *app.binding_remote_url) return **app.binding_remote_url;
    return std::nullopt;
}

const char* scope_text(std::string_view address) {
    return native_settings::site_auth_scope(address) ? "站点共享" : "单仓库";
}

// The index must be valid, since at() throws otherwise. Unstaged typing is tested first: with a
// saved login "ann", typing "ann2" in the selected entry shows it as being edited although the
// draft still equals the saved entry, while "ann " with a trailing blank does not.
std::string entry_state_text(const VeltoApp& app, std::size_t index, const std::vector<AuthEntry>& stored,
                             const std::optional<std::string>& repository) {
    const AuthEntry& entry = app.auth_entries_draft.at(index);
    std::string base;
    if (app.selected_auth_entry == index &&
        (trimmed(app.auth_url_input) != entry.url || trimmed(app.auth_username_input) != entry.username)) {
        base = "编辑中";
    } else if (native_settings::has_equivalent(stored, entry)) {
        base = "已保存";
    } else {
        base = "待保存";
    }
    // Judged by the draft entry's address, not by what is being typed over it.
    if (repository && native_settings::covers(entry.url, *repository)) return base + " · 适用当前仓库";
    return base;
}

bool on_gitee(std::string_view address) {
    return native_settings::covers(native_settings::GITEE_SITE_URL, unicode::trim(address));
}

const char* login_label(bool gitee) { return gitee ? "Gitee 登录名（个人空间地址）" : "当前认证用户名"; }

const char* login_hint(bool gitee) {
    return gitee ? "令牌所属账号的个人空间地址（login），不是昵称或仓库所有者" : "Git 平台登录用户名，不是提交姓名";
}

std::string address_hint() { return format("仓库或站点地址，例如 {}/用户/仓库.git", native_settings::GITEE_SITE_URL); }

// Only the draft shrinks here; the saved entry and its token remain until the identity is saved. A
// typed token blocks the removal of any entry, not just the selected one.
void remove_draft_entry(VeltoApp& app, std::size_t index) {
    if (!app.auth_token_input.empty()) {
        app.report_error("请先保存当前输入的访问令牌，或清空令牌输入框，再移除认证。");
        return;
    }
    if (index >= app.auth_entries_draft.size()) return;
    // Copied before the erase, because the notice below still needs the address.
    const std::string removed = app.auth_entries_draft[index].url;
    app.auth_entries_draft.erase(app.auth_entries_draft.begin() + static_cast<std::ptrdiff_t>(index));
    if (app.selected_auth_entry == index) {
        app.selected_auth_entry.reset();
        app.auth_url_input.clear();
        app.auth_username_input.clear();
    } else if (app.selected_auth_entry && *app.selected_auth_entry > index) {
        // Keeps the selection on the same entry after the shift: with entry 3 selected, removing
        // entry 1 makes it 2, while removing entry 4 changes nothing.
        --*app.selected_auth_entry;
    }
    app.auth_notice = format("已从表单移除 {}；点击“保存身份”后删除该条及其令牌。", removed);
}

// Not offered once the address field already has the site's scope, even if that text has not been
// staged yet.
bool offer_gitee_site_scope(const VeltoApp& app, std::string_view repository) {
    return native_settings::covers(native_settings::GITEE_SITE_URL, repository) &&
           !native_settings::same_scope(trimmed(app.auth_url_input), native_settings::GITEE_SITE_URL);
}

std::string gitee_site_scope_tooltip() {
    std::string_view host = native_settings::GITEE_SITE_URL;
    if (auto at = host.find("://"); at != std::string_view::npos) host.remove_prefix(at + 3);
    return format("明确选择后，将认证作用范围设为 {}；当前仓库的单独认证会被替换，已有令牌可沿用", host);
}

// Warns only when neither a draft entry nor the address being typed covers the repository, so the
// warning disappears during typing, before anything is staged. A new identity is never warned
// about.
bool warn_no_matching_entry(const VeltoApp& app, std::string_view repository) {
    if (!app.editing_identity_id) return false;
    const bool drafted = std::any_of(app.auth_entries_draft.begin(), app.auth_entries_draft.end(),
                                     [&](const AuthEntry& e) { return native_settings::covers(e.url, repository); });
    return !drafted && !native_settings::covers(trimmed(app.auth_url_input), repository);
}

// A pending binding turns all three off. The last also needs an empty token field and fields that
// match a saved entry, so unsaved edits disable it.
SaveButtons save_buttons(const VeltoApp& app) {
    const bool idle = !app.pending_identity_binding;
    return {idle, idle, idle && app.auth_token_input.empty() && app.selected_saved_auth().has_value()};
}

VerifyButton verify_button(const VeltoApp& app) {
    if (app.pending_identity_binding) return {"正在验证远程…", false, true, false};
    // Any recorded binding rules this out, even an unconfirmed one. A new identity can therefore
    // start only on a repository with no binding, and an existing one only while it is active.
    const bool unbound_new = !app.editing_identity_id &&
                             !RepoBindings::find_index(app.repo_bindings.bindings, app.repo_path).has_value();
    const bool enabled = editor_holds_active(app) || unbound_new;
    return {"保存并验证关联当前仓库", enabled, false, !enabled};
}

// Counts from the saved profile, so an entry just removed from the form is not included before a
// save.
std::optional<std::string> cleanup_warning(const VeltoApp& app) {
    const IdentityProfile* p = edited_profile(app);
    if (!p || p->pending_token_deletes.empty()) return std::nullopt;
    return format("{} 条旧认证令牌仍待清理；再次保存身份可重试。", p->pending_token_deletes.size());
}

}  // namespace velto::settings_page

// The identity editor behind the configuration page's form: one identity at a time, its entries
// as a working copy that reaches the store and the keychain only when saved.
#include <utility>

#include "app/velto_app.h"
#include "app/identity/identity_rules.h"
#include "util/unicode.h"

namespace velto {

using native_identity::AuthEntry;
using native_identity::IdentityProfile;

namespace native_settings {

namespace {

constexpr const char* kDuplicateEntry = "此 HTTPS 地址已有仓库认证；请在上方选择已有条目修改，不能重复添加。";

bool scope_taken(const std::vector<AuthEntry>& draft, std::string_view address, std::optional<std::size_t> except) {
    for (std::size_t i = 0; i < draft.size(); ++i) {
        if (i != except && same_scope(draft[i].url, address)) return true;
    }
    return false;
}

// The bytes after the first "/" behind the scheme: the path as the user wrote it.
std::size_t written_path_length(std::string_view url) {
    std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return 0;
    std::string_view rest = url.substr(scheme + 3);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return 0;
    return rest.size() - slash - 1;
}

}  // namespace

bool covers(std::string_view first, std::string_view second) {
    auto matches = native_identity::auth_scope_matches(first, second);
    return matches && *matches;
}

bool same_scope(std::string_view a, std::string_view b) { return covers(a, b) && covers(b, a); }

bool same_auth_key(const AuthEntry& a, const AuthEntry& b) {
    return a.username == b.username && same_scope(a.url, b.url);
}

bool site_auth_scope(std::string_view address) {
    std::string_view text = unicode::trim(address);
    std::size_t scheme = text.find("://");
    if (scheme == std::string_view::npos) return false;
    std::string_view rest = text.substr(scheme + 3);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return true;
    return rest.find_first_not_of('/', slash) == std::string_view::npos;
}

Result<std::optional<std::size_t>> stage_auth_entry(std::vector<AuthEntry>& draft, std::optional<std::size_t> selected,
                                                    std::string_view address_text, std::string_view login_text,
                                                    bool token_typed) {
    const std::string address(unicode::trim(address_text));
    const std::string login(unicode::trim(login_text));
    if (address.empty()) {
        if (!login.empty() || token_typed) return fail("已填写认证用户名或令牌，请同时填写 HTTPS 远程地址。");
        if (selected) return fail("要移除仓库认证，请点击“移除当前认证”并保存身份。");
        return std::optional<std::size_t>{};
    }
    if (login.empty()) {
        return fail("已填写 HTTPS 地址，但认证用户名为空。请填写 Git 平台的登录用户名；提交姓名不会自动用于远程认证。");
    }
    if (!selected) {
        if (scope_taken(draft, address, std::nullopt)) return fail(kDuplicateEntry);
        draft.push_back({address, login, false});
        return std::optional<std::size_t>{draft.size() - 1};
    }
    const std::size_t s = *selected;
    if (scope_taken(draft, address, s)) return fail(kDuplicateEntry);
    if (s >= draft.size()) return fail("当前仓库认证不存在，请重新选择。");
    if (same_scope(draft[s].url, address)) {
        // The legacy keychain item belongs to the old login name; a corrected login cannot read it.
        bool legacy = draft[s].legacy_vault_key && draft[s].username == login;
        draft[s] = {address, login, legacy};
        return std::optional<std::size_t>{s};
    }
    // Another scope is another entry; the old one goes only through its own remove action.
    draft.push_back({address, login, false});
    return std::optional<std::size_t>{draft.size() - 1};
}

std::optional<std::size_t> exact_auth_editor_index(const std::vector<AuthEntry>& entries, std::string_view address) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (same_scope(entries[i].url, address)) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> matching_auth_editor_index(const std::vector<AuthEntry>& entries,
                                                      std::string_view address) {
    std::optional<std::size_t> best;
    std::size_t best_length = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!covers(entries[i].url, address)) continue;
        std::size_t length = written_path_length(entries[i].url);
        if (!best || length >= best_length) {
            best = i;
            best_length = length;
        }
    }
    return best;
}

}  // namespace native_settings

void VeltoApp::edit_identity(const std::optional<IdentityProfile>& profile) {
    identity_editor_loaded = true;
    editing_identity_id = profile ? std::optional<std::string>(profile->id) : std::nullopt;
    identity_label_input = profile ? profile->label : std::string();
    identity_name_input = profile ? profile->name : std::string();
    identity_email_input = profile ? profile->email : std::string();
    auth_entries_draft = profile ? profile->effective_auth_entries() : std::vector<AuthEntry>{};
    auto show = [this](std::size_t i) {
        selected_auth_entry = i;
        auth_url_input = auth_entries_draft[i].url;
        auth_username_input = auth_entries_draft[i].username;
    };
    if (!auth_entries_draft.empty()) {
        show(0);
    } else {
        selected_auth_entry.reset();
        auth_url_input.clear();
        auth_username_input.clear();
    }
    auth_token_input.clear();
    if (binding_remote_url && *binding_remote_url) {
        if (auto i = native_settings::matching_auth_editor_index(auth_entries_draft, **binding_remote_url)) show(*i);
    }
    refresh_auth_status();
}

void VeltoApp::select_auth_editor(std::optional<std::size_t> index) {
    if (!auth_token_input.empty()) {
        report_error("请先保存当前输入的访问令牌，再切换仓库认证。");
        return;
    }
    // Typing the address of entry i and then choosing entry i is a switch, not a duplicate.
    bool chosen_by_address = index && index != selected_auth_entry && *index < auth_entries_draft.size() &&
                             native_settings::same_scope(auth_entries_draft[*index].url, auth_url_input);
    if (!chosen_by_address) {
        std::vector<AuthEntry> draft = auth_entries_draft;
        auto staged = native_settings::stage_auth_entry(draft, selected_auth_entry, auth_url_input,
                                                        auth_username_input, false);
        if (!staged) {
            report_error(std::move(staged.error()));
            return;
        }
        auth_entries_draft = std::move(draft);
    }
    selected_auth_entry = index;
    if (index && *index < auth_entries_draft.size()) {
        auth_url_input = auth_entries_draft[*index].url;
        auth_username_input = auth_entries_draft[*index].username;
    } else {
        auth_url_input.clear();
        auth_username_input.clear();
    }
    auth_token_input.clear();
    refresh_auth_status();
}

void VeltoApp::refresh_auth_status() {
    auth_notice.clear();
    const std::string_view address = unicode::trim(auth_url_input);
    const std::string_view login = unicode::trim(auth_username_input);
    if (!editing_identity_id || address.empty() || login.empty()) return;
    auto stored = identity_store.has_token(*editing_identity_id, auth_url_input, auth_username_input);
    if (!stored) {
        report_error(stored.error().display());
        return;
    }
    if (!*stored) auth_notice = "此仓库认证尚未保存令牌";
}

std::optional<AuthEntry> VeltoApp::selected_saved_auth() const {
    if (!selected_auth_entry || *selected_auth_entry >= auth_entries_draft.size()) return std::nullopt;
    const AuthEntry& shown = auth_entries_draft[*selected_auth_entry];
    if (shown.url != unicode::trim(auth_url_input) || shown.username != unicode::trim(auth_username_input)) {
        return std::nullopt;
    }
    if (!editing_identity_id) return std::nullopt;
    for (const IdentityProfile& profile : identity_profiles) {
        if (profile.id != *editing_identity_id) continue;
        for (const AuthEntry& entry : profile.effective_auth_entries()) {
            if (entry.url == shown.url && entry.username == shown.username) return entry;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace velto

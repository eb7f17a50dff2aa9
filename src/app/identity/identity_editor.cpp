// The identity editor behind the configuration page's form: one identity at a time, its entries
// as a working copy that reaches the store and the keychain only when saved.
#include <utility>

#include "app/velto_app.h"
#include "identity/identity_rules.h"
#include "util/unicode.h"

namespace velto {

using native_identity::AuthEntry;
using native_identity::IdentityProfile;

// Replaces the whole form at once, dropping an unsaved draft and a typed token without asking.
// Without a profile the fields are blank and editing_identity_id stays empty, which the save takes
// as a new identity.
void VeltoApp::edit_identity(const std::optional<IdentityProfile>& profile) {
    identity_editor_loaded = true;
    editing_identity_id = profile ? std::optional<std::string>(profile->id) : std::nullopt;
    identity_label_input = profile ? profile->label : std::string();
    identity_name_input = profile ? profile->name : std::string();
    identity_email_input = profile ? profile->email : std::string();
    auth_entries_draft = profile ? profile->effective_auth_entries() : std::vector<AuthEntry>{};
    // Does not check its index: callers pass 0 only for a non-empty draft, or an index found in
    // this same draft.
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
    // The entry matching the open repository's remote takes over from entry 0. This must come
    // before the status refresh, which reads the address and login shown.
    if (binding_remote_url && *binding_remote_url) {
        if (auto i = native_settings::matching_auth_editor_index(auth_entries_draft, **binding_remote_url)) show(*i);
    }
    refresh_auth_status();
}

// Stages the fields being left into the draft before showing another entry; no index, or one past
// the end, gives blank fields. A typed token blocks the switch because it belongs to the entry on
// screen and would be cleared below.
void VeltoApp::select_auth_editor(std::optional<std::size_t> index) {
    if (!auth_token_input.empty()) {
        report_error("请先保存当前输入的访问令牌，再切换仓库认证。");
        return;
    }
    // Typing the address of entry i and then choosing entry i is a switch, not a duplicate.
    bool chosen_by_address = index && index != selected_auth_entry && *index < auth_entries_draft.size() &&
                             native_settings::same_scope(auth_entries_draft[*index].url, auth_url_input);
    if (!chosen_by_address) {
        // Staging runs on a copy, so a refusal leaves the draft, the selection and the typed text
        // as they were.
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

// Asks the store only when there is an identity id, an address and a login; otherwise the notice
// just stays empty. A failed lookup is reported as an error, not shown as a missing token.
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

// Returns an entry only when the fields, the draft and the saved profile agree on address and
// login. The comparison is exact text after trimming the fields, so any real edit gives none,
// while surrounding blanks do not.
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

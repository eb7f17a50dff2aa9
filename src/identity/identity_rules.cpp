// The identity editor's small rules (identity_rules.h): scopes compared through the identity
// records' own matching, the form staged into the draft, and the tokens an identity owns.
#include "identity/identity_rules.h"

#include <algorithm>
#include <utility>

#include "util/unicode.h"

namespace velto::native_settings {

using native_identity::AuthEntry;
using native_identity::IdentityProfile;

namespace {

constexpr const char* kDuplicateEntry = "此 HTTPS 地址已有仓库认证；请在上方选择已有条目修改，不能重复添加。";

// except is the entry being edited, skipped so that it does not collide with itself. With none
// given, it differs from every index and the whole draft is checked.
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

// One direction is not enough: a site address covers a repository on its host, but the repository
// does not cover the site.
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

// The refusals all come before the first write to draft, so a failed result leaves the list as it
// was.
Result<std::optional<std::size_t>> stage_auth_entry(std::vector<AuthEntry>& draft, std::optional<std::size_t> selected,
                                                    std::string_view address_text, std::string_view login_text,
                                                    bool token_typed) {
    const std::string address(unicode::trim(address_text));
    const std::string login(unicode::trim(login_text));
    // With no address there is nothing to store under, so a typed login or token is refused rather
    // than dropped, and a selected entry is not taken as removed. Only the empty form with no
    // selection succeeds, with no index.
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
    // Guards the indexing of draft below against a selection that outlived its entry.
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

bool has_equivalent(const std::vector<AuthEntry>& list, const AuthEntry& entry) {
    return std::any_of(list.begin(), list.end(), [&](const AuthEntry& e) { return same_auth_key(e, entry); });
}

void carry_pending_token_deletes(const std::optional<IdentityProfile>& stored, IdentityProfile& edited) {
    if (!stored) return;
    // Starts from the deletions still open from earlier saves, because the list in edited is
    // overwritten at the end.
    std::vector<AuthEntry> pending = stored->pending_token_deletes;
    for (const AuthEntry& old : stored->effective_auth_entries()) {
        if (has_equivalent(edited.auth_entries, old) || has_equivalent(pending, old)) continue;
        pending.push_back(old);
    }
    // Must run before the erase below, which drops the matching pending entries and their legacy
    // flag with them. The flag can be switched on here but not off.
    for (AuthEntry& entry : edited.auth_entries) {
        auto it = std::find_if(pending.begin(), pending.end(), [&](const AuthEntry& p) { return same_auth_key(p, entry); });
        if (it != pending.end()) entry.legacy_vault_key = entry.legacy_vault_key || it->legacy_vault_key;
    }
    // An entry the user added again keeps its token.
    std::erase_if(pending, [&](const AuthEntry& p) { return has_equivalent(edited.auth_entries, p); });
    edited.pending_token_deletes = std::move(pending);
}

Result<void> delete_pending_entries(const IdentityProfile& profile, const native_identity::IdentityStore& store) {
    for (const AuthEntry& entry : profile.pending_token_deletes) {
        // Stops at the first failure. The profile is const, so its pending list stays whole and a
        // later call goes through the entries from the start again.
        if (auto deleted = store.delete_token_entry(profile.id, entry); !deleted) return fail(deleted.error().display());
    }
    return {};
}

std::vector<AuthEntry> identity_vault_entries(const IdentityProfile& profile) {
    // Pending entries go in first, so for a key in both lists the pending copy and its legacy flag
    // are the ones kept.
    std::vector<AuthEntry> entries = profile.pending_token_deletes;
    for (const AuthEntry& entry : profile.effective_auth_entries()) {
        if (!has_equivalent(entries, entry)) entries.push_back(entry);
    }
    return entries;
}

}  // namespace velto::native_settings

// Saving the identity editor: the profile and its token go in together or not at all, a token
// the keychain already holds for the same login is never asked for again, and the tokens of
// removed entries are remembered in the profile until they are really gone.
#include <algorithm>
#include <utility>

#include "app/velto_app.h"
#include "identity/identity_rules.h"
#include "util/format.h"

namespace velto {

using native_identity::AuthEntry;
using native_identity::IdentityProfile;

namespace {

// The addresses of the entries of `from` that have no equivalent in `against`.
void append_unmatched_urls(const std::vector<AuthEntry>& from, const std::vector<AuthEntry>& against,
                           std::vector<std::string>& out) {
    for (const AuthEntry& e : from) {
        if (!native_settings::has_equivalent(against, e)) out.push_back(e.url);
    }
}

}  // namespace

Result<std::optional<std::string>> VeltoApp::reusable_saved_token(const IdentityProfile& edited,
                                                                  const AuthEntry& entry) const {
    using Found = std::optional<std::string>;
    auto host = native_identity::parse_https_remote(entry.url);
    if (!host) return fail(host.error().display());
    bool other_login = false;
    // The identity's own saved state first, then the other identities.
    for (bool own : {true, false}) {
        Found found;
        for (const IdentityProfile& q : identity_store.profiles) {
            if ((q.id == edited.id) != own) continue;
            // Only an identity that commits as the same person may lend its token.
            if (q.name != edited.name || q.email != edited.email) continue;
            for (const AuthEntry& f : q.effective_auth_entries()) {
                auto f_host = native_identity::parse_https_remote(f.url);
                if (!f_host || *f_host != *host) continue;
                auto credential = identity_store.token_for_remote(q, f.url);
                if (!credential) return fail(credential.error().display());
                if (!*credential) continue;
                if ((*credential)->first != entry.username) {
                    other_login = true;
                    continue;
                }
                if (found && *found != (*credential)->second) {
                    return fail("同一提交姓名、邮箱及认证登录名下有多个不同的已保存令牌；请明确填写本次使用的访问令牌。");
                }
                found = std::move((*credential)->second);
            }
        }
        if (found) return found;
    }
    if (other_login) return fail("同一站点的已保存令牌属于其他认证登录名；请填写新账号的访问令牌。");
    return Found{};
}

namespace {

// A save that cannot start now, with its message.
bool save_refused(VeltoApp& app, bool activate) {
    if (app.pending_identity_binding) {
        app.report_error("正在验证远程访问；完成后再保存身份或令牌。");
        return true;
    }
    // Enabling while a job runs would let the job's snapshot reopen a repository of another identity.
    if (activate && app.busy) {
        app.status_text = "正在执行 Git 操作，请完成后再保存并启用身份。";
        return true;
    }
    return false;
}

// The open repository's binding is absent, unconfirmed or of another identity than the active one.
bool open_repo_bound_elsewhere(const VeltoApp& app) {
    if (!app.identity_store.active_id || app.repo_path.empty()) return false;
    const auto& bindings = app.repo_bindings.bindings;
    auto index = native_repo_bindings::RepoBindings::find_index(bindings, app.repo_path);
    return !index || !bindings[*index].confirmed || bindings[*index].identity_id != *app.identity_store.active_id;
}

// One save of the editor: the store's state before it, and what its steps leave for the end.
class EditorSave {
public:
    EditorSave(VeltoApp& app, bool activate)
        : app_(app), activate_(activate), draft_before_(app.auth_entries_draft),
          selected_before_(app.selected_auth_entry) {
        if (const IdentityProfile* active = app.identity_store.active_profile()) before_ = *active;
    }

    // The profile, its token, the activation and the clean-up of removed tokens, in this order;
    // the first message stops them.
    std::optional<std::string> store() {
        const std::optional<IdentityProfile> stored = stored_profile();
        const bool typed = !app_.auth_token_input.empty();
        auto built = build_profile(stored, typed);
        if (!built) return std::move(built.error());
        const IdentityProfile& p = *built;
        const AuthEntry* e = app_.selected_auth_entry && *app_.selected_auth_entry < p.auth_entries.size()
                                 ? &p.auth_entries[*app_.selected_auth_entry]
                                 : nullptr;
        std::optional<std::string> reuse;
        if (!typed && e) {
            auto found = reused_token(stored, p, *e);
            if (!found) return std::move(found.error());
            reuse = std::move(*found);
        }
        if (auto upserted = app_.identity_store.upsert(p); !upserted) return upserted.error().display();
        store_changed_ = true;
        if (typed || reuse) {
            if (auto m = save_token(stored, p, e, typed, reuse)) return m;
        }
        app_.editing_identity_id = p.id;
        if (activate_) {
            if (auto enabled = app_.identity_store.set_active(p.id); !enabled) {
                return format("身份和认证已保存，但未能启用：{}", enabled.error().display());
            }
        }
        if (!p.pending_token_deletes.empty()) delete_removed_tokens(p);
        return std::nullopt;
    }

    // The entry list is a draft of what the store holds; a save that leaves the store as it was
    // takes back the entry it staged, so the list and its counter never show one the store lacks.
    void take_back_unsaved_draft(const std::optional<std::string>& message) {
        if (!message || store_changed_) return;
        app_.auth_entries_draft = draft_before_;
        app_.selected_auth_entry = selected_before_;
    }

    void append_note() {
        if (note_) app_.auth_notice = app_.auth_notice.empty() ? *note_ : app_.auth_notice + " " + *note_;
    }

    // The active identity's entries that came or went, and the scope of a changed token, make the
    // checks under them stale.
    void invalidate_stale_checks() {
        const IdentityProfile* active = app_.identity_store.active_profile();
        if (!before_ || !active || active->id != before_->id) return;
        std::vector<std::string> scopes;
        append_unmatched_urls(before_->effective_auth_entries(), active->effective_auth_entries(), scopes);
        append_unmatched_urls(active->effective_auth_entries(), before_->effective_auth_entries(), scopes);
        if (changed_token_ && changed_token_->first == active->id) scopes.push_back(changed_token_->second);
        if (!scopes.empty()) app_.invalidate_recent_checks_for_auth_scopes(scopes);
    }

private:
    // The saved state of the identity being edited; none for a new one.
    std::optional<IdentityProfile> stored_profile() const {
        if (!app_.editing_identity_id) return std::nullopt;
        for (const IdentityProfile& p : app_.identity_profiles) {
            if (p.id == *app_.editing_identity_id) return p;
        }
        return std::nullopt;
    }

    // The form as a profile: the staged entry selected, an edited identity keeping its id, and the
    // tokens of removed entries carried over.
    Result<IdentityProfile> build_profile(const std::optional<IdentityProfile>& stored, bool typed) {
        auto staged = native_settings::stage_auth_entry(app_.auth_entries_draft, app_.selected_auth_entry,
                                                        app_.auth_url_input, app_.auth_username_input, typed);
        if (!staged) return fail(std::move(staged.error()));
        app_.selected_auth_entry = *staged;

        auto created =
            IdentityProfile::create(app_.identity_label_input, app_.identity_name_input, app_.identity_email_input);
        if (!created) return fail(created.error().display());
        IdentityProfile p = std::move(*created);
        if (app_.editing_identity_id) p.id = *app_.editing_identity_id;
        p.auth_entries = app_.auth_entries_draft;
        native_settings::carry_pending_token_deletes(stored, p);
        return p;
    }

    // Nothing typed: the token the keychain already holds for entry `e`, if one may be used.
    Result<std::optional<std::string>> reused_token(const std::optional<IdentityProfile>& stored,
                                                    const IdentityProfile& p, const AuthEntry& e) const {
        const AuthEntry* s = nullptr;
        std::vector<AuthEntry> stored_entries;
        if (stored) {
            stored_entries = stored->effective_auth_entries();
            for (const AuthEntry& candidate : stored_entries) {
                if (native_settings::same_scope(candidate.url, e.url)) {
                    s = &candidate;
                    break;
                }
            }
        }
        if (!s) return app_.reusable_saved_token(p, e);
        if (s->username == e.username) {
            auto has = app_.identity_store.has_token(stored->id, s->url, s->username);
            if (!has) return fail(has.error().display());
            if (*has) return std::optional<std::string>{};
            return app_.reusable_saved_token(p, e);
        }
        if (stored->name == p.name && stored->email == p.email) {
            // Only the login name was corrected: the entry's token moves to the new login.
            auto credential = app_.identity_store.token_for_remote(*stored, s->url);
            if (!credential) return fail(credential.error().display());
            if (*credential) return std::optional<std::string>(std::move((*credential)->second));
            return std::optional<std::string>{};
        }
        return app_.reusable_saved_token(p, e);
    }

    // The token of entry `e` into the keychain; a refusal takes the profile back out of the store.
    std::optional<std::string> save_token(const std::optional<IdentityProfile>& stored, const IdentityProfile& p,
                                          const AuthEntry* e, bool typed, const std::optional<std::string>& reuse) {
        if (!e) return std::string("请先填写仓库认证地址和用户名。");
        const std::string& token = reuse ? *reuse : app_.auth_token_input;
        if (auto put = app_.identity_store.save_token(p.id, e->url, e->username, token); !put) {
            native_identity::IdResult<void> undone;
            if (stored) {
                undone = app_.identity_store.upsert(*stored);
            } else if (auto removed = app_.identity_store.remove(p.id); !removed) {
                undone = std::unexpected(removed.error());
            }
            if (undone) {
                store_changed_ = false;
                return format("令牌未保存，身份变更已撤销：{}", put.error().display());
            }
            return format("令牌未保存，身份变更也无法撤销：{}；{}", put.error().display(), undone.error().display());
        }
        changed_token_ = {p.id, e->url};
        if (native_settings::site_auth_scope(e->url)) {
            std::size_t n = std::count_if(p.auth_entries.begin(), p.auth_entries.end(), [&](const AuthEntry& f) {
                return native_settings::covers(e->url, f.url) && !native_settings::same_scope(f.url, e->url);
            });
            if (n != 0) note_ = format("另有 {} 条单仓库认证优先，不随站点令牌更新；请逐条更新或移除以使用站点认证。", n);
        }
        app_.auth_entries_draft = p.auth_entries;
        app_.auth_token_input.clear();
        app_.auth_notice = typed ? "令牌已保存到系统钥匙串"
                                 : "已为当前认证沿用系统保存的令牌；请重新验证。更换令牌所属账号时请填写新令牌。";
        return std::nullopt;
    }

    // The tokens of removed entries; what is left is a notice, not an error.
    void delete_removed_tokens(const IdentityProfile& p) {
        if (auto cleaned = native_settings::delete_pending_entries(p, app_.identity_store); !cleaned) {
            app_.auth_notice = format("身份变更已保存，但旧认证令牌尚未全部清理；再次保存身份可重试：{}", cleaned.error());
            return;
        }
        IdentityProfile done = p;
        done.pending_token_deletes.clear();
        if (auto recorded = app_.identity_store.upsert(done); recorded) {
            app_.auth_notice = "身份变更已保存，旧认证令牌已删除。";
        } else {
            app_.auth_notice =
                format("旧认证令牌已删除，但待清理记录尚未更新；再次保存身份可重试：{}", recorded.error().display());
        }
    }

    VeltoApp& app_;
    const bool activate_;
    const std::vector<AuthEntry> draft_before_;
    const std::optional<std::size_t> selected_before_;
    std::optional<IdentityProfile> before_;
    bool store_changed_ = false;
    std::optional<std::pair<std::string, std::string>> changed_token_;  // (identity id, entry address)
    std::optional<std::string> note_;
};

// The save went through: the monitor reads the repository again with the identity now in use.
void announce_saved(VeltoApp& app, bool activate) {
    if (activate) {
        app.show_all_recent = open_repo_bound_elsewhere(app);
        app.monitor.reset_context(app.now());
        app.status_text = "身份已保存并启用；重启后保持启用状态";
        return;
    }
    if (app.identity_store.active_id && app.editing_identity_id == app.identity_store.active_id) {
        app.monitor.reset_context(app.now());
    }
    app.status_text = "身份已保存；点击“启用”后用于提交和认证";
}

}  // namespace

bool VeltoApp::save_identity_editor(bool activate) {
    if (save_refused(*this, activate)) return false;
    EditorSave save(*this, activate);
    std::optional<std::string> message = save.store();
    save.take_back_unsaved_draft(message);
    sync_identity_profiles();
    save.append_note();
    save.invalidate_stale_checks();
    if (message) {
        report_error(std::move(*message));
        return false;
    }
    announce_saved(*this, activate);
    return true;
}

}  // namespace velto

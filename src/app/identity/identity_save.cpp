// Saving the identity editor: the profile and its token go in together or not at all, a token
// the keychain already holds for the same login is never asked for again, and the tokens of
// removed entries are remembered in the profile until they are really gone.
#include <algorithm>
#include <utility>

#include "app/velto_app.h"
#include "app/identity/native_settings.h"
#include "util/format.h"

namespace velto {

using native_identity::AuthEntry;
using native_identity::IdentityProfile;

namespace native_settings {

bool has_equivalent(const std::vector<AuthEntry>& list, const AuthEntry& entry) {
    return std::any_of(list.begin(), list.end(), [&](const AuthEntry& e) { return same_auth_key(e, entry); });
}

void carry_pending_token_deletes(const std::optional<IdentityProfile>& stored, IdentityProfile& edited) {
    if (!stored) return;
    std::vector<AuthEntry> pending = stored->pending_token_deletes;
    for (const AuthEntry& old : stored->effective_auth_entries()) {
        if (has_equivalent(edited.auth_entries, old) || has_equivalent(pending, old)) continue;
        pending.push_back(old);
    }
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
        if (auto deleted = store.delete_token_entry(profile.id, entry); !deleted) return fail(deleted.error().display());
    }
    return {};
}

std::vector<AuthEntry> identity_vault_entries(const IdentityProfile& profile) {
    std::vector<AuthEntry> entries = profile.pending_token_deletes;
    for (const AuthEntry& entry : profile.effective_auth_entries()) {
        if (!has_equivalent(entries, entry)) entries.push_back(entry);
    }
    return entries;
}

}  // namespace native_settings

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

bool VeltoApp::save_identity_editor(bool activate) {
    if (pending_identity_binding) {
        report_error("正在验证远程访问；完成后再保存身份或令牌。");
        return false;
    }
    // Enabling while a job runs would let the job's snapshot reopen a repository of another identity.
    if (activate && busy) {
        status_text = "正在执行 Git 操作，请完成后再保存并启用身份。";
        return false;
    }
    std::optional<IdentityProfile> before;
    if (const IdentityProfile* active = identity_store.active_profile()) before = *active;

    std::optional<std::pair<std::string, std::string>> changed_token;  // (identity id, entry address)
    std::optional<std::string> note;
    // The entry list is a draft of what the store holds; a save that leaves the store as it was
    // takes back the entry it staged, so the list and its counter never show one the store lacks.
    const std::vector<AuthEntry> draft_before = auth_entries_draft;
    const std::optional<std::size_t> selected_before = selected_auth_entry;
    bool store_changed = false;

    auto save = [&]() -> std::optional<std::string> {
        std::optional<IdentityProfile> stored;
        if (editing_identity_id) {
            for (const IdentityProfile& p : identity_profiles) {
                if (p.id == *editing_identity_id) {
                    stored = p;
                    break;
                }
            }
        }
        const bool typed = !auth_token_input.empty();

        auto staged = native_settings::stage_auth_entry(auth_entries_draft, selected_auth_entry, auth_url_input,
                                                        auth_username_input, typed);
        if (!staged) return std::move(staged.error());
        selected_auth_entry = *staged;

        auto created = IdentityProfile::create(identity_label_input, identity_name_input, identity_email_input);
        if (!created) return created.error().display();
        IdentityProfile p = std::move(*created);
        if (editing_identity_id) p.id = *editing_identity_id;
        p.auth_entries = auth_entries_draft;

        native_settings::carry_pending_token_deletes(stored, p);

        std::optional<std::string> reuse;
        const AuthEntry* e = selected_auth_entry && *selected_auth_entry < p.auth_entries.size()
                                 ? &p.auth_entries[*selected_auth_entry]
                                 : nullptr;
        if (!typed && e) {
            auto look_for_reuse = [&]() -> std::optional<std::string> {
                auto found = reusable_saved_token(p, *e);
                if (!found) return std::move(found.error());
                reuse = std::move(*found);
                return std::nullopt;
            };
            const AuthEntry* s = nullptr;
            std::vector<AuthEntry> stored_entries;
            if (stored) {
                stored_entries = stored->effective_auth_entries();
                for (const AuthEntry& candidate : stored_entries) {
                    if (native_settings::same_scope(candidate.url, e->url)) {
                        s = &candidate;
                        break;
                    }
                }
            }
            if (!s) {
                if (auto m = look_for_reuse()) return m;
            } else if (s->username == e->username) {
                auto has = identity_store.has_token(stored->id, s->url, s->username);
                if (!has) return has.error().display();
                if (!*has) {
                    if (auto m = look_for_reuse()) return m;
                }
            } else if (stored->name == p.name && stored->email == p.email) {
                // Only the login name was corrected: the entry's token moves to the new login.
                auto credential = identity_store.token_for_remote(*stored, s->url);
                if (!credential) return credential.error().display();
                if (*credential) reuse = std::move((*credential)->second);
            } else {
                if (auto m = look_for_reuse()) return m;
            }
        }

        if (auto upserted = identity_store.upsert(p); !upserted) return upserted.error().display();
        store_changed = true;

        if (typed || reuse) {
            if (!e) return std::string("请先填写仓库认证地址和用户名。");
            const std::string& token = reuse ? *reuse : auth_token_input;
            if (auto put = identity_store.save_token(p.id, e->url, e->username, token); !put) {
                native_identity::IdResult<void> undone;
                if (stored) {
                    undone = identity_store.upsert(*stored);
                } else if (auto removed = identity_store.remove(p.id); !removed) {
                    undone = std::unexpected(removed.error());
                }
                if (undone) {
                    store_changed = false;
                    return format("令牌未保存，身份变更已撤销：{}", put.error().display());
                }
                return format("令牌未保存，身份变更也无法撤销：{}；{}", put.error().display(), undone.error().display());
            }
            changed_token = {p.id, e->url};
            if (native_settings::site_auth_scope(e->url)) {
                std::size_t n = std::count_if(p.auth_entries.begin(), p.auth_entries.end(), [&](const AuthEntry& f) {
                    return native_settings::covers(e->url, f.url) && !native_settings::same_scope(f.url, e->url);
                });
                if (n != 0) note = format("另有 {} 条单仓库认证优先，不随站点令牌更新；请逐条更新或移除以使用站点认证。", n);
            }
            auth_entries_draft = p.auth_entries;
            auth_token_input.clear();
            auth_notice = typed ? "令牌已保存到系统钥匙串"
                                : "已为当前认证沿用系统保存的令牌；请重新验证。更换令牌所属账号时请填写新令牌。";
        }

        editing_identity_id = p.id;

        if (activate) {
            if (auto enabled = identity_store.set_active(p.id); !enabled) {
                return format("身份和认证已保存，但未能启用：{}", enabled.error().display());
            }
        }

        if (!p.pending_token_deletes.empty()) {
            if (auto cleaned = native_settings::delete_pending_entries(p, identity_store); !cleaned) {
                auth_notice = format("身份变更已保存，但旧认证令牌尚未全部清理；再次保存身份可重试：{}", cleaned.error());
            } else {
                IdentityProfile done = p;
                done.pending_token_deletes.clear();
                if (auto recorded = identity_store.upsert(done); recorded) {
                    auth_notice = "身份变更已保存，旧认证令牌已删除。";
                } else {
                    auth_notice = format("旧认证令牌已删除，但待清理记录尚未更新；再次保存身份可重试：{}",
                                         recorded.error().display());
                }
            }
        }
        return std::nullopt;
    };
    std::optional<std::string> message = save();
    if (message && !store_changed) {
        auth_entries_draft = draft_before;
        selected_auth_entry = selected_before;
    }

    sync_identity_profiles();
    if (note) auth_notice = auth_notice.empty() ? *note : auth_notice + " " + *note;

    const IdentityProfile* active = identity_store.active_profile();
    if (before && active && active->id == before->id) {
        std::vector<std::string> scopes;
        append_unmatched_urls(before->effective_auth_entries(), active->effective_auth_entries(), scopes);
        append_unmatched_urls(active->effective_auth_entries(), before->effective_auth_entries(), scopes);
        if (changed_token && changed_token->first == active->id) scopes.push_back(changed_token->second);
        if (!scopes.empty()) invalidate_recent_checks_for_auth_scopes(scopes);
    }

    if (message) {
        report_error(std::move(*message));
        return false;
    }
    if (activate) {
        bool foreign = false;
        if (identity_store.active_id && !repo_path.empty()) {
            auto index = native_repo_bindings::RepoBindings::find_index(repo_bindings.bindings, repo_path);
            foreign = !index || !repo_bindings.bindings[*index].confirmed ||
                      repo_bindings.bindings[*index].identity_id != *identity_store.active_id;
        }
        show_all_recent = foreign;
        monitor.reset_context(now());
        status_text = "身份已保存并启用；重启后保持启用状态";
        return true;
    }
    if (identity_store.active_id && editing_identity_id == identity_store.active_id) monitor.reset_context(now());
    status_text = "身份已保存；点击“启用”后用于提交和认证";
    return true;
}

}  // namespace velto

// Identities in the application: making one active, following a change of the active identity
// through the open repository and the recent list, proving and binding the open repository, and
// deleting an identity with its tokens and bindings.
//
// A repository bound to another identity is never left open under the active one, and a binding
// is written only when nothing it was proven for changed while the probe ran.
#include <algorithm>
#include <utility>

#include "app/velto_app.h"
#include "git/remote.h"
#include "git/identity_probe.h"
#include "identity/identity_rules.h"
#include "util/format.h"

namespace velto {

using native_identity::AuthEntry;
using native_identity::IdentityProfile;
using native_repo_bindings::RepoBindings;

namespace {

constexpr const char* kOpenRepositoryFirst = "请先打开本地仓库。";

// The entries a probe was started with, as `binding_target_unchanged` compares them.
bool same_auth_entries(const std::vector<AuthEntry>& a, const std::vector<AuthEntry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].legacy_vault_key != b[i].legacy_vault_key || a[i].url != b[i].url || a[i].username != b[i].username) {
            return false;
        }
    }
    return true;
}

constexpr const char* kReadingRemote = "正在读取当前仓库远程…";
constexpr const char* kRemoteReadLost = "读取当前仓库远程的后台线程意外结束，没有返回结果。请重试。";

// The running probe's thread keeps going; its result finds nobody waiting and is dropped.
void close_repository(VeltoApp& app) {
    app.clear_repo_context();
    app.repo_path.clear();
    app.repo_name.clear();
    app.pending_identity_binding.reset();
}

bool repository_open(const VeltoApp& app) { return !app.repo_path.empty() && app.snapshot; }

// The open repository has a binding of an identity other than `identity_id`.
bool bound_elsewhere(const VeltoApp& app, const std::string& identity_id) {
    auto index = RepoBindings::find_index(app.repo_bindings.bindings, app.repo_path);
    return index && app.repo_bindings.bindings[*index].identity_id != identity_id;
}

}  // namespace

void VeltoApp::use_identity(std::size_t index) {
    if (index >= identity_profiles.size()) return;
    const IdentityProfile chosen = identity_profiles[index];
    if (busy || pending_identity_binding) {
        status_text = "正在执行 Git 操作或验证身份，请完成后再切换身份。";
        return;
    }
    const bool same = identity_store.active_id && *identity_store.active_id == chosen.id;
    if (auto enabled = identity_store.set_active(chosen.id); !enabled) {
        report_error(enabled.error().display());
        return;
    }
    chosen_identity = index;
    if (same) {
        show_all_recent = false;
    } else if (repository_open(*this)) {
        if (bound_elsewhere(*this, chosen.id)) {
            show_all_recent = false;
            close_repository(*this);
        } else {
            // An unbound or unconfirmed repository stays open; the list shows every record then.
            show_all_recent = !repo_bindings.is_confirmed_for(repo_path, chosen.id);
        }
    } else {
        show_all_recent = false;
        close_repository(*this);
    }
    invalidate_recent_checks();
    monitor.reset_context(now());
    status_text = format("已启用提交身份：{}", chosen.label);
}

void VeltoApp::use_identity_id(const std::string& id) {
    // Known by its id: the list may have changed since the row was drawn.
    for (std::size_t i = 0; i < identity_profiles.size(); ++i) {
        if (identity_profiles[i].id == id) {
            use_identity(i);
            return;
        }
    }
}

void VeltoApp::sync_identity_profiles() {
    std::optional<std::string> previous;
    if (chosen_identity && *chosen_identity < identity_profiles.size()) previous = identity_profiles[*chosen_identity].id;
    identity_profiles = identity_store.profiles;
    chosen_identity.reset();
    const std::optional<std::string>& active = identity_store.active_id;
    if (active) {
        for (std::size_t i = 0; i < identity_profiles.size(); ++i) {
            if (identity_profiles[i].id == *active) {
                chosen_identity = i;
                break;
            }
        }
    }
    if (!chosen_identity) show_all_recent = true;

    if (previous == active) return;
    if (!active) {
        close_repository(*this);
    } else if (!repository_open(*this) || bound_elsewhere(*this, *active)) {
        close_repository(*this);
    }
    monitor.reset_context(now());
    invalidate_recent_checks();
}

void VeltoApp::bind_current_repo_to_active_identity() {
    const IdentityProfile* active = identity_store.active_profile();
    if (!active || !repository_open(*this) || pending_identity_binding) return;
    std::string repo = repo_path;
    IdentityProfile profile = *active;
    refresh_recent_checks();
    native_identity::IdentityStore store = identity_store;
    auto [sender, receiver] = make_channel<Result<std::string>>();
    pending_identity_binding = PendingIdentityBinding{repo, profile.id, profile.effective_auth_entries(),
                                                      std::move(receiver)};
    status_text = "正在验证当前身份能否连接此仓库的远程…";
    // A thread that cannot start, or that throws, drops the sender without a result; the frame
    // then reports the probe as interrupted.
    spawn(
        Work::Reads,
        [sender = std::move(sender), repo = std::move(repo), profile = std::move(profile), store = std::move(store)] {
            auto probed = native_identity_probe::probe_identity_remote_url(repo, profile, store);
            // The remote is read again once the probe is over, here and not on the window's thread;
            // the identity's entries are compared when the answer is taken.
            if (probed) {
                native_identity_probe::after_binding_probe();
                if (auto unchanged = binding_target_unchanged(repo, *probed, profile.effective_auth_entries(), profile);
                    !unchanged) {
                    probed = fail(std::move(unchanged.error()));
                }
            }
            sender.send(std::move(probed));
        },
        [](std::string) {});
}

void VeltoApp::poll_identity_binding() {
    if (!pending_identity_binding) return;
    auto message = pending_identity_binding->receiver.try_recv();
    if (message.status == RecvStatus::Empty) return;
    Result<std::string> result = message.status == RecvStatus::Value ? std::move(*message.value)
                                                                     : fail("远程身份验证已中断，请重试。");
    PendingIdentityBinding pending = std::move(*pending_identity_binding);
    pending_identity_binding.reset();
    if (!identity_store.active_id || *identity_store.active_id != pending.identity_id ||
        repo_path != pending.repo_path) {
        return;
    }
    const Instant at = now();
    const bool remote_moved = !result && result.error().starts_with(kChangedDuringProbePrefix);
    if (result || remote_moved) {
        const IdentityProfile* active = identity_store.active_profile();
        if (!active) return;
        if (!same_auth_entries(active->effective_auth_entries(), pending.auth_entries)) {
            report_error(std::string(kAuthEntriesChangedDuringProbe));
            return;
        }
        if (remote_moved) {
            report_error(std::move(result.error()));
            return;
        }
        if (auto bound = repo_bindings.bind(pending.repo_path, pending.identity_id); !bound) {
            report_error(bound.error().display());
            return;
        }
        explicitly_verified.insert(pending.repo_path);
        recent_checks[pending.repo_path] = RecentCheck::accessible();
        recent_check_times[pending.repo_path] = at;
        status_text = "当前身份令牌可读取远程，已关联此仓库";
        return;
    }
    explicitly_verified.insert(pending.repo_path);
    recent_checks[pending.repo_path] = RecentCheck::failed(result.error());
    recent_check_times[pending.repo_path] = at;
    // A failed probe never touches an existing binding.
    const char* kept = repo_bindings.is_confirmed_for(pending.repo_path, pending.identity_id)
                           ? "当前仓库的身份关联已保留，但本次远程验证失败"
                           : "此仓库未关联到当前身份";
    report_error(format("{}：{}\n\n请检查网络连接，以及当前身份的 HTTPS 地址、认证用户名和令牌。", kept, result.error()));
}

void VeltoApp::open_binding_configuration() {
    std::optional<IdentityProfile> active;
    if (const IdentityProfile* p = identity_store.active_profile()) active = *p;
    page = Page::Settings;
    edit_identity(active);
    if (!repository_open(*this)) {
        binding_remote_url = Result<std::string>(fail(kOpenRepositoryFirst));
        finish_binding_configuration();
        return;
    }
    read_binding_remote(RemoteRead::Then::OpenConfiguration);
}

void VeltoApp::read_binding_remote(RemoteRead::Then then, std::string repository) {
    auto [sender, receiver] = make_channel<Result<std::string>>();
    binding_remote_read.emplace(RemoteRead{then, std::move(repository), repo_path, std::move(receiver)});
    if (then != RemoteRead::Then::Show) status_text = kReadingRemote;
    spawn(Work::Reads, [path = repo_path, sender] { sender.send(native_identity_probe::identity_remote_url(path)); },
          [sender](std::string message) { sender.send(fail(std::move(message))); });
}

void VeltoApp::poll_binding_remote_read() {
    if (!binding_remote_read) return;
    auto message = binding_remote_read->receiver.try_recv();
    if (message.status == RecvStatus::Empty) return;
    RemoteRead read = std::move(*binding_remote_read);
    binding_remote_read.reset();
    if (status_text == kReadingRemote) status_text = "就绪";
    // Another repository since: its own read follows when it is needed.
    if (read.repo_path != repo_path || !repository_open(*this)) return;
    Result<std::string> remote = message.status == RecvStatus::Value ? std::move(*message.value) : fail(kRemoteReadLost);
    binding_remote_url = remote;
    switch (read.then) {
        case RemoteRead::Then::Show: break;
        case RemoteRead::Then::OpenConfiguration: finish_binding_configuration(); break;
        case RemoteRead::Then::VerifyAndBind: finish_verify_and_bind(remote); break;
        case RemoteRead::Then::SaveAndVerify: finish_save_and_verify(read.repository, std::move(remote)); break;
    }
}

void VeltoApp::forget_binding_remote() {
    binding_remote_url.reset();
    binding_remote_read.reset();
}

void VeltoApp::finish_binding_configuration() {
    if (!*binding_remote_url) {
        status_text = binding_remote_url->error();
        return;
    }
    const std::string remote = **binding_remote_url;
    if (auto i = native_settings::matching_auth_editor_index(auth_entries_draft, remote)) {
        select_auth_editor(*i);
        status_text = "已打开当前身份保存的仓库认证。";
        return;
    }
    select_auth_editor(std::nullopt);
    if (native_settings::covers(native_settings::GITEE_SITE_URL, remote)) {
        // A Gitee token belongs to one login name; fill it in only when the identity uses just one.
        std::vector<std::string> logins;
        for (const AuthEntry& entry : auth_entries_draft) {
            if (!native_settings::covers(native_settings::GITEE_SITE_URL, entry.url)) continue;
            if (std::find(logins.begin(), logins.end(), entry.username) == logins.end()) logins.push_back(entry.username);
        }
        if (logins.size() == 1) auth_username_input = logins.front();
    }
    auth_url_input = remote;
    auth_notice = "已填入当前仓库地址；确认令牌所属账号的登录名和访问令牌后保存并验证关联。";
    status_text = "请为当前仓库添加 HTTPS 认证。";
}

void VeltoApp::delete_identity(const IdentityProfile& profile) {
    // A job's snapshot must not reopen a repository whose identity is being taken away.
    if (busy) {
        status_text = "正在执行 Git 操作，请完成后再删除身份。";
        return;
    }
    std::optional<std::string> message;
    // The whole identity goes, so none of its entries still needs a legacy item shared by several
    // repositories: the deletions look at the identity as if it had no entries left.
    native_identity::IdentityStore leaving = identity_store;
    for (IdentityProfile& p : leaving.profiles) {
        if (p.id != profile.id) continue;
        p.auth_entries.clear();
        p.auth_url.clear();
        p.auth_username.clear();
        p.pending_token_deletes.clear();
    }
    for (const AuthEntry& entry : native_settings::identity_vault_entries(profile)) {
        if (auto deleted = leaving.delete_token_entry(profile.id, entry); !deleted) {
            message = deleted.error().display();
            break;
        }
    }
    if (!message) {
        if (auto removed = identity_store.remove(profile.id); !removed) message = removed.error().display();
    }
    if (!message) {
        if (auto unbound = repo_bindings.unbind_identity(profile.id); !unbound) {
            message = format("身份已删除，但清理仓库绑定失败：{}", unbound.error().display());
        }
    }
    if (message) {
        report_error(std::move(*message));
    } else {
        status_text = "身份、绑定令牌及仓库归属已删除";
    }
    sync_identity_profiles();
    if (editing_identity_id == profile.id) edit_identity(std::nullopt);
}

}  // namespace velto

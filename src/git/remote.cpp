#include "git/remote.h"

#include <string.h>

#include <algorithm>
#include <iterator>
#include <system_error>

#include "git/identity_probe.h"
#include "git/monitor/fetch.h"
#include "git/operation_state.h"
#include "git/pull_diagnostics.h"
#include "git/pull_stop.h"
#include "util/base64.h"
#include "util/format.h"
#include "util/lines.h"
#include "util/unicode.h"

namespace velto {

namespace fs = std::filesystem;
using native_identity::AuthEntry;
using native_identity::IdentityProfile;

namespace {

bool same_entry(const AuthEntry& a, const AuthEntry& b) {
    return a.legacy_vault_key == b.legacy_vault_key && a.url == b.url && a.username == b.username;
}

bool contains_entry(const std::vector<AuthEntry>& list, const AuthEntry& entry) {
    for (const auto& e : list) {
        if (same_entry(e, entry)) return true;
    }
    return false;
}

}  // namespace

void wipe_secret(std::string& secret) {
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

EnvPairs token_header_env(std::string_view url, std::string_view header, bool no_empty_auth) {
    const std::string scoped = "http." + std::string(url);
    // A generic empty value clears only what less specific keys set: git prefers a URL-scoped key
    // of the user's configuration over a later generic one, so the resets are repeated under the
    // remote's own address, which no other key can outrank.
    std::vector<EnvPair> entries = {{"credential.helper", ""}, {"http.extraHeader", ""}, {"http.followRedirects", "false"}};
    if (no_empty_auth) entries.push_back({"http.emptyAuth", "false"});
    entries.insert(entries.end(), {{scoped + ".extraHeader", ""},
                                   {scoped + ".followRedirects", "false"},
                                   {scoped + ".extraHeader", std::string(header)}});
    // git reads trace2 targets from the system and global configuration before anything else, and a
    // trace there with "trace2.configParams" would copy the header into a file on every run. Only
    // the environment outranks those files, and an empty value there counts as unset: "0" is what
    // switches each of the three targets off.
    EnvPairs env = {{"GIT_TRACE2", "0"}, {"GIT_TRACE2_EVENT", "0"}, {"GIT_TRACE2_PERF", "0"}};
    env.push_back({"GIT_CONFIG_COUNT", std::to_string(entries.size())});
    for (std::size_t i = 0; i < entries.size(); ++i) {
        env.push_back({"GIT_CONFIG_KEY_" + std::to_string(i), std::move(entries[i].first)});
        env.push_back({"GIT_CONFIG_VALUE_" + std::to_string(i), std::move(entries[i].second)});
    }
    return env;
}

std::string basic_authorization(std::string_view login, std::string_view token) {
    std::string pair;
    pair.reserve(login.size() + 1 + token.size());
    pair.append(login).append(":").append(token);
    std::string header = "Authorization: Basic " + base64_encode(pair);
    wipe_secret(pair);
    return header;
}

bool is_safe_ref_name(std::string_view name) {
    return !name.starts_with('-') && name.find_first_of("\r\n") == std::string_view::npos;
}

Result<std::string> authenticated_git(const fs::path& root, const Args& args, const IdentityProfile* identity,
                                      std::string_view remote_url, const EnvPairs& extra) {
    if (!identity || identity->effective_auth_entries().empty()) return git_owned_env(root, args, extra);
    const std::string lowered = unicode::ascii_lower(remote_url);
    if (lowered.size() < 8 || !lowered.starts_with("https://")) return git_owned_env(root, args, extra);

    // Read afresh on every run: a token saved a moment ago on the configuration page counts at once.
    auto store = native_identity::IdentityStore::load_default();
    if (!store) return fail(store.error().display());
    auto credential = store->token_for_remote(*identity, remote_url);
    if (!credential) return fail(credential.error().display());
    if (!*credential) return fail(std::string(kNoToken));
    auto& [login, token] = **credential;
    std::string header = basic_authorization(login, token);
    wipe_secret(token);

    EnvPairs env = extra;
    // The header's value stays the last pair, where it is wiped.
    std::ranges::move(token_header_env(unicode::trim(remote_url), header, false), std::back_inserter(env));
    wipe_secret(header);
    auto result = git_owned_env(root, args, env);
    wipe_secret(env.back().second);
    return result;
}

Result<std::string> explained_authenticated_git(const fs::path& root, const Args& args, const IdentityProfile* identity,
                                                std::string_view remote_url) {
    auto result = authenticated_git(root, args, identity, remote_url);
    if (!result) return fail(native_monitor::explain_failed_run(result.error(), identity));
    return result;
}

EnvPairs committer_env(const IdentityProfile* identity) {
    if (!identity) return {};
    return {{"GIT_COMMITTER_NAME", identity->name}, {"GIT_COMMITTER_EMAIL", identity->email}};
}

Args pull_args(std::string_view remote, std::string_view branch) {
    return {"pull", "--rebase", std::string(remote), std::string(branch)};
}

Args fast_forward_pull_args(std::string_view remote, std::string_view branch) {
    return {"pull", "--no-rebase", "--ff-only", std::string(remote), std::string(branch)};
}

Result<SnapshotPtr> run_remote(std::string path, std::string remote, std::string branch,
                               std::optional<IdentityProfile> identity) {
    auto root = checked_root(path);
    if (!root) return fail(root.error());
    // A rebase or a patch series of `git am` under way: git would refuse the rebasing pull, and a
    // fast-forward would move the branch beneath it. When git cannot be asked, the pull itself
    // meets git's own refusal.
    if (auto state = operation_state(*root); state && (state->rebase || state->am)) {
        return fail(pull_failure_at(*root, state->am ? "仓库已有未完成的 git am。" : "仓库已有未完成的变基。"));
    }

    if (!is_safe_ref_name(remote)) return fail(pull_failure_at(*root, "当前分支的远程名称无效；请检查仓库远程配置。"));
    if (!is_safe_ref_name(branch)) return fail(pull_failure_at(*root, "当前分支的上游分支名称无效；请检查仓库上游配置。"));
    auto read_url = git_text(*root, {"remote", "get-url", remote});
    if (!read_url) return fail(pull_failure_at(*root, read_url.error()));
    const std::string url(unicode::trim(*read_url));

    const IdentityProfile* who = identity ? &*identity : nullptr;
    auto stash_before = read_stash_top(*root);
    if (!stash_before) return fail(pull_failure_at(*root, stash_before.error(), who));
    auto fast_forward = authenticated_git(*root, fast_forward_pull_args(remote, branch), who, url);
    if (!fast_forward) {
        if (unicode::ascii_lower(fast_forward.error()).find("not possible to fast-forward") == std::string::npos) {
            return fail(pull_failure_at(*root, fast_forward.error(), who));
        }
        auto before = read_pull_start(*root);
        if (!before) return fail(pull_failure_at(*root, before.error(), who));
        auto pulled = authenticated_git(*root, pull_args(remote, branch), who, url, committer_env(who));
        if (!pulled) return fail(failed_rebase_pull(*root, pulled.error(), *before, who));
    }
    // Its failures are finished messages: the pull's own diagnosis, or the refresh's.
    return finished_pull(*root, *stash_before);
}

Result<SnapshotPtr> clone_repo(std::string url, std::string target, std::optional<IdentityProfile> identity) {
    const std::string trimmed_url(unicode::trim(url));
    if (!(trimmed_url.starts_with("https://") || trimmed_url.starts_with("http://") ||
          trimmed_url.starts_with("ssh://") || trimmed_url.starts_with("git@"))) {
        return fail("远程地址必须以 HTTPS、HTTP、SSH 或 git@ 开头。");
    }
    if (unicode::trim(target).empty()) return fail("请输入克隆目标目录。");
    // An existing empty folder is cloned into under its own name, a trailing blank and all.
    fs::path dest(path_as_named(target));
    std::error_code ec;
    if (dest.is_relative()) {
        fs::path cwd = fs::current_path(ec);
        if (ec) return fail("无法读取当前目录：" + ec.message());
        dest = cwd / dest;
    }
    // "a/b/" names the folder "b": without the trailing separators the last component is the name.
    std::string text = dest.string();
    while (text.size() > 1 && text.ends_with('/')) text.pop_back();
    dest = fs::path(text);

    if (fs::exists(dest, ec)) {
        fs::directory_iterator entries(dest, ec);
        if (ec || entries != fs::directory_iterator()) return fail("克隆目标不是空目录：" + dest.string());
    }
    const bool has_parent = dest.has_relative_path();
    const fs::path parent = dest.parent_path();
    if (has_parent) {
        fs::create_directories(parent, ec);
        if (ec) return fail("无法创建目标目录：" + ec.message());
    }
    if (!has_parent) return fail("克隆目标没有父目录。");
    const std::string name = dest.filename().string();
    if (name.empty() || name == "." || name == ".." || !unicode::is_valid_utf8(name)) {
        return fail("克隆目标目录无效。");
    }

    const IdentityProfile* who = identity ? &*identity : nullptr;
    auto cloned = explained_authenticated_git(parent, {"clone", "--", trimmed_url, name}, who, trimmed_url);
    if (!cloned) return fail(cloned.error());
    auto root = checked_root(dest.string());
    if (!root) return fail(std::string(kRefreshFailedPrefix) + root.error() + "\n请打开克隆目录核对结果。");
    return refresh_after_mutation(*root);
}

bool rebase_in_progress(const fs::path& root) {
    // A patch series of `git am` keeps its state in git's rebase folder too, and blocks a rebasing
    // pull as a rebase does. When git cannot be asked, the pull itself meets git's own refusal.
    auto state = operation_state(root);
    return state && (state->rebase || state->am);
}

std::string pull_failure(std::string_view error, bool rebase_in_progress, const IdentityProfile* identity) {
    const auto d = native_pull_diagnostics::diagnose(error, rebase_in_progress, identity);
    return std::string(kPullFailedPrefix) + d.title + "\n\n" + d.message;
}

Result<void> binding_target_unchanged(const std::string& repo_path, std::string_view expected_url,
                                      const std::vector<AuthEntry>& expected_entries, const IdentityProfile& identity) {
    const auto now = identity.effective_auth_entries();
    bool same = now.size() == expected_entries.size();
    for (std::size_t i = 0; same && i < now.size(); ++i) same = same_entry(now[i], expected_entries[i]);
    static_assert(kAuthEntriesChangedDuringProbe.starts_with(kChangedDuringProbePrefix));
    if (!same) return fail(std::string(kAuthEntriesChangedDuringProbe));
    auto url = native_identity_probe::identity_remote_url(repo_path);
    if (!url) {
        return fail(velto::format("{}无法再读取当前仓库的 HTTPS 远程：{} 请重新验证关联。", kChangedDuringProbePrefix,
                                  url.error()));
    }
    if (*url != expected_url) return fail(std::string(kChangedDuringProbePrefix) + "当前仓库的远程地址已变更，请重新验证关联。");
    return {};
}

std::vector<std::string> changed_auth_scope_urls(const std::vector<AuthEntry>& first,
                                                 const std::vector<AuthEntry>& second) {
    std::vector<std::string> urls;
    for (const auto& e : first) {
        if (!contains_entry(second, e)) urls.push_back(e.url);
    }
    for (const auto& e : second) {
        if (!contains_entry(first, e)) urls.push_back(e.url);
    }
    return urls;
}

bool recent_repo_has_git_metadata(const std::string& path) {
    std::error_code ec;
    const fs::path folder(path);
    if (!fs::is_directory(folder, ec) || ec) return false;
    bool found = fs::exists(folder / ".git", ec);
    return found && !ec;
}

std::vector<std::string_view> non_blank_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for_each_line(text, [&](std::string_view line) {
        if (!unicode::trim(line).empty()) lines.push_back(line);
    });
    return lines;
}

Result<std::optional<std::string>> single_remote_url(const fs::path& root, std::string_view remote) {
    if (!is_safe_ref_name(remote) || remote.empty()) return fail("远程名称无效。");
    auto fetch = git_owned(root, {"remote", "get-url", "--all", std::string(remote)});
    if (!fetch) return fail(fetch.error());
    auto push = git_owned(root, {"remote", "get-url", "--push", "--all", std::string(remote)});
    if (!push) return fail(push.error());
    auto fetch_lines = non_blank_lines(*fetch);
    auto push_lines = non_blank_lines(*push);
    if (fetch_lines.size() != 1 || push_lines.size() != 1 || fetch_lines[0] != push_lines[0]) {
        return std::optional<std::string>{};
    }
    return std::optional<std::string>{std::string(fetch_lines[0])};
}

Result<std::string> remote_url(const fs::path& root, std::string_view remote) {
    auto url = single_remote_url(root, remote);
    if (!url) return fail(url.error());
    if (!*url) return fail("此远程配置了多个地址或单独的推送地址，无法安全校验选择性推送目标。");
    return std::move(**url);
}

}  // namespace velto

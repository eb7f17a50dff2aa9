/*
 * Takes a repository path to its fetch remote's HTTPS address, picks the token the active identity
 * holds for that address, and runs `git ls-remote` with it. The checks run from cheap to costly,
 * so the network is reached only once identity, address and token have all been found. Errors from
 * git pass through `safe_error` or `probe_failure` before they are returned, and local copies of
 * the secret are wiped once used. The one piece of shared state is a mutex-guarded test hook,
 * which runs on the thread that calls `after_binding_probe`.
 */
#include "git/identity_probe.h"

#include <algorithm>
#include <initializer_list>
#include <mutex>

#include "git/failure_reading.h"
#include "git/monitor/redaction.h"
#include "git/monitor/fetch.h"
#include "git/remote.h"
#include "git/runner.h"
#include "git/snapshot.h"
#include "util/base64.h"
#include "util/format.h"
#include "util/unicode.h"

namespace velto::native_identity_probe {

namespace fs = std::filesystem;
using native_identity::IdentityProfile;
using native_identity::IdentityStore;

namespace {

// Spelled out as ASCII ranges, so the answer doesn't depend on the locale. An underscore, a
// bracketed IPv6 address or a non-ASCII letter fails, and `shown_address` then hides the whole
// address.
bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A rejected address shown without login, token, port, path or query.
std::string shown_address(std::string_view url) {
    // `next_code_point` advances `pos`, so `at` keeps where the character began and the cut never
    // splits a multi-byte one.
    std::size_t pos = 0;
    std::size_t cut = url.size();
    while (pos < url.size()) {
        std::size_t at = pos;
        char32_t cp = unicode::next_code_point(url, pos);
        if (unicode::is_white_space(cp) || unicode::is_control(cp)) {
            cut = at;
            break;
        }
    }
    std::string_view text = url.substr(0, cut);
    std::size_t sep = text.find("://");
    if (sep == std::string_view::npos || unicode::ascii_lower(text.substr(0, sep)) != "https") return "[地址已隐藏]";
    std::string_view host = text.substr(sep + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (std::size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    host = host.substr(0, host.find(':'));
    // 253 characters is the longest a DNS name can be in text form.
    if (host.empty() || host.size() > 253 || !std::all_of(host.begin(), host.end(), is_host_char)) {
        return "[地址已隐藏]";
    }
    return velto::format("https://{}/…（路径和参数已隐藏）", host);
}

void replace_all(std::string& text, std::string_view needle, std::string_view with) {
    // An empty needle would match everywhere and never advance.
    if (needle.empty()) return;
    // The search resumes behind the inserted text, so a replacement that contains the needle is
    // not matched again and the loop ends.
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + with.size())) {
        text.replace(at, needle.size(), with);
    }
}

}  // namespace

Result<std::string> identity_remote_url(const std::string& repo_path) {
    auto root = checked_root(repo_path);
    if (!root) return fail(native_monitor::safe_error(root.error()));
    auto remote = native_monitor::fetch_remote(*root);
    if (!remote) return fail(native_monitor::safe_error(remote.error()));
    if (!*remote) return fail("此仓库没有可检测的远程；请先配置 HTTPS 远程。");
    if (!is_safe_ref_name(**remote)) return fail("当前分支的远程名称无效；请检查仓库远程配置。");
    auto read = git_text(*root, {"remote", "get-url", **remote});
    if (!read) return fail(native_monitor::safe_error(read.error()));
    // git ends its answer with a newline, which must not become part of the address.
    const std::string url(unicode::trim(*read));
    if (url.empty() || !unicode::ascii_lower(url).starts_with("https://")) {
        return fail("此仓库的远程不是 HTTPS；仅当前身份模式需要该身份保存的 HTTPS 令牌，SSH 和本地远程可在“全部仓库”中查看。");
    }
    // Matching the address against itself serves as a validity test: an error means it can't be
    // parsed as an authentication scope, and its reason is shown with the redacted address.
    auto self = native_identity::auth_scope_matches(url, url);
    if (!self) {
        return fail(velto::format("此仓库的 HTTPS 远程地址无效。Git 实际选用的地址：{}。原因：{}。请检查仓库的远程配置及 URL 重写规则。",
                                  shown_address(url), self.error().display()));
    }
    if (!*self) return fail("此仓库的 HTTPS 远程地址无法匹配自身；请检查 Git 远程配置。");
    return url;
}

Result<std::string> probe_identity_remote_url(const std::string& repo_path, const IdentityProfile& identity,
                                              const IdentityStore& store) {
    // Only the store's active identity may be probed, even if the one passed in has a matching
    // token.
    if (!store.active_id || *store.active_id != identity.id) return fail("此身份尚未启用；请先在左侧选择身份。");
    if (identity.effective_auth_entries().empty()) {
        return fail("当前身份未配置 HTTPS 认证地址和用户名；请在“配置 → 身份与认证”中填写并保存。");
    }
    auto root = checked_root(repo_path);
    if (!root) return fail(native_monitor::safe_error(root.error()));
    auto url = identity_remote_url(repo_path);
    // Passed on as it is: `identity_remote_url` has already redacted its errors.
    if (!url) return fail(url.error());
    auto entry = identity.matching_auth_entry(*url);
    if (!entry) return fail(native_monitor::safe_error(entry.error().display()));
    if (!*entry) return fail("当前身份的 HTTPS 认证地址与此仓库远程地址不匹配；请切换身份或核对认证地址。");
    auto credential = store.token_for_remote(identity, *url);
    if (!credential) return fail(native_monitor::safe_error(credential.error().display()));
    if (!*credential) return fail(std::string(kNoToken));
    auto probed = ls_remote_with_token(*root, *url, (*credential)->first, (*credential)->second);
    // Wiped before the outcome is looked at, so success and failure both clear it.
    wipe_secret((*credential)->second);
    if (!probed) return fail(probed.error());
    return url;
}

Result<void> ls_remote_with_token(const fs::path& root, std::string_view url, std::string_view login,
                                  std::string_view token) {
    // Login "bob" and token "tok" give "bob:tok", encoded as "Ym9iOnRvaw==". That form reveals the
    // token as readily as the plain one, so it is masked and wiped as well.
    std::string pair = std::string(login) + ":" + std::string(token);
    std::string basic = base64_encode(pair);
    wipe_secret(pair);
    const std::string key_url(url);
    std::string header = "Authorization: Basic " + basic;
    EnvPairs env = token_header_env(key_url, header, true);
    wipe_secret(header);
    // Configuration handed down with "-c" by an enclosing git process must not apply either.
    env.push_back({"GIT_CONFIG_PARAMETERS", ""});
    // "--" ends the options, so the address can't be read as one.
    auto run = command_output_with_env_timeout(root, {"ls-remote", "--", key_url}, env, kProbeTimeout);
    Result<void> result;
    if (!run) {
        result = fail(probe_failure(run.error(), token, basic));
    } else if (!run->success()) {
        // git reports failures on standard error; standard output is used only when that is blank.
        std::string text = unicode::from_utf8_lossy(run->err);
        if (unicode::trim(text).empty()) text = unicode::from_utf8_lossy(run->out);
        result = fail(probe_failure(text, token, basic));
    }
    // Not earlier: `probe_failure` needs it to mask the output.
    wipe_secret(basic);
    // Counted from the end: GIT_CONFIG_PARAMETERS was pushed last, so this is the last pair
    // `token_header_env` returned. Pushing another variable after it would make this wipe the
    // wrong entry.
    wipe_secret(env[env.size() - 2].second);
    return result;
}

std::string probe_failure(std::string_view text, std::string_view token, std::string_view basic) {
    std::string hidden(text);
    // Both secrets are masked in the raw text, before trimming and `safe_error` can change it and
    // defeat an exact match.
    replace_all(hidden, token, "[凭据已隐藏]");
    replace_all(hidden, basic, "[凭据已隐藏]");
    const std::string detail = native_monitor::safe_error(unicode::trim(hidden));
    const std::string t = unicode::ascii_lower(detail);
    // The repository's address and names git quotes may hold any of the words read here.
    const std::string words = without_quoted_names(t);
    const char* reason;
    // The first match wins, so a text with both a 403 and "repository not found" is explained as a
    // refused token. The phrases must be lower case, since `t` is.
    if (unicode::contains_any(t, {"the token username invalid"})) {
        reason = "Gitee 拒绝了令牌与认证用户名的配对。请将认证用户名填写为此令牌所属 Gitee 账号的 login（个人空间地址），确认令牌由该账号生成，然后保存并重新验证。";
    } else if (reports_http_status(t, {401, 403}) ||
               // Whether the token was refused is git's and curl's to say: the server's own lines
               // (an error's body) make no refusal.
               unicode::contains_any(without_quoted_names(without_server_lines(t)),
                                     {"authentication failed", "access denied", "permission denied", "could not read username"})) {
        // A rejected header ends in git's attempt to ask for a login, which the prompt-free
        // environment turns into "could not read Username": that is a refused token too.
        reason = "当前身份的令牌未通过远程认证，或令牌与账号没有此仓库读取权限。请检查认证用户名、令牌权限范围及仓库授权。";
    } else if (reports_http_status(t, {404}) || unicode::contains_any(words, {"repository not found"}) ||
               (unicode::contains_any(words, {"repository '"}) && unicode::contains_any(words, {"' not found"}))) {
        reason = "远程仓库不存在，或服务端对无权限的私有仓库返回了 404。请检查远程地址和当前账号权限。";
    } else if (unicode::contains_any(t, {"could not resolve host", "failed to connect", "connection timed out", "network is unreachable",
                                         "ssl certificate", "certificate verify failed",
                                         // git built with GnuTLS words a rejected certificate this way.
                                         "server certificate verification failed"})) {
        reason = "无法连接远程主机或验证 TLS 证书。请检查网络、代理与证书。";
    } else {
        reason = "当前身份无法读取此远程仓库。请检查远程地址及服务器返回的信息。";
    }
    if (detail.empty()) return reason;
    return velto::format("{}\n\nGit 返回：{}", reason, detail);
}

namespace {
std::mutex g_after_probe_mutex;
std::function<void()> g_after_probe;  // tests only
}  // namespace

void probe_testing::set_after_binding_probe(std::function<void()> hook) {
    std::lock_guard lock(g_after_probe_mutex);
    g_after_probe = std::move(hook);
}

void after_binding_probe() {
    std::function<void()> hook;
    {
        // The hook is copied under the lock and called after its release, so it may itself call
        // `set_after_binding_probe` without deadlocking.
        std::lock_guard lock(g_after_probe_mutex);
        hook = g_after_probe;
    }
    if (hook) hook();
}

}  // namespace velto::native_identity_probe

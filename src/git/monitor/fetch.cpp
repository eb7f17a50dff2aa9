#include "git/monitor/fetch.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <limits>

#include "git/failure_reading.h"
#include "git/local_writes.h"
#include "git/monitor/redaction.h"
#include "git/remote.h"
#include "git/repo_files.h"
#include "identity/token_vault.h"
#include "util/format.h"
#include "util/lines.h"
#include "util/unicode.h"

namespace velto::native_monitor {

namespace fs = std::filesystem;
using native_identity::IdentityProfile;

namespace {

// git built with GnuTLS (as on Linux distributions) words a rejected certificate this way rather
// than with OpenSSL's "SSL certificate problem".
constexpr std::string_view kGnutlsCertificate = "server certificate verification failed";

constexpr const char* kBadRemote = "当前分支的远程名称无效；请检查仓库远程配置。";

template <class T>
Result<T> redacted(Result<T> r) {
    if (!r) return fail(safe_error(r.error()));
    return r;
}

bool env_set(const char* name) {
    const char* value = ::getenv(name);
    return value && *value;
}

Result<std::string> remote_url(const fs::path& repo, std::string_view remote) {
    auto url = git_text(repo, {"remote", "get-url", remote});
    if (!url) return fail(url.error());
    return std::string(unicode::trim(*url));
}

bool auth_matches(const IdentityProfile* identity, std::string_view url) {
    if (!identity) return false;
    auto entry = identity->matching_auth_entry(url);
    return entry && entry->has_value();
}

// The fetch of `remote`: its whole argument list and the address it reaches, read once.
struct FetchPlan {
    Args args;
    std::string url;
};

Result<FetchPlan> plan_fetch(const fs::path& repo, std::string_view remote) {
    if (!is_safe_ref_name(remote)) return fail(kBadRemote);
    auto url = remote_url(repo, remote);
    if (!url) return fail(url.error());
    Args args = {"-c", "credential.interactive=false", "-c", "core.askPass="};
    if (is_ssh_url(*url)) {
        bool custom = env_set("GIT_SSH_COMMAND") || env_set("GIT_SSH") || env_set("GIT_SSH_VARIANT");
        for (const char* key : {"core.sshCommand", "ssh.variant"}) {
            if (custom) break;
            auto value = optional_config(repo, key);
            if (!value) return fail(value.error());
            custom = value->has_value();
        }
        if (custom) {
            return fail("此仓库使用自定义 SSH 传输；velto 暂不能保证该传输无交互，已跳过获取且未覆盖配置。请使用默认 OpenSSH、SSH agent 或 HTTPS 令牌认证。");
        }
        args.insert(args.end(), {"-c", "core.sshCommand=ssh -o BatchMode=yes -o ConnectTimeout=15 -o StrictHostKeyChecking=yes"});
    }
    args.insert(args.end(), {"fetch", "--prune", "--no-recurse-submodules", "--no-auto-gc", "--", std::string(remote)});
    return FetchPlan{std::move(args), std::move(*url)};
}

Result<std::optional<std::uint32_t>> count_behind(const fs::path& repo, std::optional<IdentityProfile> identity) {
    using Count = std::optional<std::uint32_t>;
    auto remote = fetch_remote(repo);
    if (!remote) return fail(remote.error());
    if (!*remote) return Count{};
    auto plan = plan_fetch(repo, **remote);
    if (!plan) return fail(plan.error());
    // Another host's entries must not turn a public fetch into a refused one.
    const IdentityProfile* who = identity && auth_matches(&*identity, plan->url) ? &*identity : nullptr;
    auto fetched = authenticated_git(repo, plan->args, who, plan->url);
    if (!fetched) return fail(fetched.error());

    auto upstream = command_output_with_env_timeout(repo, {"rev-parse", "--verify", "--quiet", "@{upstream}"}, {},
                                                    kGitTimeout);
    if (!upstream) return fail(upstream.error());
    if (!upstream->success()) return Count{};
    auto counted = git_text(repo, {"rev-list", "--count", "HEAD..@{upstream}"});
    if (!counted) return fail(counted.error());
    std::string_view digits = unicode::trim(*counted);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        return fail("无法解析当前分支落后上游的提交数。");
    }
    return Count{static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()))};
}

Result<FetchReport> fetch_and_read(const fs::path& repo, const std::optional<IdentityProfile>& identity) {
    // A fetch writes refs: only into the open repository itself.
    if (auto own = checked_root(repo.string()); !own) return fail(own.error());
    auto remote = fetch_remote(repo);
    if (!remote) return fail(remote.error());
    if (!*remote) {
        auto snap = snapshot(repo);
        if (!snap) return fail(snap.error());
        return FetchReport{*snap, false, false};
    }
    auto plan = plan_fetch(repo, **remote);
    if (!plan) return fail(plan.error());
    const IdentityProfile* who = identity ? &*identity : nullptr;
    auto fetched = authenticated_git(repo, plan->args, who, plan->url);
    if (!fetched) return fail(fetched.error());
    const bool matched = auth_matches(who, plan->url);
    auto snap = snapshot(repo);
    if (!snap) return fail(snap.error());
    return FetchReport{*snap, true, matched};
}

}  // namespace

Result<std::optional<std::string>> fetch_remote(const fs::path& repo) {
    using Name = std::optional<std::string>;
    if (auto branch = head_branch(repo); branch && *branch) {
        const std::string& name = **branch;
        auto tracked = optional_config(repo, "branch." + name + ".remote");
        if (!tracked) return fail(tracked.error());
        if (*tracked && **tracked == ".") return Name{};
        if (*tracked && !(*tracked)->empty()) return *tracked;
    }
    auto listed = git_bytes(repo, {"remote"});
    if (!listed) return fail(listed.error());
    std::vector<std::string> remotes;
    for_each_line(*listed, [&](std::string_view line) {
        if (!line.empty()) remotes.emplace_back(line);
    });
    if (std::find(remotes.begin(), remotes.end(), "origin") != remotes.end()) return Name{"origin"};
    if (remotes.size() == 1) return Name{remotes.front()};
    if (remotes.empty()) return Name{};
    return fail("当前分支没有设置跟踪远程，且仓库有多个远程（没有 origin）；请先配置当前分支的上游，避免从错误的远程获取。");
}

Result<std::optional<std::string>> optional_config(const fs::path& repo, std::string_view key) {
    const Args args = {"config", "--get", std::string(key)};
    auto run = command_output_with_env_timeout(repo, args, {}, kGitTimeout);
    if (!run) return fail(run.error());
    // git's bytes: the value names a remote that is handed back to git.
    if (run->status == 0) return std::optional<std::string>(std::string(unicode::trim(run->out)));
    if (WIFEXITED(run->status) && WEXITSTATUS(run->status) == 1) return std::optional<std::string>{};
    return fail(git_error(args, *run));
}

bool is_ssh_url(std::string_view url) {
    if (url.starts_with("ssh://") || url.starts_with("git+ssh://")) return true;
    if (url.find("://") != std::string_view::npos) return false;
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon < 2) return false;
    return url.substr(0, colon).find_first_of("/\\") == std::string_view::npos;
}

Result<Args> fetch_arguments(const fs::path& repo, std::string_view remote) {
    auto plan = plan_fetch(repo, remote);
    if (!plan) return fail(plan.error());
    return std::move(plan->args);
}

Result<std::optional<std::uint32_t>> fetch_behind(fs::path repo, std::optional<IdentityProfile> identity) {
    if (!recent_repo_has_git_metadata(repo.string())) return std::optional<std::uint32_t>{};
    // The count fetches into the entry's own repository or not at all; an entry that is no longer
    // one of its own counts nothing, as one without .git.
    if (auto own = checked_root(repo.string()); !own) {
        if (own.error().starts_with(kLostRootPrefix)) return std::optional<std::uint32_t>{};
        return fail(safe_error(own.error()));
    }
    return redacted(count_behind(repo, std::move(identity)));
}

Result<FetchReport> fetch_snapshot(fs::path repo, std::optional<IdentityProfile> identity) {
    return redacted(fetch_and_read(repo, identity));
}

Result<SnapshotPtr> read_snapshot(fs::path repo, IndexWriteBack write_back) {
    return redacted(snapshot(repo, write_back));
}

Result<std::optional<std::string>> read_head(fs::path repo) {
    const Args args = {"rev-parse", "--verify", "-q", "HEAD"};
    auto run = command_output_with_env_timeout(repo, args, {}, kGitTimeout);
    if (!run) return fail(safe_error(run.error()));
    if (run->status == 0) {
        std::string id(unicode::trim(unicode::from_utf8_lossy(run->out)));
        if (id.empty()) return fail("无法读取当前提交。");
        return std::optional<std::string>(std::move(id));
    }
    if (WIFEXITED(run->status) && WEXITSTATUS(run->status) == 1) return std::optional<std::string>{};
    return fail(safe_error(git_error(args, *run)));
}

Result<HeadSeen> read_head_if_moved(fs::path repo, std::optional<HeadSeen> last) {
    std::optional<std::string> fingerprint = head_fingerprint(repo);
    if (last && fingerprint && last->fingerprint == fingerprint) return *last;
    auto head = read_head(repo);
    if (!head) return fail(head.error());
    return HeadSeen{std::move(*head), std::move(fingerprint)};
}

namespace {

enum class Refusal { Forbidden, Denied, Credentials };

// The refusal row after the token's login whose keys occur in `words` (`lowered` without the names
// git quotes), in table order. A status counts only on git's and curl's own lines.
std::optional<Refusal> refusal_row(std::string_view words, std::string_view lowered) {
    if (reports_http_status(lowered, {403})) return Refusal::Forbidden;
    if (unicode::contains_any(words, {"access denied"})) return Refusal::Denied;
    // With prompts off, git answers a server that turned the sent credentials away by failing to
    // ask for a user name (or, with a login in the address, a password): that line is the refusal.
    if (unicode::contains_any(words, {"authentication failed", "could not read username", "could not read password",
                                      "permission denied (publickey)", "invalid credentials", "authentication required"}) ||
        reports_http_status(lowered, {401}))
        return Refusal::Credentials;
    return std::nullopt;
}

}  // namespace

std::optional<AuthRefusal> auth_refusal(std::string_view lowered, const IdentityProfile* identity) {
    const std::string_view by_identity =
        !identity ? "当前未启用 velto 身份，Git 使用系统凭据或匿名访问。请在“配置 → 身份与认证”中新建身份，填入 HTTPS 地址、认证用户名和有此私有仓库读取权限的令牌，然后保存并启用。"
        : identity->effective_auth_entries().empty()
            ? "当前身份未配置 HTTPS 认证，Git 使用系统凭据或匿名访问。请在“配置 → 身份与认证”中填写 HTTPS 地址、认证用户名和令牌；提交姓名与邮箱不会切换远程登录账号。"
            : "请检查当前 velto 身份的访问令牌是否有效、令牌是否具备仓库访问范围，以及该账号是否有此私有仓库的读取权限。";
    // A branch, repository or folder name git quotes may hold any of these words.
    const std::string words = without_quoted_names(lowered);
    // Gitee's own words, which only its server prints.
    if (unicode::contains_any(words, {"the token username invalid"})) {
        return AuthRefusal{"远程认证失败 · 令牌账号不匹配",
                           "Gitee 拒绝了令牌与认证用户名的配对。请使用令牌所属 Gitee 账号的 login（个人空间地址）作为认证用户名，核对令牌后重试。"};
    }
    // Whether the credentials were refused is what git and curl say of the transport: a server's own
    // lines (a hook that declines a push and prints "access denied" or curl's words, the body of an
    // error) make no refusal. Where git reports one, the server's words may still say which it was,
    // as GitLab's "remote: HTTP Basic: Access denied" beside git's "Authentication failed".
    if (!refusal_row(without_quoted_names(without_server_lines(lowered)), lowered)) return std::nullopt;
    switch (*refusal_row(words, lowered)) {
        case Refusal::Forbidden: return AuthRefusal{"远程 403 · 检查账号权限", by_identity};
        case Refusal::Denied: return AuthRefusal{"远程访问被拒绝 · 检查权限", by_identity};
        case Refusal::Credentials: break;
    }
    return AuthRefusal{"远程认证失败 · 检查凭据",
                       "Git 无法用当前 HTTPS 凭据或 SSH 密钥完成认证。请检查当前身份的令牌是否有效、账号是否有仓库权限，或检查系统 Git 凭据与 SSH 密钥；提交姓名和邮箱不用于远程登录。"};
}

std::pair<std::string, std::string> diagnose_fetch_failure(std::string_view error, const IdentityProfile* identity) {
    const std::string text = safe_error(error);
    const std::string lowered = unicode::ascii_lower(text);
    std::string_view title;
    std::string_view advice;
    if (text.find(kNoTokenPrefix) != std::string::npos) {
        title = "远程认证未配置 · 保存令牌";
        advice = "当前身份有 HTTPS 认证地址，但尚未保存访问令牌。请在“配置 → 身份与认证”中填入有此私有仓库权限的令牌，保存并启用该身份。";
    } else if (text.find(native_identity::kAuthAddressMismatch) != std::string::npos) {
        title = "远程认证地址不匹配";
        advice = "请在“配置 → 身份与认证”中核对 HTTPS 地址与当前仓库的远程地址，然后保存并启用。";
    } else if (auto refused = auth_refusal(lowered, identity)) {
        title = refused->title;
        advice = refused->advice;
    } else if (unicode::contains_any(lowered, {"could not resolve host", "failed to connect", "connection timed out", "network is unreachable",
                                               "ssl certificate", "certificate verify failed", kGnutlsCertificate})) {
        title = "远程连接失败 · 检查网络";
        advice = "Git 未能连接远程主机或验证 TLS 证书。请检查网络、代理与证书设置。";
    } else {
        title = "远程检测失败 · 查看原因";
        advice = "请查看下方 Git 错误并检查仓库远程配置。";
    }
    return {std::string(title), std::string(advice) + "\n\nGit 返回：" + text};
}

std::string explain_failed_run(std::string_view error, const IdentityProfile* identity) {
    const std::string text = safe_error(error);
    if (auto refused = auth_refusal(unicode::ascii_lower(text), identity)) {
        return velto::format("{}\n\n{}\n\nGit 返回：{}", refused->title, refused->advice, text);
    }
    if (auto missing = missing_filter_program(text)) {
        return velto::format("{}\n\n{}{}\n\nGit 返回：{}", kMissingFilterTitle, missing_filter_cause(*missing),
                             missing_filter_advice(*missing), text);
    }
    return std::string(error);
}

}  // namespace velto::native_monitor

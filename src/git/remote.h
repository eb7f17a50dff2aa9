#pragma once
// Remote git commands on behalf of an identity: the token-authenticated run every remote command
// goes through, the pull and clone drivers of the toolbar, and the small guards around binding a
// repository to an identity.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/runner.h"
#include "git/snapshot.h"
#include "identity/identity.h"
#include "util/result.h"

namespace velto {

// Runs git in `root` with `args`. For an identity with auth entries and an "https://" remote, the
// matching entry's token (read afresh from the identity file and the keyring) travels only as an
// "Authorization: Basic" header in the child's environment, scoped to `remote_url`; every other
// credential source of the user's configuration is switched off for the run.
// `env` goes to the child as well (the committer of a run that makes commits).
Result<std::string> authenticated_git(const std::filesystem::path& root, const Args& args,
                                      const native_identity::IdentityProfile* identity, std::string_view remote_url,
                                      const EnvPairs& env = {});

// authenticated_git for a run whose failure the user reads as it is: credentials the server
// refused and a filter program that could not run are explained in Chinese
// (native_monitor::explain_failed_run), other failures keep their message.
Result<std::string> explained_authenticated_git(const std::filesystem::path& root, const Args& args,
                                                const native_identity::IdentityProfile* identity,
                                                std::string_view remote_url);

// Who commits in a run that makes commits: the identity, through the child's environment only,
// else (none) git's own configuration. Authors are left to git: a replayed commit keeps its own.
EnvPairs committer_env(const native_identity::IdentityProfile* identity);

// "Authorization: Basic …" for login and token.
std::string basic_authorization(std::string_view login, std::string_view token);

// The pairs of a run that carries `header`: trace2 output switched off whatever the configuration
// files say, then the numbered GIT_CONFIG_* pairs that send `header` to `url` only and switch off
// the user's credential helpers, extra headers and redirects for the run (the header's value is the
// last pair); `no_empty_auth` also stops git's attempt with empty credentials.
EnvPairs token_header_env(std::string_view url, std::string_view header, bool no_empty_auth);

// Clears a string that held a token before its memory goes back to the allocator.
void wipe_secret(std::string& secret);

// Whether a remote or branch name may be handed to git as such: not beginning with "-" (git would
// read it as an option) and without a line break.
bool is_safe_ref_name(std::string_view name);

// The toolbar's pull of `branch` from `remote`: the local commits rebased onto the remote's.
Args pull_args(std::string_view remote, std::string_view branch);
// The fast-forward tried before it, merging nothing.
Args fast_forward_pull_args(std::string_view remote, std::string_view branch);

// The toolbar's pull of `branch` from `remote`: refused while a rebase or a patch series of
// `git am` is under way; a fast-forward first, the rebasing pull only when git says a fast-forward
// is impossible; the rebased commits get the identity as committer. A rebase that stops is left for
// the user or taken back as failed_rebase_pull (git/pull_stop.h) says; a pull git calls done is
// checked by finished_pull. Failures read "拉取失败：…".
Result<SnapshotPtr> run_remote(std::string path, std::string remote, std::string branch,
                               std::optional<native_identity::IdentityProfile> identity);

// Clones `url` into a new or empty folder `target` (read as path_as_named reads it) and reads the new
// repository.
Result<SnapshotPtr> clone_repo(std::string url, std::string target,
                               std::optional<native_identity::IdentityProfile> identity);

// Whether a rebase or a patch series of `git am` is under way (operation_state); false when git
// cannot be asked.
bool rebase_in_progress(const std::filesystem::path& root);

// The refusal of an authenticated run whose identity has a matching auth entry but no saved token;
// the diagnoses of failed fetches and pulls recognise it by its beginning.
inline constexpr std::string_view kNoTokenPrefix = "当前身份尚未保存访问令牌";
inline constexpr std::string_view kNoToken = "当前身份尚未保存访问令牌；请在“配置 → 身份与认证”中填写令牌并保存。";
static_assert(kNoToken.starts_with(kNoTokenPrefix));

// Begins every failure of the toolbar's pull; the shell titles its dialog after it.
inline constexpr std::string_view kPullFailedPrefix = "拉取失败：";

// "拉取失败：{title}\n\n{message}" of the pull diagnosis.
std::string pull_failure(std::string_view error, bool rebase_in_progress,
                         const native_identity::IdentityProfile* identity = nullptr);

// Begins each refusal of binding_target_unchanged: a change found after the probe, not a failed
// probe, so the caller shows it as it is.
inline constexpr std::string_view kChangedDuringProbePrefix = "验证期间";
// Its refusal when the identity's auth entries changed; the shell gives the same text when it finds
// that change itself.
inline constexpr std::string_view kAuthEntriesChangedDuringProbe = "验证期间身份的仓库认证已变更，请重新验证关联。";

// After a remote-access probe: neither the identity's auth entries nor the repository's HTTPS
// remote changed since the probe started with `expected_url` and `expected_entries`.
Result<void> binding_target_unchanged(const std::string& repo_path, std::string_view expected_url,
                                      const std::vector<native_identity::AuthEntry>& expected_entries,
                                      const native_identity::IdentityProfile& identity);

// The URLs of entries of either list that the other list lacks (first's, then second's).
std::vector<std::string> changed_auth_scope_urls(const std::vector<native_identity::AuthEntry>& first,
                                                 const std::vector<native_identity::AuthEntry>& second);

// The lines of a git output (a line ends at "\n"; a "\r" before it goes) that hold anything besides
// white space, in order and untrimmed.
std::vector<std::string_view> non_blank_lines(std::string_view text);

// The single-address rule behind every check of a server before a write: the remote's URL when
// fetching and pushing go to exactly one and the same address ("remote get-url --all" and
// "remote get-url --push --all" each give one non-blank line, byte-equal), none when they do not.
// A failing git is its message. Callers word the refusal for their own operation.
Result<std::optional<std::string>> single_remote_url(const std::filesystem::path& root, std::string_view remote);

// `single_remote_url` with the push dialog's refusal "此远程配置了多个地址或单独的推送地址，无法安全校验
// 选择性推送目标。".
Result<std::string> remote_url(const std::filesystem::path& root, std::string_view remote);

// A folder that holds a ".git" entry (folder or file, links followed). Reads the file system only.
bool recent_repo_has_git_metadata(const std::string& path);

}  // namespace velto

#pragma once
// The git work behind the automatic refresh and the behind-upstream counters: which remote to
// fetch, a fetch that can never stop to ask a question, the behind count, HEAD, a snapshot, and a
// failed fetch explained. src/git/monitor/ holds `native_monitor`, the git side of the automatic
// refresh; the schedule that calls it is `native_auto_refresh::RepoMonitor` (repos/auto_refresh.h).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "git/runner.h"
#include "git/snapshot.h"
#include "identity/identity.h"
#include "util/result.h"

namespace velto::native_monitor {

struct FetchReport {
    SnapshotPtr snapshot;       // read after the fetch
    bool fetched = false;       // false: the repository has no remote to fetch
    bool auth_matched = false;  // the identity has an auth entry for the fetched remote
};

// The branch's tracking remote, else "origin", else the only remote; none when the branch tracks a
// local branch or there is no remote.
Result<std::optional<std::string>> fetch_remote(const std::filesystem::path& repo);

// "config --get key" over all scopes: the trimmed value, or none when the key is unset.
Result<std::optional<std::string>> optional_config(const std::filesystem::path& repo, std::string_view key);

// The whole argument list of the fetch of `remote`.
Result<Args> fetch_arguments(const std::filesystem::path& repo, std::string_view remote);

// Thread bodies. Every message they return has passed through safe_error.
Result<std::optional<std::uint32_t>> fetch_behind(std::filesystem::path repo,
                                                  std::optional<native_identity::IdentityProfile> identity);
Result<FetchReport> fetch_snapshot(std::filesystem::path repo, std::optional<native_identity::IdentityProfile> identity);
// `write_back` as for snapshot(): the automatic refresh of the open repository passes WhenAtRest.
Result<SnapshotPtr> read_snapshot(std::filesystem::path repo, IndexWriteBack write_back = IndexWriteBack::Never);
Result<std::optional<std::string>> read_head(std::filesystem::path repo);

// What one HEAD read saw: the commit, and HEAD's file fingerprint taken just before git was asked
// (none when the files could not be read, which makes the next read ask git again).
struct HeadSeen {
    std::optional<std::string> head;
    std::optional<std::string> fingerprint;
    bool operator==(const HeadSeen&) const = default;
};

// read_head, except while HEAD's files look exactly as they did before `last` was read: then
// HEAD is still `last`'s and no git starts. The automatic refresh asks every second.
Result<HeadSeen> read_head_if_moved(std::filesystem::path repo, std::optional<HeadSeen> last);

// (title, detail) for the toolbar's monitor line and its error dialog.
std::pair<std::string, std::string> diagnose_fetch_failure(std::string_view error,
                                                           const native_identity::IdentityProfile* identity);

// A server that refused the credentials, as the fetch diagnosis words it. The one definition of
// these rows: every run that reaches a server (fetch, pull, push, clone, the branch operations on a
// server) explains a refusal with them.
struct AuthRefusal {
    std::string_view title;
    std::string_view advice;
};

// The refusal row whose keys occur in `lowered` (an ASCII lower-case git text), in table order:
// the token's login refused, 403, "access denied", then credentials refused (401, "could not read
// Username" once the server turned the sent token away, "authentication failed", …). A status
// counts only as git and curl print one (reports_http_status), and no key counts inside a name git
// quotes: a branch "issue-401" or a repository "course-403" is no refusal. Below the token's login
// (Gitee's own words), a refusal needs a key on git's and curl's own lines: a server's "remote: "
// lines alone (a hook that declines, an error's body) are none, whatever they say; beside git's
// refusal they may choose its row. The advice of the 403 and "access denied" rows depends on
// `identity`.
std::optional<AuthRefusal> auth_refusal(std::string_view lowered, const native_identity::IdentityProfile* identity);

// The title of a filter program of the user's configuration that could not run, wherever it is
// told outside the pull.
inline constexpr std::string_view kMissingFilterTitle = "本地过滤程序无法运行 · 安装或移除过滤器";

// A failed run that reached a server (fetch, push, clone, the branch operations on a server), as
// the user reads it: a refusal of the credentials becomes "{title}\n\n{advice}\n\nGit 返回：{git's
// redacted text}", as the fetch diagnosis shows it; a filter program that could not run (a
// clone's check-out) becomes "{kMissingFilterTitle}\n\n{cause}{advice}\n\nGit 返回：{…}"; every
// other message is returned as it is.
std::string explain_failed_run(std::string_view error, const native_identity::IdentityProfile* identity);

// Whether git would reach `url` over SSH ("ssh://", "git+ssh://", or the short login@host:path).
bool is_ssh_url(std::string_view url);

}  // namespace velto::native_monitor

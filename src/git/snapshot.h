#pragma once
// A repository read into one immutable Snapshot: status and changed files, branches, HEAD, the
// whole commit log and the commits still to pull and to push. Built on a job or check thread and
// handed around as std::shared_ptr<const Snapshot>.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "git/commit_log.h"
#include "git/sync_marks.h"
#include "git/runner.h"
#include "git/status.h"
#include "util/result.h"

namespace velto {

struct RemoteBranch {
    std::string oid;  // tip of the remote-tracking branch
    bool operator==(const RemoteBranch&) const = default;
};

struct Snapshot {
    std::string root;                     // canonical repository root, as repo_root returned it
    std::optional<std::string> head;      // HEAD's commit; absent before the first commit
    // Names are git's bytes throughout (branch, upstream, the keys of the maps below); only what is
    // drawn is decoded.
    std::string branch;                   // from the status header; "(detached)"; empty without header
    std::optional<std::string> upstream;  // remote name, "/", branch name
    native_sync_marks::IncomingCommits incoming;
    std::vector<RepoFile> files;
    std::unordered_map<std::string, RemoteBranch> remote_branches;  // "origin/main" → tip; no ".../HEAD"
    std::vector<std::string> local_branches;                         // keys of local_heads, byte order
    std::unordered_map<std::string, std::string> local_heads;       // branch name → tip
    CommitList commits;                   // "log --all --date-order", newest first, no limit
    std::uint32_t ahead = 0;
    std::uint32_t behind = 0;
    std::uint32_t changed_count = 0;
    bool ab_known = false;                // the status had "# branch.ab ", so ahead/behind mean something

    // HEAD names a commit, not a branch (a checkout of a commit or a tag, a rebase under way).
    bool detached() const { return branch == "(detached)"; }
};

using SnapshotPtr = std::shared_ptr<const Snapshot>;

// Begins repo_root's message for a folder outside every work tree; the error dialog then offers a
// clone instead.
inline constexpr std::string_view kNotRepositoryPrefix = "所选文件夹不是 Git 仓库：";

// Begins the message for a folder that git takes for a bare repository: it has no work tree to
// open, and a clone of it gives one (the error dialog offers a clone here too).
inline constexpr std::string_view kBareRepositoryPrefix = "所选文件夹是裸仓库（没有工作区）：";

// The path a user gave (picked, typed, pasted) as the file system is to read it: byte for byte when
// it names anything, since a folder's name may end in a blank or in U+3000; without the blanks around
// it only when it names nothing as given (a stray blank from a paste or an input method).
std::string path_as_named(const std::string& path);

// The repository root holding `path` (read as path_as_named reads it, canonical), or a finished
// message; a folder outside every work tree gives the long message that begins with
// kNotRepositoryPrefix, a bare repository the one that begins with kBareRepositoryPrefix. For the
// user's own choice of a folder only: git looks for the repository above it as well, so a
// sub-folder opens its top level. An open repository is checked with checked_root instead.
Result<std::filesystem::path> repo_root(const std::string& path);

// The message for `folder` when git takes the folder itself for a bare repository (asked there
// alone: a bare repository around it does not count); none otherwise. Runs git.
std::optional<std::string> bare_repository_message(const std::string& folder);

// Begins the message of every read and job refused because the open repository's folder is no
// longer a repository of its own: its .git removed or moved, the folder gone, or git taking it for
// part of another repository. The automatic refresh stops reading on it.
inline constexpr std::string_view kLostRootPrefix = "仓库目录已不再是独立的 Git 仓库：";

// The open repository `root` (as repo_root returned it) checked before it is read or written: git's
// top level, asked in the root without looking above it, must be the root itself (canonical, byte
// for byte). Every job on an open repository starts here; where the root is no longer its own top
// level the message begins with kLostRootPrefix and names the folder. Git runs in the root never
// look above it either (runner.h), so a .git removed after the check makes them fail too.
Result<std::filesystem::path> checked_root(const std::string& root);

// The body of the repository-load job: repo_root, then snapshot. Also clears the private index
// folders that programs that ended left beside the index (git/private_index.h).
Result<SnapshotPtr> read_repo(std::string path);

// Whether a status read may write back an index that every status has to re-read by content
// (see index_write_back_due). Only the automatic refresh of the open repository asks for it.
enum class IndexWriteBack { Never, WhenAtRest };

// Reads the repository at `root` (as repo_root returned it). Fails when the status or the log
// cannot be read; the other queries degrade to empty fields. git reads the root's own repository
// or none (runner.h): a status that fails because the root is no longer its own top level fails
// with checked_root's message.
Result<SnapshotPtr> snapshot(const std::filesystem::path& root, IndexWriteBack write_back = IndexWriteBack::Never);

// Begins every message about a write that went through although a later step failed: the shell
// then reports a completed operation whose refresh failed, never a failed one.
inline constexpr std::string_view kRefreshFailedPrefix = "操作已完成，但仓库状态刷新失败：";

// The last step of every write operation that has already succeeded: a failure carries
// kRefreshFailedPrefix so the user knows the operation itself went through.
Result<SnapshotPtr> refresh_after_mutation(const std::filesystem::path& root);

// The git command lines a snapshot runs besides the sync marks (which depend on the branch), the
// status beside the refs and the log. HEAD comes from the status header; the refs are listed only
// when their files moved (or the status cannot vouch for a kept listing's upstream), and the log
// runs only when the refs or its other starting points moved.
namespace snapshot_queries {
inline const std::vector<std::string> kStatus = {"status", "--porcelain=2", "--branch", "--untracked-files=all", "-z"};
// Every ref at once: local tips, remote-tracking tips and the key of the log cache.
inline const std::vector<std::string> kRefs = {"for-each-ref", "--format=%(refname)%00%(objectname)%00%(upstream)"};
// In UTF-8 whatever the repository's i18n settings: git re-encodes a commit that names its own
// encoding (GBK in many older Chinese projects). Without the flag git prints in the repository's
// output encoding, which i18n.commitEncoding=GBK makes GBK as well.
inline const std::vector<std::string> kLog = {"log", "--all", "--date-order", "--date=iso-strict", "--encoding=UTF-8",
                                              "--format=%H%x1f%P%x1f%an <%ae>%x1f%aI%x1f%s%x1e"};
}  // namespace snapshot_queries

// What the log runs with besides the runner's environment. git flushes its output after every
// commit when it goes to a pipe: a write, and a wake-up of the reader, per commit. The log is read
// whole, so git may fill its buffer first.
inline const EnvPairs kLogEnvironment = {{"GIT_FLUSH", "0"}};

// How long the index must have been left alone before a status may write it back: longer than a
// user's own run of git commands (add, commit, push) takes, so the write-back never holds the
// index lock while the user's next command wants it.
inline constexpr std::chrono::seconds kIndexRest{10};

// Whether the status read of `root` now takes git's write-back of its refresh. Every run carries
// GIT_OPTIONAL_LOCKS=0, so a status never writes back the index it had to re-check. With
// `WhenAtRest`, an index that has many racily clean entries (a checkout left them; every status
// re-reads them by content until the index is written back) and has been at rest for kIndexRest
// (no index.lock, no newer time) is written back, once for that state of the index.
bool index_write_back_due(const std::filesystem::path& root, IndexWriteBack write_back);

// Drops the commit lists and ref listings kept for re-reading unchanged repositories (benchmarks
// measure cold reads).
void forget_cached_logs();

namespace snapshot_testing {
// The rest an index needs before it is written back (none: kIndexRest).
void set_index_rest(std::optional<std::chrono::nanoseconds> rest);
}  // namespace snapshot_testing

}  // namespace velto

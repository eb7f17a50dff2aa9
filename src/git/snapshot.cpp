#include "git/snapshot.h"

#include <algorithm>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_set>

#include "git/private_index.h"
#include "git/repo_files.h"
#include "git/runner.h"
#include "git/stamped_cache.h"
#include "util/format.h"
#include "util/lines.h"
#include "util/thread.h"
#include "util/unicode.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Log cache. The automatic refresh reads a snapshot every few seconds; with 10^6 commits a fresh
// log each time would keep a core busy. While every ref and every work tree's HEAD are exactly as
// before, git would print the same log, so the parsed list is handed out again: the snapshot stays
// the same. The stamp is the for-each-ref output and log_inputs (every work tree's HEAD file among
// them), both read before the log ran.

constexpr std::size_t kCachedRepositories = 4;

StampedCache<std::string, std::string, CommitList> g_logs(kCachedRepositories);  // root → log

// ---------------------------------------------------------------------------------------------
// Refs listing cache. Listing the refs starts git at every read, and between two reads of an idle
// repository no ref moves: the refs' own files say so (refs_fingerprint, stamped before git lists,
// none while a stamp is too new to tell). While they look exactly as when the refs were last
// listed, that listing's names and ids are today's. Its upstreams come from git's configuration,
// which the program never reads; the one the snapshot uses, that of HEAD's branch, is taken from a
// kept listing only while the status proves it unchanged (kept_upstream_holds).

StampedCache<std::string, std::string, std::string> g_refs(kCachedRepositories);  // root → listing

// ---------------------------------------------------------------------------------------------
// Sync marks cache. Counting what the upstream has that HEAD lacks (and the other way round) walks
// history; while the refs (with every branch's upstream, as git resolves it from whatever
// configuration it reads) and the log's other starting points are exactly as before, and HEAD's
// branch, commit and upstream too, the count is that of the last read. The key comes from git's
// own listing, taken at every read: the program never reads git's configuration itself. Like every
// cache here it keeps only what git answered: marks that could not be counted are counted again.

struct MarksFor {
    std::string branch;
    std::optional<std::string> head, upstream;
    bool ab_known = false;
    bool operator==(const MarksFor&) const = default;
};

struct CachedMarks {
    MarksFor of;
    native_sync_marks::IncomingCommits incoming;
};

StampedCache<std::string, std::string, CachedMarks> g_marks(kCachedRepositories);  // root → marks

// ---------------------------------------------------------------------------------------------
// Index write-back. Every run carries GIT_OPTIONAL_LOCKS=0, so a status never writes back the
// index it had to re-check, and after a fresh checkout (which leaves most entries racily clean)
// every status would re-read the whole tree forever. git's own opportunistic write fixes that, but
// it holds index.lock for the end of its scan, and a user's `git add` that starts meanwhile fails.
// So the status that writes back works on a private copy of the index, swapped in under the lock
// for a moment only (git/private_index.h), and it runs only where the user is not at work: the
// open repository's automatic refresh, an index untouched for kIndexRest, and once for each state
// of the index (every `git add` of fresh files makes a new racy index; it is written back only once
// the user has left it alone).

struct Seen {};
// root → the index_at_rest fingerprint already offered for writing back. Every root is kept: a
// repository opened again later must not write back an index it already did.
StampedCache<std::string, std::string, Seen> g_index_seen(std::numeric_limits<std::size_t>::max());

std::mutex g_index_mutex;
std::optional<std::chrono::nanoseconds> g_index_rest;  // tests only, guarded by g_index_mutex

}  // namespace

bool index_write_back_due(const fs::path& root, IndexWriteBack write_back) {
    if (write_back == IndexWriteBack::Never) return false;
    std::chrono::nanoseconds rest = kIndexRest;
    {
        std::lock_guard lock(g_index_mutex);
        if (g_index_rest) rest = *g_index_rest;
    }
    auto dirs = git_dirs(root);
    auto fingerprint = index_at_rest(root, rest);
    if (!dirs || !fingerprint) return false;
    if (!g_index_seen.store(root.string(), *fingerprint, Seen{})) return false;
    return index_has_racy_entries(dirs->git_dir / "index");
}

namespace snapshot_testing {
void set_index_rest(std::optional<std::chrono::nanoseconds> rest) {
    std::lock_guard lock(g_index_mutex);
    g_index_rest = rest;
}
}  // namespace snapshot_testing

namespace {

// ---------------------------------------------------------------------------------------------

// Local tips are named by stripping "refs/heads/" from the full name: git's short form turns
// "main" into "heads/main" as soon as a tag "main" exists.
// Each line is "refname NUL id NUL upstream"; `upstreams` gets every local branch's full upstream ref.
void read_refs(std::string_view refs, Snapshot& snap, std::map<std::string, std::string, std::less<>>& upstreams) {
    for_each_line(refs, [&](std::string_view line) {
        std::size_t nul = line.find('\0');
        if (nul == std::string_view::npos) return;
        std::string_view name = line.substr(0, nul);
        std::string_view rest = line.substr(nul + 1);
        std::size_t second = rest.find('\0');
        std::string_view upstream = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
        std::string_view id = unicode::trim(rest.substr(0, second));
        if (id.empty()) return;
        if (name.starts_with("refs/heads/")) {
            std::string_view branch = name.substr(11);
            if (!upstream.empty()) upstreams.insert_or_assign(std::string(branch), std::string(upstream));
            if (!branch.empty()) snap.local_heads.insert_or_assign(std::string(branch), std::string(id));
        } else if (name.starts_with("refs/remotes/")) {
            std::string_view short_name = name.substr(13);
            if (!short_name.empty() && !short_name.ends_with("/HEAD")) {
                snap.remote_branches.insert_or_assign(std::string(short_name), RemoteBranch{std::string(id)});
            }
        }
    });
    for (const auto& [name, id] : snap.local_heads) snap.local_branches.push_back(name);
    std::sort(snap.local_branches.begin(), snap.local_branches.end());
}

// Whether a kept listing names the ref HEAD's branch tracks today. The status names today's
// upstream in git's short form, and among the refs that exist only one answers to it: the first
// of the full names git tries for a short one ("refs/", "refs/tags/", "refs/heads/", "refs/remotes/",
// then "refs/remotes/…/HEAD") that is a ref, since git shortens a name only as far as no earlier
// one of them is a ref. With the ahead/behind line the upstream exists, so the kept name holds when
// it is that first one. A gone upstream, or one git could only give in full, may stand for another
// ref than the kept one: then the refs are listed afresh.
bool kept_upstream_holds(std::string_view listing, const std::string& branch, const std::optional<std::string>& upstream,
                         bool ab_known) {
    const std::string own = "refs/heads/" + branch;
    std::unordered_set<std::string_view> names;
    std::optional<std::string_view> tracked;
    for_each_line(listing, [&](std::string_view line) {
        const std::size_t nul = line.find('\0');
        if (nul == std::string_view::npos) return;
        const std::string_view name = line.substr(0, nul);
        names.insert(name);
        if (name != own) return;
        const std::size_t second = line.find('\0', nul + 1);
        tracked = second == std::string_view::npos ? std::string_view() : line.substr(second + 1);
    });
    // No upstream today: the kept listing must name none for the branch either.
    if (!upstream) return !tracked || tracked->empty();
    if (!tracked || !ab_known || upstream->starts_with("refs/")) return false;
    const std::string& u = *upstream;
    for (const std::string& full : {"refs/" + u, "refs/tags/" + u, "refs/heads/" + u, "refs/remotes/" + u,
                                    "refs/remotes/" + u + "/HEAD"}) {
        if (names.contains(full)) return *tracked == full;
    }
    return false;
}

bool has_ab_header(std::string_view status) {
    return status.starts_with("# branch.ab ") || status.find(std::string_view("\0# branch.ab ", 13)) != std::string_view::npos;
}

// HEAD's commit from the status header ("# branch.oid"): one git run fewer per read. None before
// the first commit ("(initial)") or without the header.
std::optional<std::string> branch_oid(std::string_view status) {
    constexpr std::string_view kOid = "# branch.oid ";
    std::size_t at = kOid.size();
    if (!status.starts_with(kOid)) {
        at = status.find(std::string_view("\0# branch.oid ", 14));
        if (at == std::string_view::npos) return std::nullopt;
        at += 1 + kOid.size();
    }
    std::string_view rest = status.substr(at);
    std::string_view id = unicode::trim(rest.substr(0, rest.find('\0')));
    if (id.empty() || id == "(initial)") return std::nullopt;
    return std::string(id);
}

// The status, with git's write-back of its refresh where it is due (index_write_back_due), on a
// private copy of the index put in place only while index.lock is free and the index unchanged.
// The write-back counts as live work from the copy to the removal of its folder: the end of the
// program waits for it rather than leave the folder, or index.lock in the middle of the swap. Once
// the close has begun it is not begun at all.
Result<std::string> read_status(const fs::path& root, IndexWriteBack write_back) {
    if (!index_write_back_due(root, write_back)) return git_bytes(root, snapshot_queries::kStatus);
    auto live = LiveWork::enter(current_work());
    if (!live) return git_bytes(root, snapshot_queries::kStatus);
    auto dirs = git_dirs(root);
    auto copy = dirs ? PrivateIndex::copy_of(dirs->git_dir / "index") : Result<PrivateIndex>(fail(""));
    if (!copy) return git_bytes(root, snapshot_queries::kStatus);
    EnvPairs env = copy->env();
    env.emplace_back("GIT_OPTIONAL_LOCKS", "1");
    auto status = git_bytes(root, snapshot_queries::kStatus, env);
    // The write-back is git's opportunistic one: a swap refused (another git at work) drops it.
    if (status) (void)copy->swap_in();
    return status;
}

Result<CommitList> read_log(const fs::path& root) {
    // The runner is called directly so the log bytes are moved into the list, not copied: the
    // output of a large history is hundreds of megabytes.
    auto out = command_output_with_env_timeout(root, snapshot_queries::kLog, kLogEnvironment, kGitTimeout);
    if (!out) return fail(out.error());
    if (!out->success()) return fail(git_error(snapshot_queries::kLog, *out));
    return CommitList::parse(std::move(out->out));
}

// The listing of every ref: the one kept in g_refs while the refs' files are as they were when it
// was taken (unless `may_keep` is false), else git's; whether it was kept.
std::pair<Result<std::string>, bool> list_refs(const fs::path& root, bool may_keep) {
    // Stamped before git lists: a ref that moves meanwhile makes the next stamp differ, so what is
    // kept under this one is never older than it.
    const std::optional<std::string> stamp = refs_fingerprint(root);
    if (stamp && may_keep) {
        if (std::optional<std::string> kept = g_refs.find(root.string(), *stamp)) return {std::move(*kept), true};
    }
    // git's bytes: the names in it are keys, and the upstream lookup must find the branch the
    // status named, not another one that decodes alike.
    Result<std::string> listed = git_bytes(root, snapshot_queries::kRefs);
    if (listed && stamp) g_refs.store(root.string(), *stamp, *listed);
    return {std::move(listed), false};
}

// What a read needs of the refs: the listing, and the log's other starting points read after it.
struct RefsRead {
    Result<std::string> listing;
    bool kept = false;  // from g_refs: its upstreams must still be checked against the status
    std::optional<std::string> starts;
};

RefsRead read_refs_state(const fs::path& root) {
    RefsRead read;
    std::tie(read.listing, read.kept) = list_refs(root, true);
    read.starts = log_inputs(root);
    return read;
}

// The log, or the one kept from a read under the same refs and starting points, which were read
// before the log runs: one that moves while it runs makes the next key differ.
Result<CommitList> read_log_of(const fs::path& root, const RefsRead& refs) {
    std::optional<std::string> key;
    if (refs.listing && refs.starts) key = *refs.listing + '\0' + *refs.starts;
    if (key) {
        if (std::optional<CommitList> kept = g_logs.find(root.string(), *key)) return std::move(*kept);
    }
    auto log = read_log(root);
    if (log && key) g_logs.store(root.string(), std::move(*key), *log);
    return log;
}

}  // namespace

void forget_cached_logs() {
    g_logs.clear();
    g_marks.clear();
    g_refs.clear();
}

namespace {

// git's top-level line without its line end; the path itself keeps its bytes (a folder name may
// end in a space, or in any byte but the slash).
std::string toplevel_line(std::string out) {
    if (out.ends_with('\n')) out.pop_back();
    return out;
}

constexpr const char* kLostRootReasonGone =
    "此目录中的 .git 已被删除、移走或损坏，Git 在这里已找不到这个仓库。";
constexpr const char* kLostRootReasonOther = "Git 现在把此目录当作另一个仓库的一部分，该仓库的顶层目录是：{}。";
constexpr const char* kLostRootReasonMissing = "此目录已不存在或无法访问（{}），可能已被移动、重命名或删除。";

std::string lost_root(const std::string& root, const std::string& reason) {
    return velto::format("{}{}\n\n{}为避免操作落到外层或其他仓库，velto 已停止读取此仓库，并拒绝对它执行任何操作。"
                         "请把 .git 恢复到此目录后点击“刷新”；如果仓库已移到别处，请用“打开仓库”从新位置打开。",
                         kLostRootPrefix, root, reason);
}

bool says_no_repository(std::string_view error) {
    const std::string lowered = unicode::ascii_lower(error);
    return lowered.find("not a git repository") != std::string::npos ||
           lowered.find("must be run in a work tree") != std::string::npos;
}

}  // namespace

std::optional<std::string> bare_repository_message(const std::string& folder) {
    // git is told the folder is its git folder: only the folder itself can answer "true", never a
    // bare repository around it, and no byte of the path goes into a list git splits.
    auto bare = git_bytes(fs::path(folder), {"rev-parse", "--is-bare-repository"}, {{"GIT_DIR", "."}});
    if (!bare || *bare != "true\n") return std::nullopt;
    return velto::format("{}{}\n\n裸仓库只保存提交历史和分支，没有可以查看、暂存或提交的工作区文件，velto 无法直接打开它。"
                         "请先将它克隆到新的本地目录，再打开克隆出的目录：可以在终端运行 git clone \"{}\" 新目录；"
                         "如果它来自远程服务器，也可以点击“克隆远程仓库”，从远程地址克隆。",
                         kBareRepositoryPrefix, folder, folder);
}

std::string path_as_named(const std::string& path) {
    std::error_code ec;
    if (fs::exists(fs::path(path), ec)) return path;
    return std::string(unicode::trim(path));
}

Result<fs::path> repo_root(const std::string& path) {
    const std::string named = path_as_named(path);
    std::error_code ec;
    fs::path canonical = fs::canonical(named, ec);
    if (ec) return fail(velto::format("无法打开仓库目录：{} ({})", named, ec.message()));
    if (!fs::is_directory(canonical, ec)) return fail("仓库路径不是目录。");

    // The user's choice: git looks above the folder as the user's own git would.
    auto top = git_bytes(canonical, {"rev-parse", "--show-toplevel"}, {users_ceiling()});
    if (!top) {
        // What held git there holds the next question as well.
        if (stopped_at_time_out(top.error())) return fail(top.error());
        if (auto bare = bare_repository_message(canonical.string())) return fail(std::move(*bare));
        if (unicode::ascii_lower(top.error()).find("not a git repository") != std::string::npos) {
            return fail(std::string(kNotRepositoryPrefix) + canonical.string() +
                        "\n\nGit 在此目录及其上级未找到仓库元数据。请选择已克隆的仓库目录或其子目录；如果本地只有项目文件，"
                        "请点击“克隆远程仓库”，将远程仓库克隆到新的本地目录。");
        }
        return fail(top.error());
    }
    fs::path root = fs::canonical(fs::path(toplevel_line(std::move(*top))), ec);
    if (ec) return fail("Git 返回了无效仓库根目录：" + ec.message());
    keep_runs_in(root);
    return root;
}

Result<fs::path> checked_root(const std::string& root) {
    std::error_code ec;
    // The root's own bytes first: a folder name may end in a blank. Blanks around a path that
    // names no folder are taken off, as repo_root takes them off.
    fs::path canonical = fs::canonical(fs::path(root), ec);
    if (ec) canonical = fs::canonical(fs::path(std::string(unicode::trim(root))), ec);
    if (ec) return fail(lost_root(root, velto::format(kLostRootReasonMissing, ec.message())));
    if (!fs::is_directory(canonical, ec)) return fail(lost_root(root, velto::format(kLostRootReasonMissing, "不是目录")));
    // Neither this run nor any later one in the root looks above it (runner.h): a root without a
    // repository of its own is refused by git itself, not answered for the repository around it.
    keep_runs_in(canonical);
    auto top = git_bytes(canonical, {"rev-parse", "--show-toplevel"});
    if (!top) {
        if (says_no_repository(top.error())) return fail(lost_root(root, kLostRootReasonGone));
        return fail(top.error());
    }
    const fs::path at = fs::canonical(fs::path(toplevel_line(std::move(*top))), ec);
    if (ec) return fail("Git 返回了无效仓库根目录：" + ec.message());
    if (at.native() != canonical.native()) return fail(lost_root(root, velto::format(kLostRootReasonOther, at.string())));
    return canonical;
}

Result<SnapshotPtr> read_repo(std::string path) {
    auto root = repo_root(path);
    if (!root) return fail(root.error());
    // Opening a repository clears what a program that ended left beside its index (one look into
    // the git folder): the staging or write-back that would clear it otherwise may never come.
    if (auto dirs = git_dirs(*root)) remove_stray_private_indexes(dirs->git_dir / "index");
    return snapshot(*root);
}

Result<SnapshotPtr> snapshot(const fs::path& root, IndexWriteBack write_back) {
    // What is read is the root's own repository or nothing (runner.h).
    keep_runs_in(root);
    auto snap = std::make_shared<Snapshot>();
    snap->root = root.string();

    // The git lines that need nothing of one another run side by side: the refs (then the log,
    // which they key) beside the status; the marks follow once both the status and the refs are
    // in. Each line does this thread's work, so the close ends them all, and every one has ended
    // before this returns (the futures wait when they go).
    std::shared_future<RefsRead> refs_line = start_beside([&root] { return read_refs_state(root); }).share();
    // A listing git refused leaves the log to this thread, once the status has answered: git
    // refuses every run alike (its configuration, say), and a read it refuses then takes the time
    // of one git run, not of a log run after the refused listing.
    std::future<std::optional<Result<CommitList>>> log_line =
        start_beside([&root, refs_line]() -> std::optional<Result<CommitList>> {
            const RefsRead& refs = refs_line.get();
            if (!refs.listing) return std::nullopt;
            return read_log_of(root, refs);
        });

    // git's bytes: the paths in it go back into git and onto the file system as they are.
    auto status = read_status(root, write_back);
    if (!status) {
        // git found no repository of the root's own (it never looks above the root): that is said
        // as checked_root says it, so the automatic refresh knows to stop. A status stopped at its
        // time-out is not asked about: what held it would hold the check as long again.
        if (stopped_at_time_out(status.error())) return fail(status.error());
        if (auto own = checked_root(root.string()); !own && own.error().starts_with(kLostRootPrefix)) {
            return fail(std::move(own.error()));
        }
        return fail(status.error());
    }
    ParsedStatus parsed = parse_status(*status);
    snap->branch = std::move(parsed.branch);
    snap->upstream = std::move(parsed.upstream);
    snap->ahead = parsed.ahead;
    snap->behind = parsed.behind;
    snap->files = std::move(parsed.files);
    snap->head = branch_oid(*status);
    snap->ab_known = has_ab_header(*status);

    const RefsRead& kept_or_listed = refs_line.get();
    Result<std::string> relisted;
    const Result<std::string>* refs = &kept_or_listed.listing;
    if (kept_or_listed.kept && !kept_upstream_holds(**refs, snap->branch, snap->upstream, snap->ab_known)) {
        relisted = list_refs(root, false).first;
        refs = &relisted;
    }
    std::map<std::string, std::string, std::less<>> upstreams;
    if (*refs) read_refs(**refs, *snap, upstreams);
    // git shortens the status line's upstream only as far as it stays unambiguous ("remotes/o/x"
    // beside a local branch "o/x"): the full ref of HEAD's branch says exactly which one it is.
    if (auto it = upstreams.find(snap->branch); it != upstreams.end() && it->second.starts_with("refs/remotes/")) {
        snap->upstream = it->second.substr(13);
    }

    // The refs and the other starting points of `log --all` (which also bound what the sync marks
    // count: grafts, the shallow boundary) are read before the marks: one that moves in between
    // makes the next key differ, so a stale answer is never kept under a newer state.
    std::optional<std::string> refs_state;
    if (*refs && kept_or_listed.starts) {
        refs_state = **refs + '\0' + (snap->head ? "HEAD " + *snap->head : "no HEAD") + '\0' + *kept_or_listed.starts;
    }

    const MarksFor marks_for{snap->branch, snap->head, snap->upstream, snap->ab_known};
    std::optional<CachedMarks> kept;
    if (refs_state) kept = g_marks.find(snap->root, *refs_state);
    if (kept && kept->of == marks_for) {
        snap->incoming = kept->incoming;
    } else {
        snap->incoming = native_sync_marks::read(root, snap->branch, snap->head, snap->upstream, snap->ab_known);
        if (refs_state && !snap->incoming.notice) g_marks.store(snap->root, *refs_state, CachedMarks{marks_for, snap->incoming});
    }

    std::optional<Result<CommitList>> logged = log_line.get();
    Result<CommitList> commits = logged ? std::move(*logged) : read_log_of(root, kept_or_listed);
    if (!commits) return fail(commits.error());
    snap->commits = std::move(*commits);
    snap->changed_count = static_cast<std::uint32_t>(snap->files.size());
    return snap;
}

Result<SnapshotPtr> refresh_after_mutation(const fs::path& root) {
    WorkScope reading(Work::Reads);  // the write is done: a close may end the read that shows it
    auto snap = snapshot(root);
    if (!snap) {
        return fail(std::string(kRefreshFailedPrefix) + snap.error() + "\n请点击刷新核对最新状态，避免重复执行操作。");
    }
    return snap;
}

}  // namespace velto

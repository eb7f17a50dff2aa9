#include "git/local_writes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

#include <unordered_map>
#include <unordered_set>

#include "git/private_index.h"
#include "git/rev_parse.h"
#include "git/runner.h"
#include "git/status.h"
#include "util/format.h"
#include "util/posix.h"
#include "util/unicode.h"

namespace velto {

namespace {

std::optional<std::size_t> g_path_budget;

bool has_head(const std::filesystem::path& root) { return verified_id(root, "HEAD").has_value(); }

// Every branch operation here ends the same way: the write has happened, so what the caller gets
// is the repository as it is now.
Result<SnapshotPtr> write_then_refresh(const std::filesystem::path& root, const Args& args) {
    if (auto done = git_owned(root, args); !done) return fail(done.error());
    return refresh_after_mutation(root);
}

Result<SnapshotPtr> switch_branch(const std::string& repo_path, const std::string& name, Args args) {
    auto root = checked_root(repo_path);
    if (!root) return fail(root.error());
    if (auto valid = validate_branch_name(name); !valid) return fail(valid.error());
    args.push_back(name);
    return write_then_refresh(*root, args);
}

}  // namespace

Result<std::vector<std::string>> with_rename_sources(const std::filesystem::path& root,
                                                     const std::vector<std::string>& paths) {
    // The same status the user's file list came from, so a pair counts as a rename exactly when it
    // was shown as one.
    auto status = git_bytes(root, {"status", "--porcelain=2", "--untracked-files=no", "-z"});
    if (!status) return fail(status.error());
    std::unordered_map<std::string, std::string> source_of;
    for (const RepoFile& file : parse_status(*status).files) {
        // A copy ("m") leaves its source where it was: that path is not part of the change.
        if (file.staged && file.orig_path && file.status != "m") source_of.emplace(file.path, *file.orig_path);
    }
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    auto take = [&](const std::string& path) {
        if (seen.insert(path).second) out.push_back(path);
    };
    for (const auto& path : paths) {
        take(path);
        if (auto it = source_of.find(path); it != source_of.end()) take(it->second);
    }
    return out;
}

std::vector<std::vector<std::string>> path_batches(const std::vector<std::string>& paths, std::size_t budget) {
    std::vector<std::vector<std::string>> out;
    std::size_t used = 0;
    for (const auto& path : paths) {
        const std::size_t cost = path.size() + 1 + sizeof(char*);
        if (out.empty() || (used + cost > budget && !out.back().empty())) {
            out.emplace_back();
            used = 0;
        }
        out.back().push_back(path);
        used += cost;
    }
    return out;
}

namespace {

// A path that only names a file: relative, no empty, "." or ".." component, no trailing slash,
// nothing git would quote, and no component git's path check could take for its own folder or
// for ".gitmodules" (".git…" in any case, NTFS short names with "~"): git add refuses those where
// update-index only prints "Ignoring path" and goes on.
bool plain_relative(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (part.size() >= 4 && part[0] == '.' && (part[1] | 0x20) == 'g' && (part[2] | 0x20) == 'i' &&
            (part[3] | 0x20) == 't') {
            return false;
        }
        // Names git quotes in its listings go the long way (see ignored_among).
        for (unsigned char ch : part) {
            if (ch < 0x20 || ch == 0x7f || ch == '"' || ch == '\\' || ch == '~') return false;
        }
        start = end + 1;
    }
    return true;
}

// The index as `ls-files -t -s -z` lists it, read once per staging.
struct IndexListing {
    std::string bytes;
    // The file type (mode & S_IFMT) of each path's entries; 0 when its stages disagree.
    std::unordered_map<std::string_view, unsigned> type_of;
    // Every folder some entry lies in.
    std::unordered_set<std::string_view> folders;
    bool skip_worktree = false;
};

// Fills `out` in place: its maps hold views into its own bytes.
Result<void> read_index_listing(const std::filesystem::path& root, const EnvPairs& env, IndexListing& out) {
    auto listed = git_bytes(root, {"ls-files", "-t", "-s", "-z"}, env);
    if (!listed) return fail(listed.error());
    out.bytes = std::move(*listed);
    std::string_view rest = out.bytes;
    while (!rest.empty()) {
        const std::size_t nul = rest.find('\0');
        std::string_view record = rest.substr(0, nul);
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
        // "<tag> <mode> <object> <stage>\t<path>"
        const std::size_t tab = record.find('\t');
        if (tab == std::string_view::npos || record.size() < 4) return fail("无法读取暂存区列表。");
        if (record[0] == 'S') out.skip_worktree = true;
        unsigned mode = 0;
        for (std::size_t i = 2; i < tab && record[i] >= '0' && record[i] <= '7'; ++i) mode = mode * 8 + (record[i] - '0');
        const std::string_view path = record.substr(tab + 1);
        const unsigned type = mode & S_IFMT;
        auto [it, fresh] = out.type_of.emplace(path, type);
        if (!fresh && it->second != type) it->second = 0;
        for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
             slash = path.rfind('/', slash - 1)) {
            if (!out.folders.insert(path.substr(0, slash)).second) break;  // its parents are in too
        }
    }
    return {};
}

// Which of `paths` may be written into the index by name, without git's path matching: files and
// links that stand, right now, below real folders of this work tree (no link, no nested repository
// on the way), whose index entries, if any, have the same type, with no entry below them and none
// in place of a folder above them. The rest keeps git add's own handling and refusals (a folder, a
// missing or ignored path, a path beyond a link or inside a submodule or outside the tree, a file
// that takes the place of a tracked folder or the other way round).
std::vector<bool> directly_stageable(const std::filesystem::path& root, const std::vector<std::string>& paths,
                                     const IndexListing& index) {
    std::unordered_map<std::string, bool> folder_ok{{"", true}};
    auto folder_fine = [&](const std::string& folder, auto& self) -> bool {
        if (auto it = folder_ok.find(folder); it != folder_ok.end()) return it->second;
        std::size_t slash = folder.rfind('/');
        bool ok = self(slash == std::string::npos ? std::string() : folder.substr(0, slash), self);
        struct stat st {};
        ok = ok && !index.type_of.contains(folder) && ::lstat((root / folder).c_str(), &st) == 0 &&
             S_ISDIR(st.st_mode) && ::lstat((root / folder / ".git").c_str(), &st) != 0;
        folder_ok.emplace(folder, ok);
        return ok;
    };
    std::vector<bool> out(paths.size(), false);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        if (!plain_relative(path) || index.folders.contains(path)) continue;
        std::size_t slash = path.rfind('/');
        if (!folder_fine(slash == std::string::npos ? std::string() : path.substr(0, slash), folder_fine)) continue;
        struct stat st {};
        if (::lstat((root / path).c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) continue;
        auto entry = index.type_of.find(path);
        out[i] = entry == index.type_of.end() || entry->second == (st.st_mode & S_IFMT);
    }
    return out;
}

// The ones among `paths` that an ignore rule matches, tracked or not. git add stages a tracked file
// inside an ignored folder but still names the folder and fails; such paths keep git add's outcome.
Result<std::unordered_set<std::string>> ignored_among(const std::filesystem::path& root,
                                                      const std::vector<std::string>& paths, const EnvPairs& env) {
    // check-ignore refuses literal pathspecs, and reads a leading ":" as pathspec magic (":!x" is
    // refused, ":x" asks about "x"). After "./" no name starts with ":"; git answers with each
    // argument as given.
    std::vector<std::string> asked;
    asked.reserve(paths.size());
    for (const auto& path : paths) asked.push_back("./" + path);
    std::unordered_set<std::string> out;
    for (const auto& batch : path_batches(asked, local_writes_testing::path_budget())) {
        // Without standard input git prints a line a path; the paths asked about are none that
        // it would quote, so each line is the path itself.
        Args args{"-c", "core.quotePath=false", "check-ignore", "--no-index", "--"};
        args.insert(args.end(), batch.begin(), batch.end());
        auto ran = command_output_with_env_timeout(root, args, env, kGitTimeout);
        if (!ran) return fail(ran.error());
        // Exit 1 with nothing said: none of them is ignored.
        const bool none = WIFEXITED(ran->status) && WEXITSTATUS(ran->status) == 1 && unicode::trim(ran->err).empty();
        if (!ran->success() && !none) return fail(git_error(args, *ran));
        std::string_view rest = ran->out;
        while (!rest.empty()) {
            std::size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            if (!line.starts_with("./")) return fail(git_error(args, *ran));
            out.emplace(line.substr(2));
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        }
    }
    return out;
}

std::string one_per_line(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) out += (out.empty() ? "" : "\n") + text;
    return out;
}

// Runs `head` over `targets` in batches, with the outcome one run over them all would have: git
// add ends with 1 when it refused some paths (ignored ones) after staging the rest, so the later
// batches still run and the refusals come back at the end. Anything else that fails ends the work
// there, and says how far it got.
Result<void> run_batches(const std::filesystem::path& root, const Args& head, const std::vector<std::string>& targets,
                         bool stage, std::size_t& done, std::size_t total) {
    std::vector<std::string> refusals;
    for (const auto& batch : path_batches(targets, local_writes_testing::path_budget())) {
        Args args = head;
        args.insert(args.end(), batch.begin(), batch.end());
        auto ran = command_output_with_env_timeout(root, args, {}, kGitTimeout);
        if (ran && (ran->success() || (stage && WIFEXITED(ran->status) && WEXITSTATUS(ran->status) == 1))) {
            if (!ran->success()) refusals.push_back(git_error(args, *ran));
            done += batch.size();
            continue;
        }
        refusals.push_back(ran ? git_error(args, *ran) : ran.error());
        if (done == 0) return fail(refusals.back());
        return fail(format("前 {} 个文件已{}，其余 {} 个没有处理：{}\n请点击刷新核对最新状态。", done,
                           stage ? "暂存" : "取消暂存", total - done, one_per_line(refusals)));
    }
    if (refusals.empty()) return {};
    return fail(one_per_line(refusals));
}

std::size_t g_bulk_threshold = kBulkStageThreshold;

// Settings under which git add treats chosen paths in a way writing them by name does not: sparse
// rules, folding a new path onto a folder of another case, going on past a file it cannot add,
// names that look like ".git" on HFS, an index git splits as it writes (whose shared part a copy
// cannot follow). Any of them set (or a value git cannot read, which git add would then report)
// keeps the whole staging with git add.
bool settings_allow_by_name(const std::filesystem::path& root) {
    const Args args{"config", "-z", "--type=bool", "--get-regexp",
                    "^(core\\.sparsecheckout|core\\.ignorecase|core\\.protecthfs|core\\.splitindex|add\\.ignoreerrors|"
                    "add\\.ignore-errors)$"};
    auto ran = command_output_with_env_timeout(root, args, {}, kGitTimeout);
    if (!ran) return false;
    if (WIFEXITED(ran->status) && WEXITSTATUS(ran->status) == 1 && ran->out.empty()) return true;  // none set
    if (!ran->success()) return false;
    // "<key>\n<value>\0" each; every occurrence counts, whichever file it comes from.
    std::string_view rest = ran->out;
    while (!rest.empty()) {
        const std::size_t nul = rest.find('\0');
        std::string_view entry = rest.substr(0, nul);
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
        if (entry.substr(entry.find('\n') + 1) != "false") return false;
    }
    return true;
}

// Where git keeps this work tree's index, and whether a sparse-checkout definition lies beside it.
struct IndexPlace {
    std::filesystem::path index;
    bool sparse_definition = false;
};

std::optional<IndexPlace> index_place(const std::filesystem::path& root) {
    auto located = git_text(root, {"rev-parse", "--git-path", "index", "--git-path", "info/sparse-checkout"});
    if (!located) return std::nullopt;
    std::string_view text = *located;
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos || !text.ends_with('\n')) return std::nullopt;
    std::string_view index = text.substr(0, nl), sparse = text.substr(nl + 1, text.size() - nl - 2);
    if (index.empty() || sparse.empty() || sparse.find('\n') != std::string_view::npos) return std::nullopt;
    IndexPlace out{root / std::filesystem::path(std::string(index))};
    struct stat st {};
    out.sparse_definition = ::lstat((root / std::filesystem::path(std::string(sparse))).c_str(), &st) == 0;
    return out;
}

// Runs `head` over `paths` in batches on the copy. git add ends with 1 when it refused some paths
// (ignored ones) after staging the rest: that run counts, and its message is kept for the end.
// Anything else that fails ends the staging.
Result<void> run_on_copy(const std::filesystem::path& root, const Args& head, const std::vector<std::string>& paths,
                         const EnvPairs& env, bool partial_refusals, std::vector<std::string>& refusals) {
    for (const auto& batch : path_batches(paths, local_writes_testing::path_budget())) {
        Args args = head;
        args.insert(args.end(), batch.begin(), batch.end());
        auto ran = command_output_with_env_timeout(root, args, env, kGitTimeout);
        if (!ran) return fail(ran.error());
        if (ran->success()) continue;
        if (partial_refusals && WIFEXITED(ran->status) && WEXITSTATUS(ran->status) == 1) {
            refusals.push_back(git_error(args, *ran));
            continue;
        }
        return fail(git_error(args, *ran));
    }
    return {};
}

enum class Attempt { Staged, IndexMoved, ToGitAdd };

// One staging of `targets` on a private copy of the index, swapped in only when every run went
// through: one git add stages everything or, when it dies, nothing, and so does this. Refusals
// that git add makes after staging the rest (ignored paths) come back as the failure, with the
// rest staged.
Result<Attempt> stage_on_copy(const std::filesystem::path& root, const std::filesystem::path& index_file,
                              const std::vector<std::string>& targets, const Args& add_head) {
    auto copy = PrivateIndex::copy_of(index_file);
    if (!copy) return Attempt::ToGitAdd;
    const EnvPairs env = copy->env();
    IndexListing index;
    if (auto read = read_index_listing(root, env, index); !read) return fail(read.error());
    // git add leaves entries outside the sparse checkout alone and refuses paths that meet them.
    if (index.skip_worktree) return Attempt::ToGitAdd;

    // git add matches every file of the tree against every path it is given: tens of thousands of
    // chosen files take minutes. Plain files are written into the index by name instead, which is
    // what git add would do with them; everything git add could refuse or treat otherwise still
    // goes to git add, so its refusals and messages stay its own. git add's run goes first: what
    // it refuses as a whole (a path outside the tree, beyond a link, matching nothing) is refused
    // before the slow part, and ignored files go with it so that it names them all at once.
    const std::vector<bool> direct = directly_stageable(root, targets, index);
    std::vector<std::string> by_name, through_add;
    for (std::size_t i = 0; i < targets.size(); ++i) (direct[i] ? by_name : through_add).push_back(targets[i]);
    auto ignored = ignored_among(root, by_name, env);
    if (!ignored) return fail(ignored.error());
    if (!ignored->empty()) {
        std::vector<std::string> kept;
        for (auto& path : by_name) (ignored->count(path) ? through_add : kept).push_back(std::move(path));
        by_name = std::move(kept);
    }
    std::vector<std::string> refusals;
    if (auto ran = run_on_copy(root, add_head, through_add, env, true, refusals); !ran) return fail(ran.error());
    const Args by_name_head{"--literal-pathspecs", "update-index", "--add", "--"};
    if (auto ran = run_on_copy(root, by_name_head, by_name, env, false, refusals); !ran) return fail(ran.error());
    auto swapped = copy->swap_in();
    if (!swapped) return fail(swapped.error());
    // Another git holds the index: git add says so in its own words. Where no rename can claim
    // the lock, git add stages by its own protocol.
    if (*swapped == PrivateIndex::Swap::Locked || *swapped == PrivateIndex::Swap::CannotClaim) return Attempt::ToGitAdd;
    if (*swapped == PrivateIndex::Swap::IndexMoved) return Attempt::IndexMoved;
    if (refusals.empty()) return Attempt::Staged;
    return fail(one_per_line(refusals));
}

// Staging many paths, with the result one git add of them all would give. Falls back to git add
// itself (none) wherever the by-name route could differ from it, and when the index keeps moving
// under the copy (another git at work).
std::optional<Result<void>> stage_many(const std::filesystem::path& root, const std::vector<std::string>& targets,
                                       const Args& add_head) {
    if (!settings_allow_by_name(root)) return std::nullopt;
    auto place = index_place(root);
    if (!place || place->sparse_definition) return std::nullopt;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A git at work on the index would refuse the swap at the end: git add says so at once.
        std::filesystem::path lock = git_lock_target(place->index);
        lock += ".lock";
        if (struct stat st {}; ::lstat(lock.c_str(), &st) == 0) return std::nullopt;
        auto staged = stage_on_copy(root, place->index, targets, add_head);
        if (!staged) return Result<void>(fail(staged.error()));
        if (*staged == Attempt::Staged) return Result<void>{};
        if (*staged == Attempt::ToGitAdd) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

Result<void> add_paths(const std::filesystem::path& root, const std::vector<std::string>& paths, bool stage) {
    Args head{"--literal-pathspecs"};
    std::vector<std::string> targets = paths;
    if (stage) {
        head.push_back("add");
    } else if (has_head(root)) {
        head.insert(head.end(), {"restore", "--staged"});
        auto whole = with_rename_sources(root, paths);
        if (!whole) return fail(whole.error());
        targets = std::move(*whole);
    } else {
        // Without a commit there is nothing to restore from, and no rename either.
        head.insert(head.end(), {"rm", "--cached", "--force"});
    }
    head.push_back("--");
    if (stage && targets.size() >= g_bulk_threshold) {
        if (auto staged = stage_many(root, targets, head)) return *staged;
    }
    std::size_t done = 0;
    return run_batches(root, head, targets, stage, done, targets.size());
}

Result<void> validate_branch_name(std::string_view name) {
    std::string_view trimmed = unicode::trim(name);
    bool valid = !trimmed.empty() && trimmed.front() != '-' && trimmed.find_first_of("\r\n") == std::string_view::npos &&
                 trimmed.find("..") == std::string_view::npos && trimmed.back() != '.' &&
                 // git expands "@{-1}" and friends before it checks a name, and a branch named "@"
                 // would stand for HEAD on every later command line.
                 trimmed != "@" && trimmed.find("@{") == std::string_view::npos;
    if (!valid) return fail("分支名称无效。");
    return {};
}

Result<SnapshotPtr> create_branch(const std::string& repo_path, const std::string& name) {
    return switch_branch(repo_path, name, {"switch", "-c"});
}

Result<SnapshotPtr> checkout_branch(const std::string& repo_path, const std::string& name) {
    // Without --no-guess a local branch deleted meanwhile would silently come back from a
    // remote-tracking branch of the same name, and the job would report a plain switch.
    return switch_branch(repo_path, name, {"switch", "--no-guess"});
}

Result<std::optional<std::string>> head_branch(const std::filesystem::path& root) {
    const Args args{"symbolic-ref", "--quiet", "HEAD"};
    auto out = command_output_with_env_timeout(root, args, {}, kGitTimeout);
    if (!out) return fail(out.error());
    // Exit 1 with nothing said is git's answer for a detached HEAD.
    if (!out->success()) {
        if (WIFEXITED(out->status) && WEXITSTATUS(out->status) == 1 && unicode::trim(out->err).empty()) {
            return std::optional<std::string>{};
        }
        return fail(git_error(args, *out));
    }
    std::string_view ref = out->out;
    if (ref.ends_with('\n')) ref.remove_suffix(1);
    if (!ref.starts_with("refs/heads/") || ref.size() == 11) return std::optional<std::string>{};
    return std::optional<std::string>{std::string(ref.substr(11))};
}

Result<SnapshotPtr> checkout_remote_branch(const std::string& repo_path, const std::string& remote_branch,
                                           const std::string& local_name, std::string_view expected_oid) {
    auto root = checked_root(repo_path);
    if (!root) return fail(root.error());
    if (auto valid = validate_branch_name(local_name); !valid) return fail(valid.error());
    if (remote_branch.find('/') == std::string::npos || remote_branch.starts_with('-')) {
        return fail("远程分支名称无效。");
    }
    if (auto ok = git_text(*root, {"check-ref-format", "--branch", local_name}); !ok) return fail(ok.error());
    // The full name from here on: a short name could resolve to a local branch or a tag first.
    const std::string ref = "refs/remotes/" + remote_branch;
    if (auto ok = git_text(*root, {"check-ref-format", ref}); !ok) return fail(ok.error());
    auto tip = verified_id(*root, ref);
    if (!tip) return fail(tip.error());
    if (*tip != expected_oid) return fail("远程分支的提交已变化，请刷新后重新检出。");
    return write_then_refresh(*root, {"switch", "--track", "-c", local_name, ref});
}

}  // namespace velto

namespace velto::local_writes_testing {
void set_path_budget(std::optional<std::size_t> bytes) { g_path_budget = bytes; }
void set_bulk_stage_threshold(std::optional<std::size_t> paths) { g_bulk_threshold = paths.value_or(kBulkStageThreshold); }
std::size_t path_budget() { return g_path_budget.value_or(kPathArgumentBudget); }
}  // namespace velto::local_writes_testing

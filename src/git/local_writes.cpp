#include "git/local_writes.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <unordered_map>
#include <unordered_set>

#include "git/rev_parse.h"
#include "git/runner.h"
#include "git/status.h"
#include "util/format.h"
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
    auto root = repo_root(repo_path);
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
    auto status = git_text(root, {"status", "--porcelain=2", "--untracked-files=no", "-z"});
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
// nothing git would quote.
bool plain_relative(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part == ".git") return false;
        // Names git quotes in its listings go the long way (see ignored_among).
        for (unsigned char ch : part) {
            if (ch < 0x20 || ch == 0x7f || ch == '"' || ch == '\\') return false;
        }
        start = end + 1;
    }
    return true;
}

// Which of `paths` may be written into the index by name, without git's path matching: files and
// links that stand, right now, below real folders of this work tree (no link, no nested repository
// on the way). The rest keeps git add's own handling and refusals (a folder, a missing or
// ignored path, a path beyond a link or inside a submodule or outside the tree).
std::vector<bool> directly_stageable(const std::filesystem::path& root, const std::vector<std::string>& paths) {
    std::unordered_map<std::string, bool> folder_ok{{"", true}};
    auto folder_fine = [&](const std::string& folder, auto& self) -> bool {
        if (auto it = folder_ok.find(folder); it != folder_ok.end()) return it->second;
        std::size_t slash = folder.rfind('/');
        bool ok = self(slash == std::string::npos ? std::string() : folder.substr(0, slash), self);
        struct stat st {};
        ok = ok && ::lstat((root / folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
             ::lstat((root / folder / ".git").c_str(), &st) != 0;
        folder_ok.emplace(folder, ok);
        return ok;
    };
    std::vector<bool> out(paths.size(), false);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        if (!plain_relative(path)) continue;
        std::size_t slash = path.rfind('/');
        if (!folder_fine(slash == std::string::npos ? std::string() : path.substr(0, slash), folder_fine)) continue;
        struct stat st {};
        out[i] = ::lstat((root / path).c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
    }
    return out;
}

// The untracked ones among `paths` that an ignore rule matches (tracked files never are).
Result<std::unordered_set<std::string>> ignored_among(const std::filesystem::path& root,
                                                      const std::vector<std::string>& paths) {
    std::unordered_set<std::string> out;
    for (const auto& batch : path_batches(paths, local_writes_testing::path_budget())) {
        // Without standard input git prints a line a path; the paths asked about are none that
        // it would quote, so each line is the path itself.
        Args args{"-c", "core.quotePath=false", "check-ignore", "--"};
        args.insert(args.end(), batch.begin(), batch.end());
        auto ran = command_output_with_env_timeout(root, args, {}, kGitTimeout);
        if (!ran) return fail(ran.error());
        // Exit 1 with nothing said: none of them is ignored.
        const bool none = WIFEXITED(ran->status) && WEXITSTATUS(ran->status) == 1 && unicode::trim(ran->err).empty();
        if (!ran->success() && !none) return fail(git_error(args, *ran));
        std::string_view rest = ran->out;
        while (!rest.empty()) {
            std::size_t nl = rest.find('\n');
            out.emplace(rest.substr(0, nl));
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        }
    }
    return out;
}

Result<void> run_batches(const std::filesystem::path& root, const Args& head, const std::vector<std::string>& targets,
                         bool stage, std::size_t& done, std::size_t total) {
    for (const auto& batch : path_batches(targets, local_writes_testing::path_budget())) {
        Args args = head;
        args.insert(args.end(), batch.begin(), batch.end());
        if (auto ran = git_owned(root, args); !ran) {
            if (done == 0) return fail(ran.error());
            return fail(format("前 {} 个文件已{}，其余 {} 个没有处理：{}\n请点击刷新核对最新状态。", done,
                               stage ? "暂存" : "取消暂存", total - done, ran.error()));
        }
        done += batch.size();
    }
    return {};
}

std::size_t g_bulk_threshold = kBulkStageThreshold;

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
    std::size_t done = 0;
    if (!stage || targets.size() < g_bulk_threshold) return run_batches(root, head, targets, stage, done, targets.size());

    // git add matches every file of the tree against every path it is given: tens of thousands of
    // chosen files take minutes. Plain files are written into the index by name instead, which is
    // what git add would do with them; everything git add could refuse or treat otherwise still
    // goes to git add, so its refusals and messages stay its own.
    // In git add's order of refusals: what it refuses as a whole (a path outside the tree, beyond
    // a link, matching nothing) is tried first, before anything else is staged; ignored files last,
    // as git add stages the others before it names them.
    const std::vector<bool> direct = directly_stageable(root, targets);
    std::vector<std::string> by_name, through_add, ignored_ones;
    for (std::size_t i = 0; i < targets.size(); ++i) (direct[i] ? by_name : through_add).push_back(targets[i]);
    auto ignored = ignored_among(root, by_name);
    if (!ignored) return fail(ignored.error());
    if (!ignored->empty()) {
        std::vector<std::string> kept;
        for (auto& path : by_name) (ignored->count(path) ? ignored_ones : kept).push_back(std::move(path));
        by_name = std::move(kept);
    }
    if (auto ran = run_batches(root, head, through_add, stage, done, targets.size()); !ran) return ran;
    if (auto ran = run_batches(root, {"update-index", "--add", "--"}, by_name, stage, done, targets.size()); !ran) {
        return ran;
    }
    return run_batches(root, head, ignored_ones, stage, done, targets.size());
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
    auto root = repo_root(repo_path);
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

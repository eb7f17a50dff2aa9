#include "git/local_writes.h"

#include <sys/wait.h>

#include <unordered_map>
#include <unordered_set>

#include "git/runner.h"
#include "git/status.h"
#include "util/format.h"
#include "util/unicode.h"

namespace velto {

namespace {

std::optional<std::size_t> g_path_budget;

bool has_head(const std::filesystem::path& root) { return git_text(root, {"rev-parse", "--verify", "HEAD"}).has_value(); }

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
    for (const auto& batch : path_batches(targets, local_writes_testing::path_budget())) {
        Args args = head;
        args.insert(args.end(), batch.begin(), batch.end());
        if (auto ran = git_owned(root, args); !ran) {
            if (done == 0) return fail(ran.error());
            return fail(format("前 {} 个文件已{}，其余 {} 个没有处理：{}\n请点击刷新核对最新状态。", done,
                               stage ? "暂存" : "取消暂存", targets.size() - done, ran.error()));
        }
        done += batch.size();
    }
    return {};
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
    auto tip = git_text(*root, {"rev-parse", "--verify", ref});
    if (!tip) return fail(tip.error());
    if (unicode::trim(*tip) != expected_oid) return fail("远程分支的提交已变化，请刷新后重新检出。");
    return write_then_refresh(*root, {"switch", "--track", "-c", local_name, ref});
}

}  // namespace velto

namespace velto::local_writes_testing {
void set_path_budget(std::optional<std::size_t> bytes) { g_path_budget = bytes; }
std::size_t path_budget() { return g_path_budget.value_or(kPathArgumentBudget); }
}  // namespace velto::local_writes_testing

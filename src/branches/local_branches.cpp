// Local branch writes: delete, rename and set the upstream, each after reading again what the
// user confirmed. Every git command line of these operations is built in this file.
#include "branches/branch_git.h"
#include "branches/branch_operations.h"
#include "git/local_writes.h"
#include "git/runner.h"
#include "util/format.h"
#include "util/lines.h"
#include "util/unicode.h"

namespace velto::native_branch_tree {

namespace fs = std::filesystem;
using detail::expect_tip;

namespace {

constexpr std::string_view kHeads = "refs/heads/";
constexpr std::string_view kRemotes = "refs/remotes/";

std::string heads(std::string_view name) { return std::string(kHeads) + std::string(name); }

// The worktree (its path) that has `name` checked out, if any; `branch -D` refuses those too.
Result<std::optional<std::string>> worktree_with_branch(const fs::path& root, std::string_view name) {
    // Bytes: the branch line is compared with the name's own ref.
    auto list = git_bytes(root, {"worktree", "list", "--porcelain", "-z"});
    if (!list) return fail(list.error());
    const std::string wanted = "branch " + heads(name);
    std::string_view path;
    std::optional<std::string> found;
    detail::for_each_part(*list, '\0', [&](std::string_view field) {
        if (field.starts_with("worktree ")) path = field.substr(9);
        if (field == wanted && !found) found = std::string(path);
    });
    return found;
}

// Whether the repository's own configuration holds any "branch.<name>.<key>" entry. Compared by
// name, not by a pattern: branch names hold dots and other pattern characters.
Result<bool> has_branch_section(const fs::path& root, std::string_view name) {
    auto keys = git_bytes(root, {"config", "--local", "--null", "--name-only", "--list"});
    if (!keys) return fail(keys.error());
    const std::string prefix = "branch." + std::string(name) + ".";
    bool found = false;
    detail::for_each_part(*keys, '\0', [&](std::string_view key) {
        found = found || (key.starts_with(prefix) && key.find('.', prefix.size()) == std::string_view::npos);
    });
    return found;
}

// The forced delete of a backup branch as a compare-and-swap: `branch -D` would delete whatever
// the branch holds by then, a commit added after the check included, reflog and all.
Result<void> delete_exact_tip(const fs::path& root, const std::string& name, const std::string& tip) {
    auto elsewhere = worktree_with_branch(root, name);
    if (!elsewhere) return fail(elsewhere.error());
    if (*elsewhere) {
        return fail(velto::format("此分支已在工作树 {} 中检出，不能删除；请先在那里切换到其他分支。",
                                  unicode::from_utf8_lossy(**elsewhere)));
    }
    auto section = has_branch_section(root, name);
    if (!section) return fail(section.error());
    if (auto gone = git_owned(root, {"update-ref", "-d", heads(name), tip}); !gone) {
        return fail(velto::format("删除本地分支失败：{}", gone.error()));
    }
    // As `branch -D` does: a later branch of this name must not inherit the old upstream.
    if (*section) {
        if (auto removed = git_owned(root, {"config", "--local", "--remove-section", "branch." + name}); !removed) {
            return fail(velto::format("{}本地分支已删除，但其配置未能移除：{}\n请点击刷新核对最新状态。", kRefreshFailedPrefix,
                                      removed.error()));
        }
    }
    return {};
}

}  // namespace

Result<std::optional<std::string>> branch_upstream(const fs::path& root, std::string_view name) {
    // Full names: git's short forms grow a "remotes/" or "heads/" as soon as a local branch or a
    // tag shares the name, and the guards comparing them would miss. The branch's own line is
    // picked by its full name, since the pattern also matches branches below it.
    auto out = git_bytes(root, {"for-each-ref", "--format=%(refname)%00%(upstream)", heads(name)});
    if (!out) return fail(out.error());
    const std::string own = heads(name);
    std::optional<std::string> found;
    for_each_line(*out, [&](std::string_view line) {
        std::size_t sep = line.find('\0');
        if (sep == std::string_view::npos || line.substr(0, sep) != own) return;
        std::string_view upstream = line.substr(sep + 1);
        if (upstream.starts_with(kRemotes) && upstream.size() > kRemotes.size()) upstream.remove_prefix(kRemotes.size());
        if (!upstream.empty()) found = std::string(upstream);
    });
    return found;
}

Result<RemoteBranchParts> remote_branch_parts(std::string_view name) {
    std::size_t slash = name.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == name.size() || name.starts_with('-')) {
        return fail("远程分支名称无效。");
    }
    RemoteBranchParts parts{name.substr(0, slash), name.substr(slash + 1)};
    if (auto valid = validate_branch_name(parts.branch); !valid) return fail(valid.error());
    return parts;
}

Result<SnapshotPtr> delete_local_branch(const std::string& repo_path, const std::string& name,
                                        const std::string& expected_tip, bool force) {
    auto root = repo_root(repo_path);
    if (!root) return fail(root.error());
    if (auto valid = validate_branch_name(name); !valid) return fail(valid.error());
    if (auto ok = git_text(*root, {"check-ref-format", "--branch", name}); !ok) return fail(ok.error());
    if (auto same = expect_tip(*root, heads(name), expected_tip, "本地分支已变化，请刷新仓库后重新确认。"); !same) {
        return fail(same.error());
    }
    auto current = head_branch(*root);
    if (!current) return fail(current.error());
    if (*current == name) return fail("不能删除当前工作分支，请先切换到其他本地分支。");
    if (force && !is_rollback_backup_branch(name)) return fail("仅回退时创建的本地备份分支可确认删除未合并提交。");
    if (force) {
        if (auto gone = delete_exact_tip(*root, name, expected_tip); !gone) return fail(gone.error());
    } else if (auto gone = git_owned(*root, {"branch", "-d", "--", name}); !gone) {
        return fail(velto::format("删除本地分支失败：{}", gone.error()));
    }
    return refresh_after_mutation(*root);
}

Result<SnapshotPtr> rename_local_branch(const std::string& repo_path, const std::string& old_name,
                                        const std::string& expected_tip, const std::string& new_name) {
    auto root = repo_root(repo_path);
    if (!root) return fail(root.error());
    for (const std::string* name : {&old_name, &new_name}) {
        if (auto valid = validate_branch_name(*name); !valid) return fail(valid.error());
    }
    if (auto ok = git_text(*root, {"check-ref-format", "--branch", new_name}); !ok) return fail(ok.error());
    if (old_name == new_name) return fail("新旧分支名称相同。");
    if (auto same = expect_tip(*root, heads(old_name), expected_tip, "本地分支已变化，请刷新后重新命名。"); !same) {
        return fail(same.error());
    }
    if (detail::ref_exists(*root, heads(new_name))) return fail("新名称已被本地分支占用。");
    if (auto moved = git_owned(*root, {"branch", "-m", "--", old_name, new_name}); !moved) return fail(moved.error());
    return refresh_after_mutation(*root);
}

Result<SnapshotPtr> set_branch_tracking(const std::string& repo_path, const std::string& local_name,
                                        const std::string& local_tip, const std::optional<std::string>& old_upstream,
                                        const std::string& target, const std::string& target_tip) {
    auto root = repo_root(repo_path);
    if (!root) return fail(root.error());
    if (auto valid = validate_branch_name(local_name); !valid) return fail(valid.error());
    if (auto ok = git_text(*root, {"check-ref-format", heads(local_name)}); !ok) return fail(ok.error());
    if (auto same = expect_tip(*root, heads(local_name), local_tip, "本地分支已变化，请刷新后重新选择跟踪目标。");
        !same) {
        return fail(same.error());
    }
    auto upstream = branch_upstream(*root, local_name);
    if (!upstream) return fail(upstream.error());
    if (*upstream != old_upstream) return fail("本地分支的原跟踪关系已变化，请刷新后重新选择。");
    if (auto parts = remote_branch_parts(target); !parts) return fail(parts.error());
    const std::string target_ref = std::string(kRemotes) + target;
    if (auto ok = git_text(*root, {"check-ref-format", target_ref}); !ok) return fail(ok.error());
    if (auto same = expect_tip(*root, target_ref, target_tip, "目标远程分支已变化，请刷新后重新选择。"); !same) {
        return fail(same.error());
    }
    // The full name: "origin/dev" would be ambiguous beside a local branch or tag of that name, and
    // with core.warnAmbiguousRefs off git would quietly track the wrong one.
    if (auto set = git_owned(*root, {"branch", "--set-upstream-to=" + target_ref, local_name}); !set) {
        return fail(set.error());
    }
    return refresh_after_mutation(*root);
}

}  // namespace velto::native_branch_tree

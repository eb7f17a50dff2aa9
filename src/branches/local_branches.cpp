// Local branch writes: delete, rename and set the upstream, each after reading again what the
// user confirmed; and what a switch away from a detached HEAD leaves on no ref. Every git command
// line of these operations is built in this file.
#include <sys/wait.h>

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

// HEAD's commit while HEAD is detached; none while it names a ref (a branch, or any other: git
// warns only when HEAD held a bare commit).
Result<std::optional<std::string>> detached_head(const fs::path& root) {
    const Args args{"symbolic-ref", "--quiet", "HEAD"};
    auto out = command_output_with_env_timeout(root, args, {}, kGitTimeout);
    if (!out) return fail(out.error());
    if (out->success()) return std::optional<std::string>{};
    // Exit 1 with nothing said is git's answer for a detached HEAD.
    if (!WIFEXITED(out->status) || WEXITSTATUS(out->status) != 1 || !unicode::trim(out->err).empty()) {
        return fail(git_error(args, *out));
    }
    auto id = git_owned(root, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
    if (!id) return fail(id.error());
    return std::optional<std::string>{std::string(unicode::trim(*id))};
}

// What git's checkout walks for its warning: from the old HEAD, every ref and the new HEAD
// excluded. --single-worktree keeps the other work trees' HEADs out of --all, as git's own walk
// has them, and comes before --all, which it changes.
Args left_behind_walk(const std::string& old_head, std::initializer_list<std::string> options) {
    Args args{"rev-list", "--single-worktree"};
    args.insert(args.end(), options);
    args.insert(args.end(), {old_head, "--not", "--all", "--"});
    return args;
}

constexpr std::string_view kKeepAdvice = "如需保留，现在就可以在终端中从原 HEAD 创建一个新分支：\n  git branch <新分支名> {}";

}  // namespace

Result<LeftBehind> left_behind(const fs::path& root, const std::string& old_head) {
    LeftBehind left;
    auto count = git_owned(root, left_behind_walk(old_head, {"--count"}));
    if (!count) return fail(count.error());
    const std::string_view counted = unicode::trim(*count);
    if (counted.empty() || counted.find_first_not_of("0123456789") != std::string_view::npos) {
        return fail(velto::format("Git 返回了无法识别的提交数：{}", counted));
    }
    left.count = std::stoull(std::string(counted));
    if (left.count == 0) return left;
    // The ids abbreviated as git abbreviates them in its warning (core.abbrev, the repository's size).
    auto head = git_owned(root, {"rev-parse", "--verify", "--short", old_head});
    if (!head) return fail(head.error());
    left.head = std::string(unicode::trim(*head));
    const std::size_t named = left.count == kLeftBehindNamed + 1 ? left.count : std::min(left.count, kLeftBehindNamed);
    auto listed = git_bytes(root, left_behind_walk(old_head, {"--max-count=" + std::to_string(named), "--no-commit-header",
                                                              "--encoding=UTF-8", "--format=%h%x1f%s"}));
    if (!listed) return fail(listed.error());
    for_each_line(*listed, [&](std::string_view line) {
        const std::size_t sep = line.find('\x1f');
        if (sep == std::string_view::npos) return;
        left.named.emplace_back(std::string(line.substr(0, sep)), std::string(line.substr(sep + 1)));
    });
    return left;
}

std::string left_behind_notice(const LeftBehind& left) {
    std::string out = velto::format("{}留下了 {} 个提交，{}不属于任何分支：\n\n", kLeftBehindPrefix, left.count,
                                    left.count == 1 ? "它" : "它们");
    for (const auto& [id, subject] : left.named) out += velto::format("  {} {}\n", id, unicode::from_utf8_lossy(subject));
    if (left.count > left.named.size()) out += velto::format("  … 另有 {} 个提交。\n", left.count - left.named.size());
    out += '\n';
    out += velto::format(kKeepAdvice, left.head);
    return out;
}

Result<SwitchOutcome> switch_away(const std::string& repo_path, const std::function<Result<SnapshotPtr>()>& move) {
    auto root = checked_root(repo_path);
    if (!root) return fail(root.error());
    auto before = detached_head(*root);
    if (!before) return fail(before.error());
    auto moved = move();
    // A failed refresh comes after a switch that went through.
    const bool switched = moved || moved.error().starts_with(kRefreshFailedPrefix);
    std::optional<std::string> notice;
    if (switched && *before) {
        auto left = left_behind(*root, **before);
        if (!left) {
            notice = velto::format("{}未能确认原 HEAD {} 上的提交是否都还在分支或其他引用上：{}\n\n", kLeftBehindPrefix, **before,
                                   left.error()) +
                     velto::format(kKeepAdvice, **before);
        } else if (left->count > 0) {
            notice = left_behind_notice(*left);
        }
    }
    if (!moved) return fail(notice ? moved.error() + "\n\n" + *notice : moved.error());
    return SwitchOutcome{std::move(*moved), std::move(notice)};
}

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
    auto root = checked_root(repo_path);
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
    auto root = checked_root(repo_path);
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
    auto root = checked_root(repo_path);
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

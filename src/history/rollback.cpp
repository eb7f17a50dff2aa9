#include "history/rollback.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "git/operation_state.h"
#include "git/rev_parse.h"
#include "git/snapshot.h"
#include "util/format.h"
#include "util/lines.h"
#include "util/thread.h"
#include "util/unicode.h"

namespace velto::native_rollback {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotRoot = "必须从该仓库的根目录回退，不能使用子目录或其他工作区。";
constexpr const char* kBusy = "仓库正在合并、变基、拣选、二分或执行其他 Git 操作，请先完成或取消该操作。";
constexpr const char* kNotAncestor = "只能回退到当前本地分支的祖先提交，不能回退到未拉取或其他分叉上的提交。";
constexpr const char* kNotCommitId = "必须选择有效的完整提交 ID，不能使用分支名、缩写或命令参数。";
constexpr const char* kOtherChange = "操作期间仓库发生其他变更，不能确认回退结果；请刷新并检查仓库。\n{}";

// ---- test hooks
std::mutex g_hook_mutex;
std::function<void()> g_hooks[2];

void run_hook(native_rollback_testing::Moment moment) {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_hooks[static_cast<int>(moment)];
    }
    if (hook) hook();
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A full object id of either hash: 40 or 64 hexadecimal digits, either case.
bool full_id(std::string_view id) {
    return (id.size() == 40 || id.size() == 64) && std::all_of(id.begin(), id.end(), is_hex);
}

std::string trimmed(const std::string& text) { return std::string(unicode::trim(text)); }

std::optional<fs::path> canonical_path(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return out;
}

// A path git printed, relative answers taken from the repository root.
fs::path from_repo(const fs::path& repo, const std::string& printed) {
    fs::path p(printed);
    return p.is_absolute() ? p : repo / p;
}

// Hash and equality that take views, so prefixes of a path are looked up without copies.
struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using PathSet = std::unordered_set<std::string, ViewHash, std::equal_to<>>;

// An unsigned decimal as rev-list prints it (a leading "+" allowed), within 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

bool Environment::has(std::string_view name) const {
    if (!entries) return std::getenv(std::string(name).c_str()) != nullptr;
    return std::any_of(entries->begin(), entries->end(), [&](const std::string& e) {
        return e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=';
    });
}

// ---- git ---------------------------------------------------------------------------------------

Args owned_args(std::initializer_list<std::string_view> args) { return Args(args.begin(), args.end()); }

namespace {
Args hardened(const Args& args) {
    Args out(std::begin(HARDENING), std::end(HARDENING));
    out.insert(out.end(), args.begin(), args.end());
    return out;
}
}  // namespace

Result<std::string> git_text(const fs::path& repo, const Args& args) { return git_owned(repo, hardened(args)); }

Result<ProcessOutput> command_output(const fs::path& repo, const Args& args) {
    return command_output_with_env_timeout(repo, hardened(args), {}, kGitTimeout);
}

Result<std::vector<std::string>> nul_paths(const fs::path& repo, const Args& args) {
    auto output = command_output(repo, args);
    if (!output) return fail(output.error());
    if (!output->success()) return fail("无法完整检查仓库文件，已拒绝回退。");
    if (!unicode::is_valid_utf8(output->out)) return fail("文件名包含无法安全识别的编码，已拒绝回退。");
    std::vector<std::string> paths;
    std::string_view rest = output->out;
    while (!rest.empty()) {
        std::size_t end = rest.find('\0');
        std::string_view part = rest.substr(0, end);
        if (!part.empty()) paths.emplace_back(part);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return paths;
}

// ---- steps ---------------------------------------------------------------------------------------

namespace {

// What canonical_worktree asks git about the folder, in this order.
constexpr const char* kWorktreeQuestions[] = {"--is-bare-repository", "--show-toplevel", "--absolute-git-dir",
                                              "--git-common-dir"};

// The checks of canonical_worktree on git's answers; `answer(i)` gives the untrimmed answer to
// kWorktreeQuestions[i] or git's message, and is asked in order, only as far as the checks get.
template <class Answer>
Result<std::pair<fs::path, fs::path>> checked_worktree(const fs::path& repo, Answer answer) {
    auto bare = answer(0);
    if (!bare) {
        // An open root whose .git went away: git, kept from looking above it, only says it found
        // no repository; the user reads which folder it was and why nothing is done. A question
        // stopped at its time-out is not followed by the check, which would wait as long again.
        if (stopped_at_time_out(bare.error())) return fail(bare.error());
        if (auto lost = checked_root(repo.string()); !lost) return fail(lost.error());
        return fail(bare.error());
    }
    if (trimmed(*bare) != "false") return fail("裸仓库不能执行工作区回退。");

    auto top = answer(1);
    if (!top) return fail(top.error());
    auto top_path = canonical_path(trimmed(*top));
    if (!top_path) return fail("无法验证仓库根目录。");
    if (*top_path != repo) return fail(kNotRoot);

    auto git_dir = answer(2);
    if (!git_dir) return fail(git_dir.error());
    auto git_dir_path = canonical_path(trimmed(*git_dir));
    if (!git_dir_path) return fail("无法验证仓库 Git 目录。");

    // A linked worktree is its own top level, so the comparison above lets it through; its git
    // directory lies inside the main one's, whose refs and objects it shares.
    auto common = answer(3);
    if (!common) return fail(common.error());
    auto common_path = canonical_path(from_repo(repo, trimmed(*common)));
    if (!common_path) return fail("无法验证仓库 Git 目录。");
    if (*common_path != *git_dir_path) return fail(kNotRoot);

    return std::pair{repo, std::move(*git_dir_path)};
}

}  // namespace

Result<std::pair<fs::path, fs::path>> canonical_worktree(const fs::path& path, const Environment& env) {
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR"}) {
        if (env.has(name)) return fail(velto::format("检测到 {} 环境覆盖，请从普通环境启动 velto 后再回退。", name));
    }
    auto repo = canonical_path(path);
    if (!repo) return fail("仓库目录已不存在。");

    // In an ordinary work tree one run answers every question, a line each in the order asked.
    // When it fails (a bare repository has no top level) or a path holds a line break, the
    // questions are asked one by one, so that the first one that fails gives its own message.
    Args all{"rev-parse"};
    all.insert(all.end(), std::begin(kWorktreeQuestions), std::end(kWorktreeQuestions));
    auto answers = git_text(*repo, all);
    if (answers) {
        std::vector<std::string> lines;
        for_each_line(*answers, [&](std::string_view line) { lines.emplace_back(line); });
        if (lines.size() == std::size(kWorktreeQuestions)) {
            return checked_worktree(*repo, [&](std::size_t i) -> Result<std::string> { return lines[i]; });
        }
    } else if (stopped_at_time_out(answers.error())) {
        return fail(answers.error());  // each question alone would meet the same limit
    }
    return checked_worktree(*repo, [&](std::size_t i) { return git_text(*repo, Args{"rev-parse", kWorktreeQuestions[i]}); });
}

Result<std::pair<std::string, std::string>> branch_and_head(const fs::path& repo) {
    // The branch's bytes: two branches that decode alike must not pass the checks for each other.
    auto symbolic = command_output(repo, owned_args({"symbolic-ref", "--quiet", "HEAD"}));
    if (!symbolic || !symbolic->success()) return fail("当前为游离 HEAD，不能回退本地分支。");
    constexpr std::string_view kHeads = "refs/heads/";
    std::string ref = symbolic->out.substr(0, symbolic->out.find('\n'));
    if (!ref.starts_with(kHeads) || ref.size() <= kHeads.size()) return fail("当前 HEAD 不指向本地分支。");

    auto tip = verified_id(repo, "HEAD^{commit}", {}, git_text);
    if (!tip) return fail("当前分支还没有提交，不能回退。");
    std::string head = std::move(*tip);
    if (!full_id(head)) return fail("当前提交 ID 无法验证。");
    return std::pair{ref.substr(kHeads.size()), std::move(head)};
}

Result<void> ensure_idle(const fs::path& repo) {
    // An operation under way as git's status sees it; what an ended one leaves behind (REBASE_HEAD
    // after a continued rebase) is no reason to refuse.
    auto state = operation_state(repo, HARDENING);
    if (!state) return fail(state.error());
    if (state->any()) return fail(kBusy);

    // A git running right now (a commit, a checkout) holds these; the reset would race it.
    static constexpr const char* kLocks[] = {"index.lock", "HEAD.lock"};
    Args ask{"rev-parse"};
    for (const char* name : kLocks) ask.insert(ask.end(), {"--git-path", name});
    auto printed = git_text(repo, ask);
    if (!printed) return fail(printed.error());
    std::vector<std::string_view> places;
    for (std::string_view rest = *printed; !rest.empty();) {
        std::size_t nl = rest.find('\n');
        places.push_back(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    if (places.size() != std::size(kLocks)) return fail("无法检查 Git 操作状态。");
    for (std::string_view place : places) {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(from_repo(repo, trimmed(std::string(place))), ec);
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
            return fail("无法检查 Git 操作状态。");
        }
        if (!ec && fs::exists(status)) return fail(kBusy);
    }

    auto sparse = git_text(repo, owned_args({"config", "--bool", "core.sparseCheckout"}));
    if (sparse && trimmed(*sparse) == "true") return fail("稀疏检出仓库暂不支持安全回退。");

    auto entries = nul_paths(repo, owned_args({"ls-files", "-v", "-z"}));
    if (!entries) return fail(entries.error());
    for (const std::string& entry : *entries) {
        const char tag = entry.front();
        if (tag == 'S' || (tag >= 'a' && tag <= 'z')) {
            return fail("存在 assume-unchanged 或 skip-worktree 文件，请先取消这些标记。");
        }
    }

    auto status = git_text(repo, owned_args({"status", "--porcelain=v1", "-z", "--untracked-files=all",
                                              "--ignore-submodules=none"}));
    if (!status) return fail(status.error());
    if (!status->empty()) {
        return fail("工作区不干净：请先自行提交或保存已暂存、未暂存及未跟踪文件，再重新发起回退。velto 不会自动删除或暂存它们。");
    }
    return {};
}

Result<std::string> resolved_commit(const fs::path& repo, std::string_view id) {
    // Checked before git sees it: a short id, a branch name or an option never reaches git.
    if (!full_id(id)) return fail(kNotCommitId);
    auto resolved = verified_id(repo, std::string(id) + "^{commit}", {"--end-of-options"}, git_text);
    if (!resolved) return fail(resolved.error());
    std::string out = std::move(*resolved);
    if (out != unicode::ascii_lower(id)) return fail("目标必须是提交对象本身的完整 ID。");
    return out;
}

Result<std::uint64_t> ancestor_distance(const fs::path& repo, const std::string& target, const std::string& head) {
    if (target == head) return fail("该版本已经是当前本地分支版本，无需回退。");
    // One walk answers both questions: the commits only the target reaches (none exactly when it
    // is an ancestor of head), a tab, and the commits only head reaches (target..head).
    auto counted = command_output(repo, Args{"rev-list", "--left-right", "--count", target + "..." + head, "--"});
    if (!counted) return fail(counted.error());
    if (!counted->success()) return fail(kNotAncestor);
    const std::string_view counts = unicode::trim(counted->out);
    const std::size_t tab = counts.find('\t');
    if (tab == std::string_view::npos) return fail("无法计算回退影响的提交数。");
    auto only_target = parse_count(counts.substr(0, tab));
    auto only_head = parse_count(counts.substr(tab + 1));
    if (!only_target || !only_head) return fail("无法计算回退影响的提交数。");
    if (*only_target != 0) return fail(kNotAncestor);
    return *only_head;
}

std::optional<std::string> first_ignored_collision(const std::vector<std::string>& ignored,
                                                   const std::vector<std::string>& tree) {
    // Hash sets of lower-cased paths and folder prefixes: a listing can hold a million ignored
    // files (a node_modules), so nothing here compares pairwise. Case is ignored because on a
    // case-folding file system "Build" and "build" are one entry.
    PathSet files, dirs;
    files.reserve(tree.size());
    for (const std::string& path : tree) {
        std::string lower = unicode::to_lower(path);
        for (std::size_t slash = lower.find('/'); slash != std::string::npos; slash = lower.find('/', slash + 1)) {
            dirs.emplace(lower, 0, slash);
        }
        files.insert(std::move(lower));
    }
    for (const std::string& path : ignored) {
        std::string lower = unicode::to_lower(path);
        // An ignored folder (a nested repository) is listed with a final "/": it is that folder.
        std::string_view p = lower;
        while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
        bool hit = files.contains(p) || dirs.contains(p);
        for (std::size_t slash = p.find('/'); !hit && slash != std::string_view::npos; slash = p.find('/', slash + 1)) {
            hit = files.contains(p.substr(0, slash));
        }
        if (hit) return path;
    }
    return std::nullopt;
}

namespace {

Result<std::vector<std::string>> ignored_paths(const fs::path& repo) {
    return nul_paths(repo, owned_args({"ls-files", "--others", "--ignored", "--exclude-standard", "-z"}));
}

// ensure_no_ignored_collision on a listing of the ignored files read already.
Result<void> check_ignored(const fs::path& repo, const std::string& target, const Result<std::vector<std::string>>& ignored) {
    if (!ignored) return fail(ignored.error());
    if (ignored->empty()) return {};
    auto tree = nul_paths(repo, Args{"ls-tree", "-r", "--name-only", "-z", target, "--"});
    if (!tree) return fail(tree.error());
    if (auto hit = first_ignored_collision(*ignored, *tree)) {
        return fail(velto::format("被忽略的文件与目标版本冲突：{}。请先自行备份并移开该文件，velto 不会覆盖它。", *hit));
    }
    return {};
}

}  // namespace

Result<void> ensure_no_ignored_collision(const fs::path& repo, const std::string& target) {
    // Ignored files survive a reset, and git counts them as expendable where the target needs
    // their place.
    return check_ignored(repo, target, ignored_paths(repo));
}

// ---- backup names ----------------------------------------------------------------------------------

Result<std::string> backup_name(std::chrono::system_clock::time_point now, std::uint64_t counter,
                                std::string_view head) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    if (since < 0) return fail("系统时间异常，无法创建备份分支名称。");
    return velto::format("velto-backup/rollback-{}-{}-{}", static_cast<std::uint64_t>(since), counter,
                         head.substr(0, 8));
}

std::optional<std::string> backup_collision(std::string_view name, const std::vector<std::string>& existing) {
    for (const std::string& branch : existing) {
        const bool same = branch == name;
        const bool folder_taken = name.size() > branch.size() && name.starts_with(branch) && name[branch.size()] == '/';
        const bool has_children =
            branch.size() > name.size() && branch.starts_with(name) && branch[name.size()] == '/';
        if (same || folder_taken || has_children) {
            return velto::format("未能创建本地备份分支，没有执行回退：本地已有分支 {}，无法再创建 {}。",
                                 unicode::from_utf8_lossy(branch), name);
        }
    }
    return std::nullopt;
}

// ---- the three operations --------------------------------------------------------------------------

namespace {
// `revalidate`; without `walks`, leaving out the idle check and the ignored files' listing.
Result<void> recheck(const RollbackPlan& plan, const Environment& env, bool walks);
}  // namespace

Result<RollbackPlan> prepare(const std::string& path, const std::string& target_id, const Environment& env) {
    auto where = canonical_worktree(path, env);
    if (!where) return fail(where.error());
    // Listing the ignored files walks the whole work tree, and beside a node_modules it takes
    // longer than every other read here together. It needs nothing the checks before it find, so
    // it runs beside them; what it found is looked at in its place among the checks.
    auto ignored = start_beside([&where] { return ignored_paths(where->first); });
    auto& [repo, git_dir] = *where;
    auto tip = branch_and_head(repo);
    if (!tip) return fail(tip.error());
    auto& [branch, head] = *tip;
    if (auto idle = ensure_idle(repo); !idle) return fail(idle.error());
    auto target = resolved_commit(repo, target_id);
    if (!target) return fail(target.error());
    auto distance = ancestor_distance(repo, *target, head);
    if (!distance) return fail(distance.error());
    if (auto clear = check_ignored(repo, *target, ignored.get()); !clear) return fail(clear.error());
    auto subject = git_text(repo, Args{"show", "--no-patch", "--encoding=UTF-8", "--format=%s", *target, "--"});
    if (!subject) return fail(subject.error());

    auto name = backup_name(std::chrono::system_clock::now(), NEXT_BACKUP.fetch_add(1), head);
    if (!name) return fail(name.error());

    RollbackPlan plan;
    plan.repo = plan.confirmed_repo = repo;
    plan.git_dir = git_dir;
    plan.branch = plan.confirmed_branch = branch;
    plan.head = plan.confirmed_head = head;
    plan.target = plan.confirmed_target = *target;
    plan.subject = plan.confirmed_subject = trimmed(*subject);
    plan.backup_branch = plan.confirmed_backup_branch = *name;
    plan.distance = plan.confirmed_distance = *distance;
    // The idle check and the ignored files' listing ran a moment ago, in this same order; the
    // re-check that closes the plan confirms what could have moved since, and the two walks of
    // the work tree it would repeat are left to the checks before the backup and the reset.
    if (auto valid = recheck(plan, env, false); !valid) return fail(valid.error());
    return plan;
}

Result<void> revalidate(const RollbackPlan& plan, const Environment& env) { return recheck(plan, env, true); }

namespace {
Result<void> recheck(const RollbackPlan& plan, const Environment& env, bool walks) {
    if (plan.repo != plan.confirmed_repo || plan.branch != plan.confirmed_branch || plan.head != plan.confirmed_head ||
        plan.target != plan.confirmed_target || plan.subject != plan.confirmed_subject ||
        plan.backup_branch != plan.confirmed_backup_branch || plan.distance != plan.confirmed_distance) {
        return fail("回退确认信息已改变，请取消并重新选择目标版本。");
    }
    auto where = canonical_worktree(plan.repo, env);
    if (!where) return fail(where.error());
    const auto& [repo, git_dir] = *where;
    if (repo != plan.repo || git_dir != plan.git_dir) return fail("仓库或工作区位置已改变，请重新发起回退。");
    auto tip = branch_and_head(repo);
    if (!tip) return fail(tip.error());
    if (tip->first != plan.confirmed_branch || tip->second != plan.confirmed_head) {
        return fail("确认期间分支或 HEAD 已发生变化，回退已取消；请刷新仓库后重试。");
    }
    if (walks) {
        if (auto idle = ensure_idle(repo); !idle) return fail(idle.error());
    }
    if (auto target = resolved_commit(repo, plan.target); !target) return fail(target.error());
    auto distance = ancestor_distance(repo, plan.target, tip->second);
    if (!distance) return fail(distance.error());
    if (*distance != plan.confirmed_distance) return fail("回退范围已改变，请重新确认。");
    if (!walks) return {};
    return ensure_no_ignored_collision(repo, plan.target);
}
}  // namespace

Result<RollbackResult> execute(const RollbackPlan& plan, const std::string& branch, const std::string& target,
                               bool create_backup, const Environment& env) {
    if (branch != plan.branch || target != plan.target) {
        return fail("输入的分支名或完整提交 ID 不匹配，没有执行回退。");
    }
    run_hook(native_rollback_testing::Moment::BeforeBackup);
    if (auto valid = revalidate(plan, env); !valid) return fail(valid.error());

    std::string note = "本次未创建备份分支；如已回退，原提交可能无法再找回。";
    if (create_backup) {
        // No "-f": an existing branch of that name (or a folder of it) stops the roll-back here.
        auto made = git_text(plan.repo, Args{"branch", "--no-track", "--", plan.backup_branch, plan.head});
        if (!made) return fail("未能创建本地备份分支，没有执行回退：" + made.error());
        note = velto::format("原版本的本地备份分支已保留在仓库 {}：{}（提交 {}）。", plan.repo.string(),
                             plan.backup_branch, plan.head);
    }
    if (auto valid = revalidate(plan, env); !valid) return fail(valid.error() + "\n" + note);

    run_hook(native_rollback_testing::Moment::BeforeReset);
    auto reset = git_text(plan.repo, Args{"-c", "submodule.recurse=false", "reset", "--keep", "--no-recurse-submodules",
                                          plan.target, "--"});
    if (!reset) {
        return fail(velto::format("回退未正常结束，结果需刷新并检查仓库状态后确认：{}\n{}", reset.error(), note));
    }

    // A commit made from outside after the last check would have moved the branch, and the reset
    // would have dropped it without the backup holding it. The reset leaves the tip it moved away
    // from in ORIG_HEAD: anything but the planned tip means the result is not the one confirmed.
    auto orig = verified_id(plan.repo, "ORIG_HEAD^{commit}", {"--end-of-options"}, git_text);
    if (!orig) return fail(velto::format("回退后的状态无法确认：{}\n{}", orig.error(), note));
    if (const std::string& moved_from = *orig; moved_from != plan.head) {
        return fail(velto::format(kOtherChange, note) + "\n回退前的实际提交：" + moved_from);
    }

    auto after = branch_and_head(plan.repo);
    if (!after) return fail(velto::format("回退后的状态无法确认：{}\n{}", after.error(), note));
    if (after->first != plan.branch || after->second != plan.target) return fail(velto::format(kOtherChange, note));

    RollbackResult result;
    result.repo = plan.repo;
    result.previous_head = plan.head;
    result.target = plan.target;
    if (create_backup) result.backup_branch = plan.backup_branch;
    return result;
}

}  // namespace velto::native_rollback

namespace velto::native_rollback_testing {
void set_hook(Moment moment, std::function<void()> hook) {
    std::lock_guard lock(native_rollback::g_hook_mutex);
    native_rollback::g_hooks[static_cast<int>(moment)] = std::move(hook);
}
}  // namespace velto::native_rollback_testing

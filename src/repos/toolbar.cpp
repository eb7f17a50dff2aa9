// The toolbar's decisions (src/repos/toolbar.h): the tiles, the labels, the refresh icon's angle,
// and where a pull of the current branch goes, which reads the repository's configuration with git.
#include "repos/toolbar.h"

#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <numbers>

#include "git/remote.h"
#include "git/runner.h"
#include "util/format.h"
#include "util/unicode.h"

namespace velto::native_toolbar {

namespace {

constexpr const char* kNoLocalBranch = "当前没有可同步的本地分支，请先切换到本地分支。";
constexpr const char* kNoUpstream = "当前本地分支没有有效的上游分支，请先设置跟踪关系。";
constexpr const char* kBadUpstreamName = "上游分支名称无效，请检查仓库配置。";
constexpr const char* kUpstreamMissing = "上游分支不存在，请先获取远程变更并检查跟踪关系。";
constexpr double kTurnSeconds = 0.8;

// One configuration value exactly as stored (no trimming, so a line break in it stays visible to
// the checks), or none when the key is unset.
Result<std::optional<std::string>> stored_config(const std::filesystem::path& root, const std::string& key) {
    const Args args = {"config", "--null", "--get", key};
    auto run = command_output_with_env_timeout(root, args, {}, kGitTimeout);
    if (!run) return fail(std::move(run.error()));
    if (run->success()) {
        std::string value = std::move(run->out);
        if (auto end = value.find('\0'); end != std::string::npos) value.resize(end);
        return std::optional<std::string>(std::move(value));
    }
    if (WIFEXITED(run->status) && WEXITSTATUS(run->status) == 1) return std::optional<std::string>{};
    return fail(git_error(args, *run));
}

}  // namespace

SyncCounts sync_counts(const Snapshot* snapshot) {
    SyncCounts counts;
    if (!snapshot) return counts;
    counts.changed = static_cast<std::uint32_t>(snapshot->files.size());
    for (const RepoFile& file : snapshot->files) {
        counts.staged += file.staged ? 1 : 0;
        counts.unstaged += file.unstaged ? 1 : 0;
    }
    counts.ahead = snapshot->ahead;
    counts.behind = snapshot->behind;
    counts.ab_known = snapshot->ab_known;
    return counts;
}

std::array<ActionTile, 5> action_tiles(const ToolbarState& state) {
    const SyncCounts& n = state.counts;
    const bool sync = state.has_snapshot && state.idle;
    std::array<ActionTile, 5> tiles;
    tiles[0] = {"提交", ToolbarIcon::Commit, n.changed, state.has_snapshot,
                format("{} 个未提交文件：{} 个已暂存，{} 个未暂存。\n打开工作区并填写提交信息；同一文件的已暂存与未暂存修改独立显示，"
                       "总数不重复计算。",
                       n.changed, n.staged, n.unstaged)};
    tiles[1] = {"拉取", ToolbarIcon::Pull, n.ab_known ? std::optional(n.behind) : std::nullopt, sync && n.ab_known,
                n.ab_known ? format("当前分支有 {} 个上游提交尚未拉取。可快进时会保留不冲突的本地修改；分支已有不同提交时才会变基。"
                                    "如发生冲突，请先处理冲突再重试。",
                                    n.behind)
                           : "当前分支上游未设置或不存在，无法计算待拉取数量；请先配置有效的分支跟踪关系。"};
    std::string push_tip = !n.ab_known   ? "上游未设置或不可用，数量未知。首次推送会设置上游分支。"
                           : n.ahead > 0 ? format("当前分支有 {} 个本地提交尚未推送。", n.ahead)
                                         : "当前分支没有待推送的本地提交；点击可查看下一步。";
    tiles[2] = {"推送", ToolbarIcon::Push, n.ab_known ? std::optional(n.ahead) : std::nullopt, sync && !state.push_loading,
                std::move(push_tip)};
    tiles[3] = {state.fetch_running ? "获取中" : "获取变更", ToolbarIcon::Fetch, std::nullopt, sync,
                "获取变更：立即获取远程引用并更新待拉取/待推送数量；不会合并或修改工作区。"};
    tiles[4] = {"刷新", ToolbarIcon::Refresh, std::nullopt, state.has_snapshot && !state.busy,
                "只刷新本地文件和提交记录，不联网"};
    return tiles;
}

std::string repository_label(const LabelFacts& facts) {
    if (facts.has_snapshot) {
        return facts.loading_repo ? "加载中" : format("{}   /   {}", facts.repo_name, unicode::from_utf8_lossy(facts.branch));
    }
    // Without a snapshot the label says "加载中" while the automatic open of a recent repository may
    // still come: nothing open yet, only the bound records shown, their access checks running.
    const bool nothing_coming = !facts.repo_path.empty() || facts.show_all_recent || !facts.checks_running;
    return !facts.loading_repo && nothing_coming ? "未选择仓库" : "加载中";
}

std::string monitor_label(const std::string& summary, const Snapshot* snapshot) {
    if (!snapshot) return summary;
    if (!snapshot->upstream) return summary + " · 未设置上游";
    if (!snapshot->ab_known) return summary + " · 上游不可用";
    return summary;
}

std::optional<float> refresh_turn(std::optional<Instant> started, Instant now) {
    if (!started) return std::nullopt;
    const double t = std::chrono::duration<double>(now - *started).count() / kTurnSeconds;
    return static_cast<float>((t - std::floor(t)) * 2.0 * std::numbers::pi);
}

Result<std::pair<std::string, std::string>> pull_target(const Snapshot& snapshot) {
    if (snapshot.branch.empty() || snapshot.detached()) return fail(kNoLocalBranch);
    // Remote names may hold "/": the configuration says where the slash between remote and branch is.
    auto remote = stored_config(snapshot.root, "branch." + snapshot.branch + ".remote");
    if (!remote) return fail(std::move(remote.error()));
    auto merge = stored_config(snapshot.root, "branch." + snapshot.branch + ".merge");
    if (!merge) return fail(std::move(merge.error()));

    std::string name, branch;
    if (*remote && *merge) {
        name = **remote;
        branch = **merge;
        if (branch.starts_with("refs/heads/")) branch.erase(0, 11);
        // "." tracks a local branch: nothing to pull from a remote.
        if (name == ".") return fail(kNoUpstream);
    } else if (!*remote && !*merge && snapshot.upstream) {
        const std::size_t slash = snapshot.upstream->find('/');
        if (slash == std::string::npos) return fail(kNoUpstream);
        name = snapshot.upstream->substr(0, slash);
        branch = snapshot.upstream->substr(slash + 1);
    } else {
        return fail(kNoUpstream);
    }
    if (name.empty() || branch.empty()) return fail(kNoUpstream);
    if (!is_safe_ref_name(name) || !is_safe_ref_name(branch)) return fail(kBadUpstreamName);
    if (!snapshot.ab_known) return fail(kUpstreamMissing);
    return std::pair{std::move(name), std::move(branch)};
}

}  // namespace velto::native_toolbar

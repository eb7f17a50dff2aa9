// The toolbar: opening and cloning a repository, the open repository's label, the five action
// tiles and the monitor line of the automatic refresh. Everything runs on the GUI thread within
// the frame; pull and clone start the one foreground job.
#include "repos/toolbar.h"

#include <imgui.h>
#include <imgui_stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <variant>

#include "ui/fonts.h"
#include "app/job_bodies.h"
#include "app/velto_app.h"
#include "ui/widgets.h"
#include "git/remote.h"
#include "git/runner.h"
#include "repos/preferences.h"
#include "util/format.h"
#include "util/unicode.h"

namespace velto {

namespace native_toolbar {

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
        return facts.loading_repo ? "加载中" : format("{}   /   {}", facts.repo_name, facts.branch);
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
    if (snapshot.branch.empty() || snapshot.branch == "(detached)") return fail(kNoLocalBranch);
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

}  // namespace native_toolbar

using native_toolbar::ActionTile;

namespace {

constexpr float kToolbarSpacing = 4.0f;
constexpr float kIntervalFieldWidth = 64.0f;
constexpr float kTileGapWidth = 10.0f;
constexpr ImU32 kTileGapColour = IM_COL32(207, 215, 224, 255);

// Moves the cursor down by `height` points on top of the usual item spacing.
void space(float height) { ImGui::Dummy(ImVec2(0.0f, std::max(0.0f, height - ImGui::GetStyle().ItemSpacing.y))); }

// A vertical line in the middle of `width` points across the current line.
void vertical_separator(float width, float height) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float x = std::floor(at.x + width / 2) + 0.5f;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(x, at.y), ImVec2(x, at.y + height), ImGui::GetColorU32(ImGuiCol_Separator));
    ImGui::Dummy(ImVec2(width, height));
}

// Puts the next item of `width` on the same line when it fits, else on a new one.
void same_line_if_fits(float width) {
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    if (ImGui::GetItemRectMax().x + spacing + width <= right) ImGui::SameLine();
}

float button_width(const char* label) {
    return ImGui::CalcTextSize(label).x + 2.0f * ImGui::GetStyle().FramePadding.x;
}

}  // namespace

// ---- gates shared with the push dialog ----------------------------------------------------

bool VeltoApp::push_dialog_idle() const {
    return !busy && !monitor.fetch_running() && !recent_behind_fetching_current();
}

void VeltoApp::pull() {
    if (repo_path.empty() || busy) return;
    if (monitor.fetch_running() || recent_behind_fetching_current()) {
        report_error(native_toolbar::kFetchRunningRefusal);
        return;
    }
    if (!snapshot) return;
    std::optional<native_identity::IdentityProfile> identity;
    if (const native_identity::IdentityProfile* active = identity_store.active_profile()) identity = *active;
    // Where the upstream's remote name ends is the repository's configuration: it is read on the
    // job's thread, and a refusal comes back as the job's pull failure.
    start_job("正在拉取…", [snap = snapshot, repo = repo_path, identity = std::move(identity)]() mutable -> JobResult {
        auto target = native_toolbar::pull_target(*snap);
        if (!target) return fail(pull_failure(target.error(), false));
        return jobs::pull_job(std::move(repo), std::move(target->first), std::move(target->second),
                              std::move(identity))();
    });
}

// ---- "打开仓库": the folder picker, a child process whose answer is taken once per frame ----------

void VeltoApp::open_folder_picker() {
    if (folder_picker) return;
    auto picker = platform::FolderPicker::open();
    if (!picker) {
        report_error(std::move(picker.error()));
        return;
    }
    folder_picker.emplace(std::move(*picker));
}

void VeltoApp::poll_folder_picker() {
    if (!folder_picker) return;
    platform::FolderPicker::Outcome outcome = folder_picker->poll();
    if (std::holds_alternative<platform::FolderPicker::Pending>(outcome)) return;
    folder_picker.reset();
    if (auto* chosen = std::get_if<Result<std::string>>(&outcome)) {
        if (*chosen) {
            load_repo(std::move(**chosen));
        } else {
            report_error(std::move(chosen->error()));
        }
    }
}

// ---- the rows ------------------------------------------------------------------------------

void VeltoApp::draw_toolbar() {
    poll_folder_picker();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(kToolbarSpacing, ImGui::GetStyle().ItemSpacing.y));
    toolbar_repository_group();
    if (clone_form_open) {
        space(4.0f);
        toolbar_clone_form();
    }
    space(3.0f);
    widgets::separator(6.0f, ImGui::GetContentRegionAvail().x);
    const bool wide = native_toolbar::wide_row(ImGui::GetContentRegionAvail().x);
    toolbar_sync_actions(wide);
    if (!wide) draw_monitor_status(false);
    ImGui::PopStyleVar();
}

void VeltoApp::toolbar_repository_group() {
    ImGui::BeginDisabled(busy || folder_picker.has_value());
    if (ImGui::Button("打开仓库")) open_folder_picker();
    ImGui::EndDisabled();

    ImGui::SameLine();
    ImGui::BeginDisabled(busy);
    const bool selected = clone_form_open;
    if (selected) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetColorU32(ImGuiCol_ButtonActive));
    if (ImGui::Button("克隆仓库")) clone_form_open = !clone_form_open;
    if (selected) ImGui::PopStyleColor();
    ImGui::EndDisabled();

    ImGui::SameLine(0.0f, 7.0f);
    vertical_separator(6.0f, ImGui::GetFrameHeight());
    ImGui::SameLine();
    if (busy) {
        widgets::spinner();
        ImGui::SameLine();
    }
    native_toolbar::LabelFacts facts;
    facts.has_snapshot = snapshot != nullptr;
    facts.loading_repo = loading_repo;
    facts.show_all_recent = show_all_recent;
    facts.checks_running = recent_check_receiver.has_value();
    facts.repo_path = repo_path;
    facts.repo_name = repo_name;
    if (snapshot) facts.branch = snapshot->branch;
    ImGui::AlignTextToFramePadding();
    fonts::label(native_toolbar::repository_label(facts));
    if (ImGui::IsItemHovered() && !repo_path.empty()) widgets::tooltip(repo_path);
}

void VeltoApp::toolbar_clone_form() {
    ImGui::SetNextItemWidth(310.0f);
    ImGui::InputTextWithHint("##clone-url", "远程仓库 URL", &clone_url);
    same_line_if_fits(230.0f);
    ImGui::SetNextItemWidth(230.0f);
    ImGui::InputTextWithHint("##clone-target", "克隆到本地目录", &clone_target);

    same_line_if_fits(button_width("开始克隆"));
    ImGui::BeginDisabled(busy);
    const bool start = ImGui::Button("开始克隆");
    ImGui::EndDisabled();
    if (start && !busy) {
        const std::string url(unicode::trim(clone_url));
        const std::string target(unicode::trim(clone_target));
        if (url.empty() || target.empty()) {
            report_error("请输入远程地址和克隆目标目录");
        } else {
            std::optional<native_identity::IdentityProfile> identity;
            if (const native_identity::IdentityProfile* active = identity_store.active_profile()) identity = *active;
            start_job("正在克隆仓库…", jobs::clone_job(url, target, std::move(identity)));
        }
    }
    same_line_if_fits(button_width("收起"));
    if (ImGui::Button("收起")) clone_form_open = false;
}

void VeltoApp::toolbar_sync_actions(bool wide) {
    native_toolbar::ToolbarState state;
    state.has_snapshot = snapshot != nullptr;
    state.busy = busy;
    state.idle = push_dialog_idle();
    state.fetch_running = monitor.fetch_running();
    state.push_loading = push_load.has_value();
    state.counts = native_toolbar::sync_counts(snapshot.get());
    const std::array<ActionTile, 5> tiles = native_toolbar::action_tiles(state);
    const std::optional<float> turn = native_toolbar::refresh_turn(refresh_spin_start, now());

    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const ActionTile& tile = tiles[i];
        if (i > 0) ImGui::SameLine();
        if (tile.icon == native_toolbar::ToolbarIcon::Refresh) {
            // The gap between the remote actions and the local refresh.
            const ImVec2 at = ImGui::GetCursorScreenPos();
            const float x = std::floor(at.x + kTileGapWidth / 2) + 0.5f;
            const float bottom = at.y + native_toolbar::kTileSize.y;
            ImGui::GetWindowDrawList()->AddLine(ImVec2(x, at.y + 11.0f), ImVec2(x, bottom - 9.0f), kTileGapColour, 1.0f);
            ImGui::Dummy(ImVec2(kTileGapWidth, native_toolbar::kTileSize.y));
            ImGui::SameLine();
        }
        const bool turning = tile.icon == native_toolbar::ToolbarIcon::Refresh && turn;
        const native_toolbar::TileResponse response = native_toolbar::action_button(
            tile.label, tile.icon, tile.badge, tile.enabled, tile.tooltip.c_str(), turning ? turn : std::nullopt);
        if (!response.clicked) continue;
        switch (tile.icon) {
            case native_toolbar::ToolbarIcon::Commit:
                clear_history_selection();
                page = Page::History;
                commit_dialog_open = true;
                break;
            case native_toolbar::ToolbarIcon::Pull: pull(); break;
            case native_toolbar::ToolbarIcon::Push: open_push_dialog(); break;
            case native_toolbar::ToolbarIcon::Fetch:
                if (!monitor.fetch_running() && monitor.context) monitor.request_fetch(now());
                break;
            case native_toolbar::ToolbarIcon::Refresh:
                load_repo(repo_path);
                if (busy) {
                    refresh_spin_start = now();
                    frame_wanted = true;
                }
                break;
        }
    }
    if (wide) {
        ImGui::SameLine(0.0f, 5.0f);
        draw_monitor_status(true);
    }
}

void VeltoApp::draw_monitor_status(bool wide) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const std::string label = native_toolbar::monitor_label(monitor.summary(now()), snapshot.get());
    const float controls_width = ImGui::GetFrameHeight() + style.ItemInnerSpacing.x + ImGui::CalcTextSize("自动获取").x +
                                 style.ItemSpacing.x + ImGui::CalcTextSize("· 每").x + style.ItemSpacing.x +
                                 kIntervalFieldWidth;
    const float label_width = ImGui::CalcTextSize(label.c_str()).x;
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    // Wide: the two lines stand right-aligned in the rest of the 48-point button row.
    auto place = [&](float width, float y) {
        if (wide) ImGui::SetCursorScreenPos(ImVec2(std::max(origin.x, right - width), y));
    };
    const float stack = ImGui::GetFrameHeight() + style.ItemSpacing.y + ImGui::GetTextLineHeight();
    const float top = origin.y + std::max(0.0f, (native_toolbar::kTileSize.y - stack) / 2.0f);

    ImGui::BeginGroup();
    if (wide) ImGui::Dummy(ImVec2(0.0f, native_toolbar::kTileSize.y));  // the row keeps the tiles' height
    place(controls_width, top);
    const bool toggled = ImGui::Checkbox("自动获取", &monitor.auto_fetch);
    if (ImGui::IsItemHovered()) widgets::tooltip("后台更新远程引用和同步角标，不会自动拉取或推送。");
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    fonts::label("· 每");
    ImGui::SameLine();

    std::uint32_t seconds = static_cast<std::uint32_t>(monitor.fetch_interval.count());
    const std::uint32_t lowest = native_preferences::kMinInterval;
    const std::uint32_t highest = native_preferences::kMaxInterval;
    ImGui::SetNextItemWidth(kIntervalFieldWidth);
    // A plain click on the number opens it for typing; a drag changes it by one per point.
    ImGuiIO& io = ImGui::GetIO();
    const bool click_to_type = io.ConfigDragClickToInputText;
    io.ConfigDragClickToInputText = true;
    const bool changed = ImGui::DragScalar("##fetch-interval", ImGuiDataType_U32, &seconds, 1.0f, &lowest, &highest,
                                           "%u 秒", ImGuiSliderFlags_AlwaysClamp);
    io.ConfigDragClickToInputText = click_to_type;
    const bool committed =
        native_toolbar::interval_edit_committed(changed, ImGui::IsItemActive(), ImGui::IsItemDeactivatedAfterEdit());
    if (ImGui::IsItemHovered()) widgets::tooltip("点击数字可直接输入自动获取间隔（5–3600 秒）。");
    if (changed) monitor.set_fetch_interval(seconds, now());

    if (toggled && monitor.auto_fetch) monitor.request_fetch(now());
    if (toggled || committed) {
        native_preferences::Preferences preferences;
        preferences.auto_fetch = monitor.auto_fetch;
        preferences.fetch_interval_seconds = static_cast<std::uint64_t>(monitor.fetch_interval.count());
        if (auto saved = preferences.save_default(); !saved) {
            report_error(format("保存自动获取设置失败：{}", saved.error()));
        }
    }

    place(label_width, top + ImGui::GetFrameHeight() + style.ItemSpacing.y);
    const bool error = monitor.in_error();
    if (error) {
        // A failed fetch the user asked for leaves the status line at "就绪": the line alone says so,
        // and a small orange text among grey ones is easily missed, so it stands on a tinted pill.
        const ImVec2 at = ImGui::GetCursorScreenPos();
        const ImVec2 pad = native_toolbar::kMonitorErrorPadding;
        ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(at.x - pad.x, at.y - pad.y),
                                                  ImVec2(at.x + label_width + pad.x, at.y + ImGui::GetTextLineHeight() + pad.y),
                                                  native_toolbar::kMonitorErrorFill, 4.0f);
    }
    ImGui::PushStyleColor(ImGuiCol_Text, error ? native_toolbar::kMonitorErrorColour : native_toolbar::kMonitorColour);
    fonts::label(label);
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered()) {
        widgets::tooltip(error ? format("点击查看原因\n{}", monitor.detail()) : monitor.detail());
        if (error && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) report_error(monitor.detail());
    }
    ImGui::EndGroup();
}

}  // namespace velto

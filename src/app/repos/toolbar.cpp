// The toolbar: opening and cloning a repository, the open repository's label, the five action
// tiles and the monitor line of the automatic refresh. Everything runs on the GUI thread within
// the frame; pull and clone start the one foreground job. What the tiles and labels say is
// decided in src/repos/toolbar.cpp.
#include "repos/toolbar.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "ui/fonts.h"
#include "app/job_bodies.h"
#include "app/velto_app.h"
#include "ui/widgets.h"
#include "git/remote.h"
#include "repos/preferences.h"
#include "util/format.h"
#include "util/unicode.h"

namespace velto {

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
    start_job("正在拉取…", Work::Writes, [snap = snapshot, repo = repo_path, identity = std::move(identity)]() mutable -> JobResult {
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
        if (url.empty() || unicode::trim(clone_target).empty()) {
            report_error("请输入远程地址和克隆目标目录");
        } else {
            std::optional<native_identity::IdentityProfile> identity;
            if (const native_identity::IdentityProfile* active = identity_store.active_profile()) identity = *active;
            // The target as typed: clone_repo reads it as a path (a folder's name may end in a blank).
            start_job("正在克隆仓库…", Work::Writes, jobs::clone_job(url, clone_target, std::move(identity)));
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

#pragma once
// The toolbar's decisions apart from its drawing: which action tiles are enabled, their badges and
// tooltips, the repository label, the monitor line's text and layout, the refresh icon's angle,
// and where a pull of the current branch goes (defined in src/repos/toolbar.cpp). The drawing
// (VeltoApp::draw_toolbar and its rows, src/app/repos/toolbar.cpp) calls these every frame.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "git/snapshot.h"
#include "repos/toolbar_icons.h"
#include "util/clock.h"
#include "util/result.h"

namespace velto::native_toolbar {

// From this width on the monitor line stands at the right end of the button row.
inline constexpr float kWideRowWidth = 598.0f;
inline bool wide_row(float available_width) { return available_width >= kWideRowWidth; }

// The figures the tiles show; all 0 without a snapshot.
struct SyncCounts {
    std::uint32_t changed = 0;
    std::uint32_t staged = 0;    // files with a staged change
    std::uint32_t unstaged = 0;  // files with an unstaged change (a file may count in both)
    std::uint32_t ahead = 0;
    std::uint32_t behind = 0;
    bool ab_known = false;
};
SyncCounts sync_counts(const Snapshot* snapshot);

struct ToolbarState {
    bool has_snapshot = false;
    bool busy = false;
    bool idle = false;           // VeltoApp::push_dialog_idle
    bool fetch_running = false;  // the automatic refresh fetches
    SyncCounts counts;
    bool push_loading = false;  // the push dialog is being read
};

struct ActionTile {
    const char* label = "";
    ToolbarIcon icon = ToolbarIcon::Commit;
    std::optional<std::uint32_t> badge;
    bool enabled = false;
    std::string tooltip;
};
// 提交, 拉取, 推送, 获取变更 (获取中), 刷新, in this order.
std::array<ActionTile, 5> action_tiles(const ToolbarState& state);

struct LabelFacts {
    bool has_snapshot = false;
    bool loading_repo = false;
    bool show_all_recent = false;
    bool checks_running = false;  // VeltoApp::recent_check_receiver holds a channel
    std::string repo_path;
    std::string repo_name;
    std::string branch;  // git's bytes; the label decodes it
};
// "{name}   /   {branch}", "未选择仓库", or "加载中" while a load runs or an automatic open of a
// recent repository may still come.
std::string repository_label(const LabelFacts& facts);

// The monitor's summary with what the open snapshot adds about its upstream.
std::string monitor_label(const std::string& summary, const Snapshot* snapshot);
inline constexpr ImU32 kMonitorColour = IM_COL32(102, 117, 134, 255);
inline constexpr ImU32 kMonitorErrorColour = IM_COL32(177, 78, 22, 255);
inline constexpr ImU32 kMonitorErrorFill = IM_COL32(253, 233, 220, 255);  // behind the line while in error
inline const ImVec2 kMonitorErrorPadding{5.0f, 1.0f};

// The refresh icon's angle while it turns: one turn every 0.8 s since the refresh started.
std::optional<float> refresh_turn(std::optional<Instant> started, Instant now);

// Whether an edit of the interval field is over, so the preferences are written: a drag or typing
// that ended (`deactivated_after_edit`), or a change made while the field was not held.
inline bool interval_edit_committed(bool changed, bool active, bool deactivated_after_edit) {
    return deactivated_after_edit || (changed && !active);
}

// The remote and branch a pull of the snapshot's current branch goes to: "branch.<b>.remote" and
// "branch.<b>.merge" (without "refs/heads/") of the repository's configuration, read with git;
// only when both are unset, the snapshot's upstream split at its first "/". A refusal is its
// finished sentence (a failing git, its message). Runs git: the pull job asks it, never the window.
Result<std::pair<std::string, std::string>> pull_target(const Snapshot& snapshot);

inline constexpr const char* kFetchRunningRefusal = "正在获取远程状态，请获取完成后再执行拉取或推送。";

}  // namespace velto::native_toolbar

// The file-status page: the working-tree panel (filter, the staged and unstaged groups, the
// footer that leads to the commit dialog) beside the diff of the file chosen in it, and the jobs
// its actions start.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "ui/fonts.h"
#include "app/job_bodies.h"
#include "app/velto_app.h"
#include "ui/palette.h"
#include "ui/split_view.h"
#include "util/format.h"
#include "util/unicode.h"
#include "worktree/worktree_panel.h"

namespace velto {

namespace {

const ImU32 kFooterFill = palette::FILE_HEADER_FILL;
const ImU32 kFooterLine = palette::FILE_FRAME;

constexpr float kSearchHeight = native_worktree::SEARCH_HEIGHT;
constexpr float kFooterHeight = native_worktree::FOOTER_HEIGHT;

// The rest of the current window's content area, never inside out.
ImRect available_rect() {
    // A window with no room left can report a negative size; clamping it to 0 gives an empty
    // rectangle at the cursor.
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    return ImRect(min, ImVec2(min.x + std::max(avail.x, 0.0f), min.y + std::max(avail.y, 0.0f)));
}

// A child area with no background or scroll bar at `rect`; false when it has no room.
bool begin_strip(const char* id, const ImRect& rect) {
    // On false no child was begun, so the caller must call EndChild only after true. A strip whose
    // insets use up its width or height is skipped this way.
    if (rect.GetWidth() < 1.0f || rect.GetHeight() < 1.0f) return false;
    ImGui::SetCursorScreenPos(rect.Min);
    ImGui::BeginChild(id, rect.GetSize(), false,
                      ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar |
                          ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoSavedSettings);
    return true;
}

}  // namespace

// Both splits of the page ask this, so neither bar can be dragged while one of these three dialogs
// is open.
bool VeltoApp::worktree_splits_draggable() const { return !commit_dialog_open && !remote_checkout && !rollback_dialog; }

void VeltoApp::reset_worktree_context() {
    // Replacing the whole state clears the filter, both selections, the side of the shown diff and
    // the position of the bar between the groups in one step.
    worktree = native_worktree::WorktreeState{};
    commit_dialog_open = false;
    // A confirmation still waiting belongs to the old context and must not be confirmed in the new
    // one.
    hunk_rollback.reset();
}

void VeltoApp::draw_workspace(const SnapshotPtr& shown) {
    // displayed_hunk_source takes a diff for a working-tree one only when no commit is selected,
    // so the selection must go before this page shows its diff.
    if (history_selection) clear_history_selection();
    const ImRect all = available_rect();
    auto [left, right] = split_view::split(all, file_width_ratio, false, "workspace-file-width",
                                                    worktree_splits_draggable());
    {
        // The block ends the life of the left panel's object before the right panel is begun.
        auto panel = split_view::bordered_panel(left, "workspace-files", "工作区变更");
        draw_worktree_files(shown);
    }
    // Built after the file panel has run, because an action there may change the selected file.
    // The path is converted since git's bytes need not be valid UTF-8.
    const std::string title = selected_file ? format("{}  ·  {}", worktree.diff_staged ? "已暂存差异" : "未暂存差异",
                                                     unicode::from_utf8_lossy(*selected_file))
                                            : std::string("代码差异");
    auto panel = split_view::bordered_panel(right, "workspace-diff", title);
    // The title follows `selected_file` but the body follows `diff_text`, so a named file with no
    // text yet shows the hint under its own title.
    if (!diff_text.empty()) {
        show_diff_with_rollback();
        return;
    }
    split_view::empty_diff_hint();
}

void VeltoApp::draw_worktree_files(const SnapshotPtr& shown) {
    const ImRect all = available_rect();
    // The two clamps keep the areas in order when the panel is short: the filter row takes its
    // height first, the footer gets what remains, and the groups shrink to a height of 0 instead
    // of turning negative.
    const float search_bottom = std::min(all.Min.y + kSearchHeight, all.Max.y);
    const float footer_top = std::max(all.Max.y - kFooterHeight, search_bottom);

    // ---- Filter row
    if (begin_strip("worktree-search", ImRect(ImVec2(all.Min.x + 6, all.Min.y + 4), ImVec2(all.Max.x - 6, search_bottom - 4)))) {
        // The strip is inset by 6 on each side, so a panel 300 wide gives a strip of 288 and a
        // field of 284. The field never asks for less than 20.
        ImGui::SetNextItemWidth(std::max(all.GetWidth() - 16.0f, 20.0f));
        ImGui::InputTextWithHint("##filter", "筛选变更文件…", &worktree.filter);
        ImGui::EndChild();
    }

    // ---- The two groups, staged above unstaged
    const ImRect groups(ImVec2(all.Min.x, search_bottom), ImVec2(all.Max.x, footer_top));
    // Each group keeps its header and two rows, wherever the user left the bar.
    const float group_min = native_worktree::group_min_height(groups.GetWidth());
    auto [top, bottom] = split_view::split(groups, worktree.groups_ratio, true, "worktree-groups",
                                                    worktree_splits_draggable(), {group_min, group_min});
    std::optional<native_worktree::ShownFile> shown_file;
    // The side goes along with the path because one file can have staged and unstaged changes at
    // once, and so appear in both groups.
    if (selected_file) shown_file = native_worktree::ShownFile{*selected_file, worktree.diff_staged};
    // Both groups are drawn before any action runs, so an action cannot change the selections or
    // the shown file between them. frame_action then reduces the two answers to at most one.
    auto staged_action = native_worktree::file_group(top, shown, true, worktree.filter, worktree.staged_selection,
                                                     shown_file, busy);
    auto unstaged_action = native_worktree::file_group(bottom, shown, false, worktree.filter,
                                                       worktree.unstaged_selection, shown_file, busy);
    shown_file.reset();  // it views selected_file, which an action may change
    if (auto action = native_worktree::frame_action(std::move(staged_action), std::move(unstaged_action))) {
        // The action is local to this frame, so its paths can be moved out. One of another kind
        // than these three would do nothing.
        if (auto* open = std::get_if<native_worktree::Action::Open>(&action->value)) {
            start_group_diff(std::move(open->path), open->staged);
        } else if (auto* stage = std::get_if<native_worktree::Action::Stage>(&action->value)) {
            stage_files(std::move(stage->paths), stage->stage);
        } else if (auto* ignore = std::get_if<native_worktree::Action::Ignore>(&action->value)) {
            ignore_selected_files(std::move(ignore->paths));
        }
    }

    // ---- Footer
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    // The fill must precede the line, which covers its top point. Both go into the panel's own
    // draw list and span its full width, while the strip's contents are inset.
    dl.AddRectFilled(ImVec2(all.Min.x, footer_top), all.Max, kFooterFill);
    dl.AddRectFilled(ImVec2(all.Min.x, footer_top), ImVec2(all.Max.x, footer_top + 1), kFooterLine);
    // The same call as in draw_commit_dialog, so the footer and the dialog count alike for the
    // same snapshot; without one the count is 0.
    const std::size_t staged_count = shown ? worktree.staged_of_snapshot(shown).size() : 0;
    if (begin_strip("worktree-commit-footer", ImRect(ImVec2(all.Min.x + 7, footer_top + 5), ImVec2(all.Max.x - 7, all.Max.y - 5)))) {
        const ImRect area = ImGui::GetCurrentWindow()->Rect();
        const char* open_label = "填写提交信息";
        const ImVec2 button(ImGui::CalcTextSize(open_label).x + 2 * ImGui::GetStyle().FramePadding.x, ImGui::GetFrameHeight());
        // The row is laid out from the right edge: with the edge at 300, a button of 100 starts at
        // 200, and a count 90 wide with a gap of 8 starts at 102.
        float right = area.Max.x - button.x;
        ImGui::SetCursorScreenPos(ImVec2(right, area.GetCenter().y - button.y / 2));
        // Opens the dialog even when nothing is staged; the dialog then explains what is needed
        // and keeps its own button disabled.
        if (native_worktree::primary_button(open_label, button)) commit_dialog_open = true;
        const std::string count = format("{} 个文件已准备提交", staged_count);
        const float width = ImGui::CalcTextSize(count.c_str()).x;
        right -= ImGui::GetStyle().ItemSpacing.x + width;
        ImGui::SetCursorScreenPos(ImVec2(right, area.GetCenter().y - ImGui::GetTextLineHeight() / 2));
        fonts::label(count);
        ImGui::EndChild();
    }
}

void VeltoApp::stage_files(std::vector<std::string> paths, bool stage) {
    // A request during another job, without a repository or with no paths is dropped without a
    // message.
    if (busy || repo_path.empty() || paths.empty()) return;
    // `stage` selects both the status text and the direction of the job: true stages the paths,
    // false takes them out of the index.
    start_job(stage ? "正在暂存…" : "正在取消暂存…", Work::Writes, jobs::stage_job(repo_path, std::move(paths), stage));
}

}  // namespace velto

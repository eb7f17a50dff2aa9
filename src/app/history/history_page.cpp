// The 提交图谱 page: the header, the toolbar (branch filter, remote switch, author search), the
// history table above and, below it, the commit's files (or the working-tree panel) beside the
// diff. The rows and lanes come from one history model built off the GUI thread.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <new>
#include <tuple>

#include "ui/fonts.h"
#include "ui/palette.h"
#include "app/chrome.h"
#include "app/velto_app.h"
#include "ui/widgets.h"
#include "history/history_model.h"
#include "util/format.h"
#include "util/unicode.h"
#include "worktree/worktree_panel.h"

namespace velto {

namespace {

using native_branch_tree::BranchScope;
namespace view = native_history_view;

const ImU32 kNote = IM_COL32(155, 77, 9, 255);
const ImU32 kBorder = palette::LINE;
const ImU32 kText = palette::TEXT;
const ImU32 kFileSelected = palette::SELECTED;
const ImU32 kFileHovered = palette::HEADER_FILL;
const ImU32 kSummaryFill = palette::HEADER_FILL;
constexpr float kTableMinRows = 5;  // the header row and four commits

ImRect free_rect() {
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    return ImRect(min, ImVec2(min.x + std::max(avail.x, 0.0f), min.y + std::max(avail.y, 0.0f)));
}

// A full-width row of `height` that answers whether it is hovered and clicked.
struct RowHit {
    ImRect rect;
    bool hovered = false;
    bool clicked = false;
};
RowHit full_row(const char* id, float height) {
    RowHit hit;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    hit.rect = ImRect(at, ImVec2(at.x + width, at.y + height));
    hit.clicked = ImGui::InvisibleButton(id, hit.rect.GetSize());
    hit.hovered = ImGui::IsItemHovered();
    return hit;
}

// A branch name may hold "##" or "###" (git allows both): names are painted as text and every
// entry is known by the scope itself, never by a label the toolkit would cut or share.
void scope_text(ImDrawList& dl, const ImRect& rect, std::string_view text) {
    ImFont* font = ImGui::GetFont();
    dl.PushClipRect(rect.Min, rect.Max, true);
    dl.AddText(font, ImGui::GetFontSize(), ImVec2(rect.Min.x, rect.GetCenter().y - ImGui::GetFontSize() / 2),
               ImGui::GetColorU32(ImGuiCol_Text), text.data(), text.data() + text.size());
    dl.PopClipRect();
}

std::string scope_id(const BranchScope& scope) {
    return format("{}:{}", static_cast<int>(scope.kind), scope.name);
}

void branch_scope_combo(BranchScope& branch_scope, const Snapshot& shown, bool include_remote_branches) {
    constexpr float kWidth = 220.0f;
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    const float height = ImGui::GetFrameHeight();
    ImGui::SetNextItemWidth(kWidth);
    const bool open = ImGui::BeginCombo("##history-branch", "");
    scope_text(dl, ImRect(ImVec2(at.x + padding.x, at.y), ImVec2(at.x + kWidth - height - padding.x, at.y + height)),
               branch_scope.label());
    if (!open) return;
    auto entry = [&](BranchScope scope) {
        const std::string id = scope_id(scope);
        ImGui::PushID(id.data(), id.data() + id.size());
        const ImVec2 row = ImGui::GetCursorScreenPos();
        const float line = ImGui::GetTextLineHeight();
        if (ImGui::Selectable("##scope", scope == branch_scope, 0, ImVec2(0, line))) branch_scope = scope;
        const float right = ImGui::GetItemRectMax().x;
        scope_text(*ImGui::GetWindowDrawList(), ImRect(row, ImVec2(right, row.y + line)), scope.label());
        ImGui::PopID();
    };
    entry(BranchScope::all());
    for (const std::string& name : shown.local_branches) entry(BranchScope::local(name));
    if (include_remote_branches) {
        std::vector<std::string> remotes;
        remotes.reserve(shown.remote_branches.size());
        for (const auto& [name, tip] : shown.remote_branches) remotes.push_back(name);
        std::sort(remotes.begin(), remotes.end());
        for (std::string& name : remotes) entry(BranchScope::remote(std::move(name)));
    }
    ImGui::EndCombo();
}

}  // namespace

void VeltoApp::refresh_history_model(const SnapshotPtr& shown) {
    history_model::Slot& slot = history_model_slot;
    if (slot.receiver) {
        auto message = slot.receiver->try_recv();
        if (message.status != RecvStatus::Empty) {
            if (message.value && *message.value && slot.building && (**message.value)->key == *slot.building) {
                slot.model = std::move(**message.value);
            } else if (message.value && !*message.value) {
                report_error(std::move(message.value->error()));
            }
            slot.receiver.reset();
            slot.building.reset();
        }
    }
    if (!shown) return;
    history_model::Key want{shown->commits, branch_scope, include_remote_branches,
                            history_model::normalize_search(history_query)};
    if (want.search != slot.typed) {
        slot.typed = want.search;
        slot.typed_at = now();
    }
    if ((slot.model && slot.model->key == want) || (slot.building && *slot.building == want)) return;
    // Typing waits until the text rests; the first model of a list or scope does not.
    const bool only_search = slot.model && slot.model->key.same_scope(want);
    if (only_search && now() - slot.typed_at < history_model::kSearchDebounce) return;
    auto [sender, receiver] = make_channel<Result<history_model::ModelPtr>>();
    slot.building = want;
    slot.receiver.emplace(std::move(receiver));
    spawn(Work::Reads, [shown, want = std::move(want), previous = slot.model, sender]() mutable {
        try {
            sender.send(history_model::build(shown, std::move(want), std::move(previous)));
        } catch (const std::bad_alloc&) {
            sender.send(fail("提交历史过大，无法在内存中排列。"));
        }
    }, [sender](std::string message) { sender.send(fail(std::move(message))); });
}

namespace {

// ---- The steps of draw_history

void history_header(const Snapshot& shown, const BranchScope& scope) {
    {
        fonts::TextScope strong(fonts::TextStyle::Heading);
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted("提交图谱");
    }
    ImGui::SameLine();
    fonts::label(view::page_summary(shown, scope));
    if (auto note = view::sync_note(shown)) {
        ImGui::SameLine();
        ImGui::PushStyleColor(ImGuiCol_Text, kNote);
        fonts::label(note->text);
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered()) widgets::tooltip(note->hover);
    }
}

// The branch filter, the remote switch and the author search; the model follows them.
void history_toolbar(VeltoApp& app, const SnapshotPtr& shown) {
    BranchScope& scope = app.branch_scope;
    const BranchScope before = scope;
    if (!scope.exists(*shown, app.include_remote_branches)) scope = BranchScope::all();
    branch_scope_combo(scope, *shown, app.include_remote_branches);
    ImGui::SameLine();
    ImGui::Checkbox("显示远程分支", &app.include_remote_branches);
    if (!scope.exists(*shown, app.include_remote_branches)) scope = BranchScope::all();
    ImGui::SameLine();
    ImGui::SetNextItemWidth(175.0f);
    ImGui::InputTextWithHint("##history-query", "作者 / 邮箱搜索", &app.history_query);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    fonts::label("按日期排序");
    if (scope != before) app.clear_history_selection();
    app.refresh_history_model(shown);
}

// The page's body: the table above the bar, the panels below it.
struct HistoryBody {
    bool enabled = false;  // the bars move and the rows answer only while no dialog is open
    ImRect top;
    ImRect bottom;
};

HistoryBody split_history_body(VeltoApp& app) {
    HistoryBody body;
    body.enabled = !app.commit_dialog_open && !app.remote_checkout && !app.rollback_dialog;
    // The table keeps a few rows and the panels below keep both file groups with two rows each
    // (their narrow headers, the filter row and the footer), wherever the user left the bar.
    const ImRect free = free_rect();
    const float file_width = free.GetWidth() * std::clamp(app.file_width_ratio, 0.25f, 0.75f);
    const view::SplitMinimums minimums{kTableMinRows * view::ROW_HEIGHT + 2,
                                       view::TITLE_BAR + 2 + native_worktree::files_min_height(file_width)};
    std::tie(body.top, body.bottom) =
        view::split(free, app.history_height_ratio, true, "history-height", body.enabled, minimums);
    return body;
}

view::TableAction draw_history_table(VeltoApp& app, const Snapshot& shown, const history_model::Model* model,
                                     const HistoryBody& body) {
    const ImRect& top = body.top;
    ImGui::GetWindowDrawList()->AddRect(top.Min, top.Max, kBorder);
    const ImRect inner(ImVec2(top.Min.x + 1, top.Min.y + 1), ImVec2(top.Max.x - 1, top.Max.y - 1));
    view::TableAction action;
    if (inner.GetWidth() >= 1 && inner.GetHeight() >= 1) {
        ImGui::SetCursorScreenPos(inner.Min);
        ImGui::BeginChild("history-table", inner.GetSize(), false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
        // An unknown focus counts as focused, as the window system's other readers take it.
        const bool focused = !app.chrome_host || app.chrome_host->viewport().focused.value_or(true);
        std::optional<std::string_view> selected;
        if (app.history_selection && *app.history_selection < shown.commits.size()) {
            selected = shown.commits[*app.history_selection].hash;
        }
        action = view::history_table(shown, model, selected, app.include_remote_branches,
                                     app.busy || app.rollback_dialog.has_value(), body.enabled, focused);
        ImGui::EndChild();
    }
    return action;
}

// The table's requests, before the panels below draw.
void take_table_action(VeltoApp& app, const Snapshot& shown, const history_model::Model* model,
                       view::TableAction& action) {
    // A row of the snapshot before this one names a commit this one may no longer have: then the
    // click does nothing.
    std::optional<std::optional<std::size_t>> chosen;
    if (action.select && !*action.select) chosen.emplace();
    if (action.select && *action.select) {
        if (auto at = view::find_commit(shown, model, **action.select)) chosen = at;
    }
    if (chosen) {
        app.clear_history_selection();
        app.history_selection = *chosen;
        if (app.history_selection && !app.repo_path.empty()) {
            app.start_commit_detail(std::string(shown.commits[*app.history_selection].hash));
        }
    }
    if (action.rollback && !app.busy && !app.rollback_dialog && !app.repo_path.empty()) {
        app.begin_local_rollback(std::move(*action.rollback));
    }
    if (action.undo) app.request_commit_undo(*action.undo);
}

std::string diff_panel_title(const VeltoApp& app) {
    if (app.history_selection) {
        return format("{}  ·  {}", "提交差异",
                      app.selected_file ? unicode::from_utf8_lossy(*app.selected_file) : std::string("整个提交"));
    }
    if (!app.selected_file) return "代码差异";
    return format("{}  ·  {}", app.worktree.diff_staged ? "已暂存差异" : "未暂存差异",
                  unicode::from_utf8_lossy(*app.selected_file));
}

// The commit's files (or the working-tree panel) beside the diff.
void history_lower_panels(VeltoApp& app, const SnapshotPtr& shown, const HistoryBody& body) {
    auto [left, right] = view::split(body.bottom, app.file_width_ratio, false, "history-file-width", body.enabled);
    {
        auto panel = view::bordered_panel(left, "history-file-panel",
                                          app.history_selection ? "提交详情 / 变更文件" : "工作区变更");
        if (app.history_selection) {
            app.draw_history_files(shown);
        } else {
            app.draw_worktree_files(shown);
        }
    }
    auto panel = view::bordered_panel(right, "history-diff-panel", diff_panel_title(app));
    if (!app.diff_text.empty()) {
        app.show_diff_with_rollback();
        return;
    }
    split_view::empty_diff_hint();
}

}  // namespace

void VeltoApp::draw_history(const SnapshotPtr& current) {
    if (!current) {
        fonts::heading("提交图谱");
        fonts::label("导入仓库后显示真实提交历史。");
        return;
    }
    const SnapshotPtr shown = current;  // this frame's; an adoption during it does not change it
    history_header(*shown, branch_scope);
    history_toolbar(*this, shown);
    const history_model::ModelPtr model = history_model_slot.model;
    const HistoryBody body = split_history_body(*this);
    view::TableAction action = draw_history_table(*this, *shown, model.get(), body);
    take_table_action(*this, *shown, model.get(), action);
    history_lower_panels(*this, shown, body);
}

void VeltoApp::draw_history_files(const SnapshotPtr& shown) {
    if (!shown || !history_selection || *history_selection >= shown->commits.size()) return;
    const Commit& commit = shown->commits[*history_selection];
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    const auto lines = view::detail_lines(commit);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        const RowHit row = full_row("detail-line", view::ROW_HEIGHT);
        ImGui::PopID();
        view::cell_text(row.rect, lines[i], kText, false);
        if (row.hovered) widgets::tooltip(lines[i]);
    }
    ImGui::Dummy(ImVec2(0, 3));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0, 3));
    if (commit_detail_loading) {
        widgets::spinner(14.0f);
        ImGui::SameLine();
        fonts::label("正在读取变更文件…");
        ImGui::PopStyleVar();
        return;
    }
    const std::tuple<std::uint64_t, std::size_t, bool> key{detail_generation, detail_files.size(), commit_detail_loading};
    if (detail_sums_key != key) {
        detail_sums = view::detail_sums(detail_files);
        detail_sums_key = key;
    }
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        const ImRect rect(at, ImVec2(at.x + std::max(ImGui::GetContentRegionAvail().x, 1.0f), at.y + 23.0f));
        dl.AddRectFilled(rect.Min, rect.Max, kSummaryFill);
        dl.AddRectFilled(ImVec2(rect.Min.x, rect.Max.y - 1), rect.Max, kBorder);
        view::cell_text(rect, view::detail_summary(detail_sums), kText, false);
        ImGui::Dummy(rect.GetSize());
    }
    // A commit may touch 10^5 files: only the rows on screen are built. Rows are known by the
    // commit and the path: a press and a release count only on the same file of the same commit,
    // wherever the list has moved in between.
    std::optional<std::string> clicked;
    ImGui::PushID(commit.hash.data(), commit.hash.data() + commit.hash.size());
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(detail_files.size()), view::ROW_HEIGHT);
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            const native_history::CommitFile& file = detail_files[static_cast<std::size_t>(i)];
            ImGui::PushID(file.path.data(), file.path.data() + file.path.size());
            const RowHit row = full_row("detail-file", view::ROW_HEIGHT);
            ImGui::PopID();
            const bool selected = selected_file && *selected_file == file.path;
            if (selected) {
                dl.AddRectFilled(row.rect.Min, row.rect.Max, kFileSelected);
            } else if (row.hovered) {
                dl.AddRectFilled(row.rect.Min, row.rect.Max, kFileHovered);
            }
            const float middle = row.rect.GetCenter().y;
            native_file_icons::paint(dl, ImVec2(row.rect.Min.x + 4, middle - 8), ImVec2(row.rect.Min.x + 20, middle + 8),
                                     view::file_icon(file.status));
            const float counts = std::max(row.rect.Max.x - 85, row.rect.Min.x + 40);
            const ImU32 colour = selected ? IM_COL32(255, 255, 255, 255) : kText;
            // The row is known by the path's bytes; only its text is decoded.
            view::cell_text(ImRect(ImVec2(row.rect.Min.x + 24 - 6, row.rect.Min.y), ImVec2(counts, row.rect.Max.y)),
                            unicode::from_utf8_lossy(file.path), colour, false);
            view::cell_text(ImRect(ImVec2(counts - 6, row.rect.Min.y), row.rect.Max), view::file_counts(file), colour, true);
            if (row.hovered) widgets::tooltip(view::file_tooltip(file));
            if (row.clicked) clicked = file.path;
        }
    }
    ImGui::PopID();
    ImGui::PopStyleVar();
    const std::string id(commit.hash);
    if (clicked) {
        selected_file = *clicked;
        start_commit_diff(id, std::move(*clicked));
    }
    if (ImGui::Button("查看整个提交差异")) {
        selected_file.reset();
        start_commit_diff(id, std::nullopt);
    }
}

}  // namespace velto

#include "history/history_view.h"

#include <algorithm>
#include <cmath>

#include "ui/fonts.h"
#include "ui/palette.h"
#include "ui/widgets.h"
#include "util/format.h"
#include "util/unicode.h"

// ---- The history table ---------------------------------------------------------------------

namespace velto::native_history_view {

namespace {

constexpr ImU32 kHeaderFill = palette::HEADER_FILL;
constexpr ImU32 kLine = palette::LINE;
constexpr ImU32 kText = palette::TEXT;
constexpr ImU32 kWhite = palette::WHITE;
constexpr ImU32 kSelected = palette::SELECTED;
constexpr ImU32 kHovered = IM_COL32(225, 237, 250, 255);
constexpr ImU32 kEvenRow = IM_COL32(247, 249, 252, 255);
constexpr ImU32 kSeparator = IM_COL32(145, 156, 170, 70);
constexpr ImU32 kPullFill = IM_COL32(255, 231, 187, 255);
constexpr ImU32 kPullText = IM_COL32(155, 77, 9, 255);
constexpr ImU32 kPushFill = IM_COL32(255, 219, 222, 255);
constexpr ImU32 kPushText = IM_COL32(159, 37, 45, 255);
constexpr ImU32 kLabelFill = IM_COL32(210, 230, 249, 255);
constexpr ImU32 kLabelText = IM_COL32(32, 82, 141, 255);
constexpr ImU32 kPalette[5] = {IM_COL32(43, 119, 203, 255), IM_COL32(224, 112, 62, 255), IM_COL32(45, 147, 92, 255),
                               IM_COL32(143, 86, 181, 255), IM_COL32(202, 64, 100, 255)};

constexpr float kMinimum[5] = {0, 150, 82, 125, 55};  // the graph's is GraphBounds::least
constexpr float kGraphShare = 0.40f;  // of the table, the most the graph takes unless widened
constexpr float kStroke = 1.8f;
// Past this many points the scroll area no longer grows with the rows: a float holds whole
// points only up to 2^24, and 10^6 rows of 21 points pass it. Beyond it the scroll position
// stands for a fraction of the list rather than a point.
constexpr float kMaxContent = 4194304.0f;  // 2^22

float sum(const ColumnWidths& w) { return w[0] + w[1] + w[2] + w[3] + w[4]; }

// One layout for the whole program and every repository, kept for the run and never saved.
ColumnState& stored_columns() {
    static ColumnState state;
    return state;
}

std::size_t utf8_length(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

ColumnState read_columns() { return stored_columns(); }

void write_columns(const ColumnState& state) { stored_columns() = state; }

float graph_column_width(std::size_t lanes) { return std::max(16.0f * static_cast<float>(lanes) + 24.0f, 84.0f); }

GraphBounds graph_bounds(std::size_t lanes, float avail) {
    const float most = graph_column_width(lanes);
    return {std::min(most, std::max(kGraphShare * avail, 84.0f)), most};
}

ColumnWidths default_widths(const GraphBounds& graph, float avail) {
    return {graph.least, std::max(avail - graph.least - 396.0f, 230.0f), 118.0f, 210.0f, 68.0f};
}

ColumnWidths frame_widths(const std::optional<ColumnWidths>& stored, const GraphBounds& graph, float avail) {
    if (!stored) return default_widths(graph, avail);
    ColumnWidths w = *stored;
    for (int i = 1; i < 5; ++i) w[i] = std::max(w[i], kMinimum[i]);
    w[0] = std::max(w[0], graph.least);
    w[1] += std::max(avail - sum(w), 0.0f);
    return w;
}

ColumnWidths moved_widths(const ColumnWidths& start, int divider, float delta, const GraphBounds& graph) {
    ColumnWidths w = start;
    const float left = start[divider], right = start[divider + 1];
    if (divider == 0) {
        // The graph between its bounds; the message gives what it has above its minimum, and the
        // table widens by the rest.
        const float d = std::clamp(delta, std::min(graph.least - left, 0.0f), std::max(graph.most - left, 0.0f));
        w[0] = left + d;
        w[1] = right - std::min(d, std::max(right - kMinimum[1], 0.0f));
        return w;
    }
    // Neither neighbour below its minimum, and a neighbour already below it does not shrink.
    const float lo = std::min(kMinimum[divider] - left, 0.0f);
    const float hi = std::max(right - kMinimum[divider + 1], 0.0f);
    const float d = std::clamp(delta, lo, hi);
    w[divider] = left + d;
    w[divider + 1] = right - d;
    return w;
}

void column_handles(ColumnState& state, ColumnWidths& widths, const ImRect& header, const GraphBounds& graph,
                    float avail, bool window_focused) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    const std::uint64_t pass = static_cast<std::uint64_t>(g.FrameCount);
    const bool button_down = ImGui::IsMouseDown(ImGuiMouseButton_Left);
    const bool released = ImGui::IsMouseReleased(ImGuiMouseButton_Left);
    if (!window_focused || ImGui::IsKeyPressed(ImGuiKey_Escape, false) || (!button_down && !released) ||
        (state.last_pass && pass > *state.last_pass + 1)) {
        state.drag.reset();
    }
    state.last_pass = pass;
    const float pointer = ImGui::GetIO().MousePos.x;
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    const ImVec2 cursor = ImGui::GetCursorScreenPos();
    float x = header.Min.x;
    for (int i = 0; i < 4; ++i) {
        x += widths[i];
        ImRect hit(ImVec2(x - 5, header.Min.y), ImVec2(x + 5, header.Max.y));
        hit.ClipWithFull(ImGui::GetCurrentWindow()->ClipRect);
        if (hit.GetWidth() <= 0 || hit.GetHeight() <= 0) continue;
        ImGui::PushID("column-handle");
        ImGui::PushID(i);
        ImGui::SetCursorScreenPos(hit.Min);
        ImGui::InvisibleButton("history-column-divider", hit.GetSize());
        const bool hovered = ImGui::IsItemHovered();
        const bool pressed = ImGui::IsItemActivated();
        const bool double_clicked = hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
        ImGui::PopID();
        ImGui::PopID();
        if (double_clicked) {
            state.widths.reset();
            state.drag.reset();
            widths = default_widths(graph, avail);
            break;
        }
        if (pressed && !state.drag) state.drag = ColumnDrag{i, pointer, widths};
        const bool dragging = state.drag && state.drag->divider == i;
        if (dragging && ImGui::IsMousePosValid()) {
            widths = moved_widths(state.drag->start, i, pointer - state.drag->press_x, graph);
            state.widths = widths;
            // Later dividers sit where the moved widths put them.
            x = header.Min.x;
            for (int k = 0; k <= i; ++k) x += widths[k];
        }
        if (hovered || dragging) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
            dl.AddRectFilled(ImVec2(x - 1, header.Min.y), ImVec2(x + 1, header.Max.y), kSelected);
        }
    }
    if (!button_down) state.drag.reset();
    ImGui::SetCursorScreenPos(cursor);
}

SyncBadge sync_badge(const native_sync_marks::IncomingCommits& incoming, std::string_view id) {
    if (incoming.remote_only.contains(id)) return SyncBadge::ToPull;
    if (incoming.local_only.contains(id)) return SyncBadge::ToPush;
    return SyncBadge::None;
}

std::string pull_explanation(const Snapshot& snapshot) {
    return format("未拉取：此提交属于上游 {}，尚未合入当前分支 {}。\n获取只更新远程引用；点击“拉取”后才会更新当前分支。",
                  snapshot.upstream ? unicode::from_utf8_lossy(*snapshot.upstream) : std::string("已配置上游"),
                  unicode::from_utf8_lossy(snapshot.branch));
}

std::string commit_tooltip(const Commit& commit, SyncBadge badge, const Snapshot& snapshot) {
    std::string text = format("{}\n{}\n{}\n{}", commit.subject, commit.author, commit.date, commit.hash);
    if (badge == SyncBadge::ToPull) text += "\n" + pull_explanation(snapshot);
    if (badge == SyncBadge::ToPush) text += "\n未推送：此提交尚未推送到当前分支的远程跟踪分支。右击可撤销该本地提交。";
    return text;
}

std::string worktree_row_text(const Snapshot& snapshot) {
    const auto staged = std::count_if(snapshot.files.begin(), snapshot.files.end(), [](const RepoFile& f) { return f.staged; });
    return format("未提交的更改    {} 个文件 · {} 已暂存", snapshot.files.size(), staged);
}

std::string date_cell(std::string_view date) {
    std::string out(date);
    std::replace(out.begin(), out.end(), 'T', ' ');
    if (out.size() > 16) out.resize(16);
    return out;
}

float label_width(std::string_view name) {
    return std::clamp(7.0f * static_cast<float>(utf8_length(name)) + 16.0f, 40.0f, 150.0f);
}

std::vector<LabelBox> place_labels(const history_model::Labels& labels, std::string_view commit, bool show_remote,
                                   float cursor, float limit) {
    std::vector<LabelBox> out;
    for (std::uint32_t t : labels.of(commit)) {
        const auto& tip = labels.tips[t];
        if (!show_remote && !tip.local) continue;
        const float width = label_width(tip.name);
        if (cursor + width > limit) break;
        out.push_back({t, cursor, width});
        cursor += width + 4.0f;
    }
    return out;
}

RollbackEntry rollback_entry(bool busy, bool is_head) {
    if (busy) return {false, "仓库正在执行操作，请完成后再试。"};
    if (is_head) return {false, "当前本地分支已经位于此版本。"};
    return {};
}

namespace {

// Only what crosses [left, right] is painted: a layout thousands of lanes wide shows a few dozen.
void paint_lanes(ImDrawList& dl, const GraphRow& row, float x0, float top, float bottom, bool selected, float left,
                 float right) {
    const float middle = (top + bottom) / 2;
    auto lane_x = [&](std::size_t k) { return x0 + 16.0f + 16.0f * static_cast<float>(k); };
    auto colour = [](std::size_t k) { return kPalette[k % 5]; };
    auto seen = [&](float a, float b) { return std::max(a, b) >= left - 2 && std::min(a, b) <= right + 2; };
    // Lanes left of the commit keep their columns, those right of it shift by the same amount, so
    // the columns whose strokes can show form one range on each side.
    const std::size_t shift = row.after.size() + 1 - row.before.size();
    const float step = 16.0f;
    auto column_at = [&](float x) { return x <= x0 + 16 ? 0.0f : (x - x0 - 16) / step; };
    const std::size_t from = static_cast<std::size_t>(std::max(column_at(left - 2) - static_cast<float>(shift) - 1, 0.0f));
    const std::size_t to = std::min(row.before.size(), static_cast<std::size_t>(column_at(right + 2) + 2));
    for (std::size_t b = from; b < to; ++b) {
        // From a point above the row: the faded ends of two strokes meeting at the edge would
        // leave a light gap.
        if (seen(lane_x(b), lane_x(b))) dl.AddLine(ImVec2(lane_x(b), top - 1), ImVec2(lane_x(b), middle), colour(b), kStroke);
        if (b == row.lane) continue;
        // The same lane goes on at the column the layout moves it to.
        const std::size_t j = row.continued(b);
        if (j < row.after.size() && seen(lane_x(b), lane_x(j))) {
            dl.AddLine(ImVec2(lane_x(b), middle), ImVec2(lane_x(j), bottom), colour(j), kStroke);
        }
    }
    for (std::size_t p : row.parent_lanes) {
        if (!seen(lane_x(row.lane), lane_x(p))) continue;
        dl.AddLine(ImVec2(lane_x(row.lane), middle), ImVec2(lane_x(p), bottom), colour(p), kStroke);
    }
    const ImVec2 dot(lane_x(row.lane), middle);
    if (!seen(dot.x - 5, dot.x + 5)) return;
    dl.AddCircleFilled(dot, 4.0f, colour(row.lane), 12);
    dl.AddCircle(dot, 4.5f, selected ? kWhite : kHeaderFill, 12, 1.0f);
}

}  // namespace

std::optional<std::size_t> find_commit(const Snapshot& snapshot, const history_model::Model* model,
                                       std::string_view id) {
    if (model && model->shows(snapshot)) {
        const std::uint32_t c = model->index->ids.find(id);
        if (c == CommitIndex::npos) return std::nullopt;
        return c;
    }
    // Until the model of this list is ready: one walk per list and id, not one per frame. The memo
    // knows the list by its address only (holding it would keep a whole log alive); a found entry
    // is checked again, so a list at a reused address answers right or not at all.
    struct Memo {
        const Commit* list = nullptr;
        std::size_t size = 0;
        std::string id;
        std::optional<std::size_t> at;
    };
    static Memo memo;
    const auto& commits = snapshot.commits;
    if (memo.list != commits.begin() || memo.size != commits.size() || memo.id != id) {
        memo = {commits.begin(), commits.size(), std::string(id), std::nullopt};
        for (std::size_t i = 0; i < commits.size(); ++i) {
            if (commits[i].hash == id) {
                memo.at = i;
                break;
            }
        }
    }
    if (memo.at && (*memo.at >= commits.size() || commits[*memo.at].hash != id)) return std::nullopt;
    return memo.at;
}

namespace {

// The commits on screen in the last frame, from the first: when another model comes, the first
// of them that it still shows goes back to where it was.
struct ScrollAnchor {
    std::string root;
    const history_model::Model* model = nullptr;
    std::vector<std::string> ids;
    float top = 0;  // the first one's top, from the rows' area's top
    float scroll = 0;
};

ScrollAnchor& scroll_anchor() {
    static ScrollAnchor anchor;
    return anchor;
}

// The scroll position that puts the anchor's commit (or the nearest one after it on screen, else
// before it) where it was, or nothing when the list on screen is not new or none of them is shown.
// At the very top the table stays at the top, so commits made on top come into view.
std::optional<float> anchored_scroll(const ScrollAnchor& anchor, const Snapshot& snapshot,
                                     const history_model::Model& model, float view, float content, bool capped) {
    if (anchor.model == &model || anchor.root != snapshot.root || anchor.ids.empty() || anchor.scroll <= 0) {
        return std::nullopt;
    }
    const std::size_t count = model.rows().size() + 1;
    for (std::size_t k = 0; k < anchor.ids.size(); ++k) {
        const std::uint32_t c = model.index->ids.find(anchor.ids[k]);
        if (c == CommitIndex::npos) continue;
        const std::uint32_t at = model.row_of(c);
        if (at == history_model::kNone) continue;
        const float top = anchor.top + static_cast<float>(k) * ROW_HEIGHT;
        const std::size_t row = at + 1;  // after the working-tree row
        const float most = std::max(content - view, 0.0f);
        if (!capped) return std::clamp(static_cast<float>(row) * ROW_HEIGHT - top, 0.0f, most);
        // Beyond the cap the position is a fraction of the list and rows start at the area's top.
        const std::size_t fitting = static_cast<std::size_t>(view / ROW_HEIGHT);
        const std::size_t last_first = count > fitting ? count - fitting : 0;
        const auto above = static_cast<std::size_t>(std::max(std::lround(top / ROW_HEIGHT), 0l));
        const std::size_t first = row > above ? row - above : 0;
        if (last_first == 0) return 0.0f;
        return std::clamp(static_cast<float>(static_cast<double>(first) / static_cast<double>(last_first) * most),
                          0.0f, most);
    }
    return std::nullopt;
}

// Rows whose lanes go on beyond the graph column fade out at the cut; a commit whose own dot is
// cut off gets a small mark there in its lane's colour.
void paint_cut(ImDrawList& dl, const GraphRow& row, float x0, const ImRect& cell, ImU32 background) {
    const std::size_t lanes = std::max({row.before.size(), row.after.size(), row.lane + 1});
    const float cut = cell.Max.x;
    if (x0 + 16.0f + 16.0f * static_cast<float>(lanes - 1) + 5.0f <= cut) return;
    const ImU32 clear = background & ~IM_COL32_A_MASK;
    const float fade = std::min(18.0f, cell.GetWidth() / 2);
    dl.AddRectFilledMultiColor(ImVec2(cut - fade, cell.Min.y), ImVec2(cut, cell.Max.y), clear, background, background,
                               clear);
    if (x0 + 16.0f + 16.0f * static_cast<float>(row.lane) - 4.0f > cut - fade / 2) {
        const float middle = cell.GetCenter().y;
        dl.AddTriangleFilled(ImVec2(cut - 8, middle - 4.5f), ImVec2(cut - 8, middle + 4.5f), ImVec2(cut - 2, middle),
                             kPalette[row.lane % 5]);
    }
}

}  // namespace

TableAction history_table(const Snapshot& snapshot, const history_model::Model* model,
                          std::optional<std::string_view> selection, bool show_remote, bool busy, bool enabled,
                          bool window_focused) {
    TableAction action;
    // Another repository's rows are never drawn; an earlier snapshot's of this one are, until the
    // model of this one is ready.
    if (model && model->snapshot->root != snapshot.root) model = nullptr;
    const Snapshot& drawn = model ? *model->snapshot : snapshot;
    const bool current = model && model->shows(snapshot);
    // Badges and the HEAD follow the snapshot the rows come from.
    const Snapshot& marks = current || !model ? snapshot : drawn;
    const std::span<const std::uint32_t> rows = model ? model->rows() : std::span<const std::uint32_t>();
    const std::size_t lanes = model ? std::max<std::size_t>(model->lanes().width(), 1) : 1;
    const float avail = ImGui::GetContentRegionAvail().x - 16.0f;
    const GraphBounds graph = graph_bounds(lanes, avail);
    ColumnState state = read_columns();
    ColumnWidths widths = frame_widths(state.widths, graph, avail);

    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    ImGui::PushID(snapshot.root.c_str());
    ImGui::BeginChild("history-table-x", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar);
    const float total = sum(widths);

    // ---- Header
    ImDrawList& header_dl = *ImGui::GetWindowDrawList();
    const ImVec2 h0 = ImGui::GetCursorScreenPos();
    const ImRect header(h0, ImVec2(h0.x + total, h0.y + HEADER_HEIGHT));
    header_dl.AddRectFilled(header.Min, header.Max, kHeaderFill);
    if (enabled) {
        column_handles(state, widths, header, graph, avail, window_focused);
    } else {
        state.drag.reset();
    }
    {
        static const char* const names[5] = {"图谱", "提交说明 / 分支", "日期", "作者 / 邮箱", "提交"};
        float x = header.Min.x;
        for (int i = 0; i < 5; ++i) {
            cell_text(ImRect(ImVec2(x, header.Min.y), ImVec2(x + widths[i], header.Max.y)), names[i], kText, false);
            x += widths[i];
            header_dl.AddRectFilled(ImVec2(x - 1, header.Min.y), ImVec2(x, header.Max.y), kLine);
        }
        header_dl.AddRectFilled(ImVec2(header.Min.x, header.Max.y - 1), header.Max, kLine);
    }
    const float row_width = sum(widths);
    ImGui::Dummy(ImVec2(row_width, HEADER_HEIGHT));

    // ---- Rows
    const std::size_t count = rows.size() + 1;
    const float full = static_cast<float>(count) * ROW_HEIGHT;
    const float content = std::min(full, kMaxContent);
    // The area's extent and, when a new model came, its scroll position are settled before it
    // begins, so the frame that shows the new rows already shows them in their place.
    ScrollAnchor& anchor = scroll_anchor();
    ImGui::SetNextWindowContentSize(ImVec2(row_width, content));
    if (model) {
        const float view_guess = std::max(ImGui::GetContentRegionAvail().y, 1.0f);
        if (auto scroll = anchored_scroll(anchor, snapshot, *model, view_guess, content, full > kMaxContent)) {
            ImGui::SetNextWindowScroll(ImVec2(-1.0f, *scroll));
        }
    }
    ImGui::BeginChild("history-table-y", ImVec2(row_width, 0), false);
    const float view = ImGui::GetWindowHeight();
    const float scroll = ImGui::GetScrollY();
    const std::size_t visible = static_cast<std::size_t>(view / ROW_HEIGHT) + 2;
    std::size_t first = 0;
    float offset = 0;  // how far the first row starts above the area's top
    if (full <= kMaxContent) {
        first = static_cast<std::size_t>(scroll / ROW_HEIGHT);
        offset = scroll - static_cast<float>(first) * ROW_HEIGHT;
    } else {
        // Scrolled to the end shows the last rows whole at the bottom.
        const float max_scroll = std::max(content - view, 1.0f);
        const std::size_t fitting = static_cast<std::size_t>(view / ROW_HEIGHT);
        const double fraction = std::clamp(static_cast<double>(scroll) / max_scroll, 0.0, 1.0);
        const std::size_t last_first = count > fitting ? count - fitting : 0;
        first = static_cast<std::size_t>(fraction * static_cast<double>(last_first) + 0.5);
        offset = fraction >= 1.0 ? -(view - static_cast<float>(fitting) * ROW_HEIGHT) : 0.0f;
    }
    first = std::min(first, count - 1);
    const std::size_t last = std::min(count, first + visible);

    static GraphWindow graph_window;  // the GUI thread's; moving forwards continues where it ended
    if (model && last > 1) graph_window.load(model->lanes(), first == 0 ? 0 : first - 1, last - 1);

    ImDrawList& dl = *ImGui::GetWindowDrawList();
    const ImVec2 top_left = ImGui::GetWindowPos();
    const ImGuiID menu_id = ImGui::GetID("commit-menu");
    // The commit whose menu is open, by id: rows come and go under an open menu.
    static std::string menu_commit;
    anchor.root = snapshot.root;
    anchor.model = model;
    anchor.scroll = scroll;
    anchor.ids.clear();
    // Backgrounds below everything: a row's fill would otherwise cut the lane ends of the row above.
    dl.ChannelsSplit(2);
    for (std::size_t r = first; r < last; ++r) {
        const float y = top_left.y - offset + static_cast<float>(r - first) * ROW_HEIGHT;
        const float x0 = top_left.x - ImGui::GetScrollX();
        const ImRect rect(ImVec2(x0, y), ImVec2(x0 + row_width, y + ROW_HEIGHT));
        const Commit* cm = r == 0 ? nullptr : &drawn.commits[rows[r - 1]];
        const bool selected = cm ? (selection && *selection == cm->hash) : !selection;
        if (cm) {
            if (anchor.ids.empty()) anchor.top = y - top_left.y;
            anchor.ids.emplace_back(cm->hash);
        }

        // The row is known by its commit: a press and a release count as a click only on the same
        // commit, wherever the rows have moved in between.
        ImGui::SetCursorScreenPos(rect.Min);
        if (cm) {
            ImGui::PushID(cm->hash.data(), cm->hash.data() + cm->hash.size());
        } else {
            ImGui::PushID("worktree");
        }
        const bool left_click = ImGui::InvisibleButton("row", rect.GetSize());
        const bool hovered = ImGui::IsItemHovered();
        const bool right_click = cm && hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right);
        ImGui::PopID();

        dl.ChannelsSetCurrent(0);
        const ImU32 background = selected ? kSelected : hovered ? kHovered : r % 2 == 0 ? kEvenRow : kWhite;
        dl.AddRectFilled(rect.Min, rect.Max, background);
        dl.ChannelsSetCurrent(1);
        const ImU32 text = selected ? kWhite : kText;
        float c[6];
        c[0] = x0;
        for (int i = 0; i < 5; ++i) c[i + 1] = c[i] + widths[i];
        auto cell = [&](int i) { return ImRect(ImVec2(c[i], rect.Min.y), ImVec2(c[i + 1], rect.Max.y)); };

        if (!cm) {
            dl.AddCircle(ImVec2(x0 + 16, rect.GetCenter().y), 4.5f, text, 16, 2.0f);
            cell_text(cell(1), worktree_row_text(snapshot), text, false);
            cell_text(cell(3), "本地工作区", text, false);
        } else {
            const GraphRow lane_row = graph_window[r - 1];
            dl.PushClipRect(ImVec2(cell(0).Min.x, cell(0).Min.y - 1), cell(0).Max, true);
            paint_lanes(dl, lane_row, x0, rect.Min.y, rect.Max.y, selected, dl.GetClipRectMin().x,
                        dl.GetClipRectMax().x);
            paint_cut(dl, lane_row, x0, cell(0), background);
            dl.PopClipRect();

            const SyncBadge badge = sync_badge(marks.incoming, cm->hash);
            float cursor = c[1];
            if (badge != SyncBadge::None) {
                const ImRect box(ImVec2(c[1] + 3, rect.Min.y + 3), ImVec2(c[1] + 57, rect.Min.y + 18));
                dl.PushClipRect(cell(1).Min, cell(1).Max, true);
                dl.AddRectFilled(box.Min, box.Max, badge == SyncBadge::ToPull ? kPullFill : kPushFill, 2.0f);
                dl.PopClipRect();
                ImRect clipped = box;
                clipped.ClipWithFull(cell(1));
                cell_text(clipped, badge == SyncBadge::ToPull ? "未拉取" : "未推送",
                          badge == SyncBadge::ToPull ? kPullText : kPushText, false);
                cursor = c[1] + 58;
            }
            for (const LabelBox& box : place_labels(*model->labels, cm->hash, show_remote, cursor,
                                                    c[1] + 0.45f * widths[1])) {
                const ImRect lr(ImVec2(box.x + 3, rect.Min.y + 3), ImVec2(box.x + 3 + box.width, rect.Min.y + 18));
                dl.AddRectFilled(lr.Min, lr.Max, kLabelFill, 2.0f);
                cell_text(lr, model->labels->tips[box.tip].name, kLabelText, false);
                cursor = box.x + box.width + 4;
            }
            cell_text(ImRect(ImVec2(cursor, rect.Min.y), ImVec2(c[2], rect.Max.y)), cm->subject, text, false);
            cell_text(cell(2), date_cell(cm->date), text, false);
            cell_text(cell(3), cm->author, text, false);
            cell_text(cell(4), short_id(cm->hash), text, true);
            if (hovered && !ImGui::IsPopupOpen(menu_id, ImGuiPopupFlags_None)) {
                widgets::tooltip(commit_tooltip(*cm, badge, marks));
            }
            if (right_click) {
                action.select = std::optional<std::string>(cm->hash);
                menu_commit = std::string(cm->hash);
                ImGui::OpenPopup(menu_id);
            }
        }
        for (int i = 1; i <= 4; ++i) {
            dl.AddLine(ImVec2(c[i], rect.Min.y), ImVec2(c[i], rect.Max.y), kSeparator, 0.5f);
        }
        if (left_click) action.select = cm ? std::optional<std::string>(cm->hash) : std::optional<std::string>();
    }
    dl.ChannelsMerge();
    // The rows are placed by hand; the area scrolls over their whole height (or its cap).
    ImGui::SetCursorPos(ImVec2(0, 0));
    ImGui::Dummy(ImVec2(row_width, content));

    // ---- The commit's menu: it acts on the commit it was opened on, as the current snapshot has
    // it, and closes doing nothing once that commit is gone.
    if (ImGui::BeginPopupEx(menu_id, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                         ImGuiWindowFlags_NoSavedSettings)) {
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, fonts::ITEM_SPACING);
        const auto at = menu_commit.empty() ? std::nullopt : find_commit(snapshot, current ? model : nullptr, menu_commit);
        if (at) {
            const std::string& id = menu_commit;
            if (snapshot.incoming.local_only.contains(id)) {
                if (ImGui::MenuItem("撤销提交", nullptr, false, !busy)) {
                    action.select = std::optional<std::string>(id);
                    action.undo = id;
                }
                if (!busy && ImGui::IsItemHovered()) widgets::tooltip("撤销这项未推送的本地提交，保留文件改动；执行前需确认。");
                ImGui::Separator();
            }
            const RollbackEntry entry = rollback_entry(busy, snapshot.head && *snapshot.head == id);
            if (ImGui::MenuItem("本地仓库回退此版本", nullptr, false, entry.enabled)) {
                action.select = std::optional<std::string>(id);
                action.rollback = id;
            }
            if (entry.enabled && ImGui::IsItemHovered()) {
                widgets::tooltip("进入回退检查和三次确认；不会立即修改仓库，也不会推送远程。");
            }
            if (!entry.enabled) fonts::label(entry.reason);
        } else {
            ImGui::CloseCurrentPopup();
        }
        ImGui::PopStyleVar();
        ImGui::EndPopup();
    } else {
        menu_commit.clear();
    }
    ImGui::EndChild();
    ImGui::EndChild();
    ImGui::PopID();
    ImGui::PopStyleVar();
    write_columns(state);
    return action;
}

}  // namespace velto::native_history_view

// ---- The page's header and the commit detail -----------------------------------------------

namespace velto::native_history_view {

std::string page_summary(const Snapshot& snapshot, const native_branch_tree::BranchScope& scope) {
    return format("查看：{} · 工作分支：{} · {} 次提交 · {} 个变更", scope.label(), unicode::from_utf8_lossy(snapshot.branch),
                  snapshot.commits.size(), snapshot.files.size());
}

std::optional<SyncNote> sync_note(const Snapshot& snapshot) {
    const auto& incoming = snapshot.incoming;
    if (incoming.notice) return SyncNote{"提交同步标注暂不可用", *incoming.notice};
    if (incoming.remote_only.empty()) return std::nullopt;
    return SyncNote{format("{} 个上游提交尚未拉取", incoming.remote_only.size()), pull_explanation(snapshot)};
}

std::array<std::string, 5> detail_lines(const Commit& commit) {
    std::string parents;
    for (std::string_view p : commit.parents) {
        if (!parents.empty()) parents += ", ";
        parents += p;
    }
    if (parents.empty()) parents = "无（根提交）";
    return {format("提交：{}", commit.hash), format("作者：{}", commit.author), format("日期：{}", commit.date),
            format("父提交：{}", parents), std::string(commit.subject)};
}

DetailSums detail_sums(const std::vector<native_history::CommitFile>& files) {
    DetailSums sums{files.size(), 0, 0};
    for (const auto& f : files) {
        sums.additions += f.additions.value_or(0);
        sums.deletions += f.deletions.value_or(0);
    }
    return sums;
}

std::string detail_summary(const DetailSums& sums) {
    return format("{} 个文件    +{}  -{}", sums.files, sums.additions, sums.deletions);
}

FileIconKind file_icon(std::string_view status) {
    switch (status.empty() ? 'M' : status.front()) {
        case 'A': return FileIconKind::Added;
        case 'D': return FileIconKind::Deleted;
        case 'R': return FileIconKind::Renamed;
        case 'C': return FileIconKind::Copied;
        case 'U': return FileIconKind::Conflict;
        default: return FileIconKind::Modified;
    }
}

std::string file_counts(const native_history::CommitFile& file) {
    if (file.binary) return "二进制";
    return format("+{}  -{}", file.additions.value_or(0), file.deletions.value_or(0));
}

std::string file_tooltip(const native_history::CommitFile& file) {
    return format("{}：{}\n{}{}", file.status_label(), unicode::from_utf8_lossy(file.path), file_counts(file),
                  file.old_path ? format("\n原路径：{}", unicode::from_utf8_lossy(*file.old_path)) : std::string());
}

}  // namespace velto::native_history_view

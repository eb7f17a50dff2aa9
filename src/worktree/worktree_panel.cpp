/*
 * Draws one group of changed files, staged or unstaged, as a header with buttons above a scrolling
 * list, and returns what the user asked for as an Action instead of touching the repository.
 * `file_group` first brings the cache inside the group's Selection up to date through `refresh`,
 * then draws from the cached visible list, while the check boxes write straight into the
 * Selection. A real change of the Selection moves its version, which tells the cached counts and
 * ignore candidates that they are stale. The visible list holds pointers into the snapshot's
 * files, so the cache keeps that snapshot too. Filtering, sizes, titles and check-box states come
 * from separate functions that draw nothing.
 */
#include "worktree/worktree_panel.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "ui/fonts.h"
#include "ui/file_icons.h"
#include "ui/palette.h"
#include "ui/split_view.h"
#include "ui/widgets.h"
#include "util/format.h"
#include "util/unicode.h"

namespace velto::native_worktree {

namespace {

const ImU32 kWhite = palette::WHITE;
const ImU32 kHeaderFill = palette::FILE_HEADER_FILL;
const ImU32 kFrame = palette::FILE_FRAME;
const ImU32 kText = palette::FILE_TEXT;
const ImU32 kEmptyText = IM_COL32(136, 145, 158, 255);
const ImU32 kShownRow = IM_COL32(222, 236, 252, 255);
const ImU32 kHoveredLabel = palette::FILE_HEADER_FILL;

constexpr float kButtonMinWidth = 84.0f;
constexpr float kButtonHeight = 21.0f;
constexpr float kButtonGap = 6.0f;
constexpr float kSelectAllSize = 21.0f;
constexpr float kIconSize = 16.0f;
constexpr float kRowGap = 6.0f;
constexpr float kRowButton = 20.0f;

// A file with both staged and unstaged changes has both flags set and so belongs to both groups.
bool in_group(const RepoFile& f, bool staged) { return staged ? f.staged : f.unstaged; }

// Brings the group's cache up to the snapshot, the filter and the selection. The selection loses
// paths that left the group only here, when the snapshot changes.
void refresh(GroupCache& c, const SnapshotPtr& snapshot, bool staged, const std::string& filter, Selection& selection) {
    // Stands in for the files while there is no snapshot; static, so the reference bound to it
    // below stays valid.
    static const std::vector<RepoFile> kNoFiles;
    const std::vector<RepoFile>& files = snapshot ? snapshot->files : kNoFiles;
    // An empty `filter` marks a cache that was never filled, so the first call does the full work
    // even when the snapshot is null and equals the cache's initial one.
    if (c.snapshot != snapshot || !c.filter) {
        c.snapshot = snapshot;
        c.total = static_cast<std::size_t>(
            std::count_if(files.begin(), files.end(), [&](const RepoFile& f) { return in_group(f, staged); }));
        // The membership set is built only when there is something to prune. With a null snapshot
        // it is empty, so the whole selection is dropped.
        if (!selection.empty()) {
            PathViews members;
            members.reserve(c.total);
            for (const RepoFile& f : files) {
                if (in_group(f, staged)) members.insert(f.path);
            }
            selection.keep_only(members);
        }
        // Forces the rebuild below even if the filter text is the same, because `visible` still
        // points into the files of the previous snapshot.
        c.filter.reset();
    }
    if (!c.filter || *c.filter != filter) {
        c.visible = files_in_group(files, staged, filter);
        c.filter = filter;
        // The selection version may not have moved, yet both values were derived from the old
        // visible list, so they are invalidated by hand.
        c.counted.reset();
        c.candidates_for.reset();
    }
    // An empty optional differs from every version, so a reset always leads to a recount.
    // Otherwise the count is repeated only after the selection has changed.
    if (c.counted != selection.version()) {
        c.selected_visible = static_cast<std::size_t>(std::count_if(
            c.visible.begin(), c.visible.end(), [&](const RepoFile* f) { return selection.contains(f->path); }));
        c.counted = selection.version();
    }
}

// Relies on `refresh` having run in this frame, since that is what drops the list when the visible
// files change. Here only the selection version is compared, so a right click handled earlier in
// the same frame is already taken into account.
const std::vector<std::string>& cached_candidates(GroupCache& c, const Selection& selection) {
    if (c.candidates_for != selection.version()) {
        c.ignore_candidates = ignore_candidates(c.visible, selection);
        c.candidates_for = selection.version();
    }
    return c.ignore_candidates;
}

// A button of at least 84 × 21 points whose right edge is at `right`; moves `right` past it.
bool header_button(const char* label, float& right, float top, float height) {
    // The last argument leaves the part of the label after "##" out of the measurement, as it is
    // not drawn either.
    const float width = std::max(kButtonMinWidth, ImGui::CalcTextSize(label, nullptr, true).x +
                                                      2 * ImGui::GetStyle().FramePadding.x);
    right -= width;
    ImGui::SetCursorScreenPos(ImVec2(right, top + (height - kButtonHeight) / 2));
    const bool clicked = ImGui::Button(label, ImVec2(width, kButtonHeight));
    // Leaves the gap for the next button, which the caller places further left by passing the same
    // `right` again.
    right -= kButtonGap;
    return clicked;
}

void hover_text(const char* text) {
    // ImGui does not report a disabled item as hovered by default, so a hint called inside a
    // disabled block appears only while the control is usable.
    if (ImGui::IsItemHovered()) widgets::tooltip(text);
}

// A child area at `rect` with no padding, background or scroll bar; false when it has no room.
bool begin_area(const char* id, const ImRect& rect, ImGuiWindowFlags extra = 0) {
    // Returning before BeginChild means the caller must call EndChild only after a true result.
    if (rect.GetWidth() < 1.0f || rect.GetHeight() < 1.0f) return false;
    ImGui::SetCursorScreenPos(rect.Min);
    ImGui::BeginChild(id, rect.GetSize(), false,
                      ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings | extra);
    return true;
}

}  // namespace

// ---- Selection

void Selection::insert(std::string_view path) {
    // The version moves only if the path was really added; selecting a selected path again leaves
    // the caches valid.
    if (paths_.emplace(path).second) ++version_;
}

void Selection::erase(std::string_view path) {
    // The lookup takes the view without building a string, thanks to the transparent hash; the
    // erase then goes by iterator.
    if (auto it = paths_.find(path); it != paths_.end()) {
        paths_.erase(it);
        ++version_;
    }
}

void Selection::clear() {
    if (paths_.empty()) return;
    paths_.clear();
    ++version_;
}

void Selection::keep_only(const PathViews& keep) {
    // One step of the version covers any number of dropped paths, and none is taken if nothing was
    // dropped.
    if (std::erase_if(paths_, [&](const std::string& p) { return !keep.contains(p); }) > 0) ++version_;
}

// ---- Pure rules

std::vector<std::string> staged_paths(const std::vector<RepoFile>& files) {
    std::vector<std::string> out;
    for (const RepoFile& f : files) {
        if (f.staged) out.push_back(f.path);
    }
    return out;
}

const std::vector<std::string>& WorktreeState::staged_of_snapshot(const SnapshotPtr& snapshot) {
    // A null snapshot would compare equal to the initial `staged_of`, so it is tested separately
    // and always yields an empty list. The returned reference is to the member, whose contents
    // change when another snapshot is asked about.
    if (staged_of != snapshot || !snapshot) {
        staged = snapshot ? staged_paths(snapshot->files) : std::vector<std::string>{};
        staged_of = snapshot;
    }
    return staged;
}

// The result points into `files`, which must outlive it and stay unmodified. As an example, the
// filter " SRC " becomes "src" and keeps a file displayed as "Src/main.cpp".
std::vector<const RepoFile*> files_in_group(const std::vector<RepoFile>& files, bool staged, std::string_view filter) {
    const std::string needle = unicode::to_lower(unicode::trim(filter));
    std::vector<const RepoFile*> out;
    for (const RepoFile& f : files) {
        if (!in_group(f, staged)) continue;
        // The match is against the displayed name, not the raw path bytes. Testing the needle
        // first spares lower-casing every name when there is no filter.
        if (!needle.empty() && unicode::to_lower(f.display()).find(needle) == std::string::npos) continue;
        out.push_back(&f);
    }
    return out;
}

// Copies the paths, so the resulting action does not depend on the snapshot staying alive.
// Selected paths hidden by the filter are left out, because only `visible` is walked.
std::vector<std::string> action_paths(const std::vector<const RepoFile*>& visible, const Selection& selection, bool all) {
    std::vector<std::string> out;
    for (const RepoFile* f : visible) {
        if (all || selection.contains(f->path)) out.push_back(f->path);
    }
    return out;
}

void select_visible(Selection& selection, const std::vector<const RepoFile*>& visible, bool select) {
    for (const RepoFile* f : visible) {
        if (select) {
            selection.insert(f->path);
        } else {
            selection.erase(f->path);
        }
    }
}

std::vector<std::string> ignore_candidates(const std::vector<const RepoFile*>& visible, const Selection& selection) {
    std::vector<std::string> out;
    for (const RepoFile* f : visible) {
        // Status "a" with only the unstaged flag is what counts as untracked here; a new file that
        // has been staged is excluded. The root ".gitignore" cannot be offered for ignoring
        // itself, while one in a subfolder, such as "sub/.gitignore", still can.
        if (f->status == "a" && !f->staged && f->unstaged && f->path != ".gitignore" && selection.contains(f->path)) {
            out.push_back(f->path);
        }
    }
    return out;
}

int icon_kind(std::string_view status) {
    if (status == "a") return static_cast<int>(FileIconKind::Added);
    if (status == "d") return static_cast<int>(FileIconKind::Deleted);
    if (status == "r") return static_cast<int>(FileIconKind::Renamed);
    if (status == "c") return static_cast<int>(FileIconKind::Conflict);
    return static_cast<int>(FileIconKind::Modified);
}

// A narrow group needs 54 points because its buttons move to a second line under the title: a
// width of 389 gives 54, and 390 gives 30. The cap by `height` keeps the header inside a group
// that is squeezed lower than that.
float header_height(float width, float height) { return std::min(width < NARROW_BELOW ? 54.0f : 30.0f, height); }

float group_min_height(float width) {
    // The huge height switches off the cap in `header_height`. A wide group needs 30 + 2 * 22 + 1
    // = 75 points, a narrow one 54 + 44 + 1 = 99.
    return header_height(width, std::numeric_limits<float>::max()) + MIN_GROUP_ROWS * ROW_HEIGHT + 1.0f;
}

float files_min_height(float width) {
    // For a wide panel this is 28 + 2 * 75 + 32 = 210 points plus the split bar, for a narrow one
    // 28 + 2 * 99 + 32 = 258 plus the bar.
    return SEARCH_HEIGHT + 2 * group_min_height(width) + split_view::SPLIT_BAR + FOOTER_HEIGHT;
}

std::string title(bool staged, std::size_t visible, std::size_t total, bool filtered) {
    const char* name = staged ? "已暂存文件" : "未暂存文件";
    if (filtered) return format("{}  ({}/{})", name, visible, total);
    return format("{}  ({})", name, total);
}

// A 1000-point window gets the full 520, while a 500-point one gets 440.
float commit_dialog_width(float screen_width) { return std::min(screen_width - 60.0f, 520.0f); }

SelectAllState select_all_state(std::size_t visible, std::size_t selected_visible, std::size_t selection_size,
                                bool busy) {
    // Checked means that every visible file is selected, whatever else is selected behind the
    // filter: 3 visible, 3 of them selected and 5 selected in all shows checked, 2 of 3 does not.
    // A running job disables the box but keeps its mark.
    return {visible > 0 && selection_size > 0 && selected_visible == visible, !busy && visible > 0};
}

void text(const ImRect& rect, std::string_view line, ImU32 colour) {
    if (line.empty()) return;
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    dl.PushClipRect(rect.Min, rect.Max, true);
    // The start is half the font size above the centre, so in a rectangle 20 points high the line
    // begins 4 points below the top.
    dl.AddText(fonts::font(fonts::TextStyle::Body), FONT_SIZE, ImVec2(rect.Min.x, rect.GetCenter().y - FONT_SIZE / 2),
               colour, line.data(), line.data() + line.size());
    dl.PopClipRect();
}

std::optional<Action> frame_action(std::optional<Action> staged, std::optional<Action> unstaged) {
    return staged ? std::move(staged) : std::move(unstaged);
}

bool primary_button(const char* label, ImVec2 size) {
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(35, 112, 197, 255));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, IM_COL32(52, 129, 214, 255));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, IM_COL32(27, 94, 168, 255));
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
    const bool clicked = ImGui::Button(label, size);
    // The count must match the four colours pushed above, or the rest of the window would keep
    // this style.
    ImGui::PopStyleColor(4);
    return clicked;
}

// ---- The group

std::optional<Action> file_group(const ImRect& rect, const SnapshotPtr& snapshot, bool staged, const std::string& filter,
                                 Selection& selection, const std::optional<ShownFile>& shown, bool busy) {
    GroupCache& cache = selection.cache;
    // Must come before anything reads the cache. `visible` stays valid for the whole call, but
    // `selected_visible` is fixed here, so a box ticked in this frame shows in the counts and
    // button states from the next frame on.
    refresh(cache, snapshot, staged, filter, selection);
    const std::vector<const RepoFile*>& visible = cache.visible;
    const bool filtered = !unicode::trim(filter).empty();
    // Holds at most one request per frame; a later assignment in this function replaces an earlier
    // one.
    std::optional<Action> action;

    const float width = rect.GetWidth();
    const bool narrow = width < NARROW_BELOW;
    const float header = header_height(width, rect.GetHeight());
    const float header_bottom = rect.Min.y + header;

    // Both groups use the same inner names, such as "actions" and "body", so this prefix keeps
    // their ImGui ids apart when they share a window.
    ImGui::PushID(staged ? "staged-group" : "unstaged-group");
    ImGui::PushClipRect(rect.Min, rect.Max, true);
    // The check boxes are white like the list: their frame is what shows them.
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    dl.AddRectFilled(rect.Min, rect.Max, kWhite);
    dl.AddRectFilled(rect.Min, ImVec2(rect.Max.x, header_bottom), kHeaderFill);
    dl.AddRect(rect.Min, rect.Max, kFrame);
    dl.AddRectFilled(ImVec2(rect.Min.x, header_bottom - 1), ImVec2(rect.Max.x, header_bottom), kFrame);

    // The unstaged title starts at 33 to clear the select-all box, which spans 6 to 27. On a wide
    // header the right 196 points are left to the buttons; on a narrow one the title takes only
    // the first 26 points of height.
    const ImRect title_rect(ImVec2(rect.Min.x + (staged ? 9.0f : 33.0f), rect.Min.y),
                            ImVec2(rect.Max.x - (narrow ? 6.0f : 196.0f), narrow ? rect.Min.y + 26 : header_bottom));
    text(title_rect, title(staged, visible.size(), cache.total, filtered), kText);

    // ---- Select-all box
    if (!staged) {
        const SelectAllState state = select_all_state(visible.size(), cache.selected_visible, selection.size(), busy);
        ImGui::SetCursorScreenPos(ImVec2(rect.Min.x + 6, rect.Min.y + 5));
        // A check box is as high as the font plus twice the vertical padding, so this padding
        // makes it 21 points whatever the font size.
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                            ImVec2(ImGui::GetStyle().FramePadding.x, (kSelectAllSize - ImGui::GetFontSize()) / 2));
        ImGui::BeginDisabled(!state.enabled);
        bool checked = state.checked;
        if (ImGui::Checkbox("##select-all", &checked)) select_visible(selection, visible, checked);
        hover_text("全选或取消当前显示的未暂存文件；筛选隐藏的文件不受影响");
        ImGui::EndDisabled();
        ImGui::PopStyleVar();
    }

    // ---- Buttons, the first one rightmost
    const ImRect buttons = narrow ? ImRect(ImVec2(rect.Min.x + 4, rect.Min.y + 26), ImVec2(rect.Max.x - 4, header_bottom - 3))
                                  : ImRect(ImVec2(rect.Max.x - 192, rect.Min.y + 4), ImVec2(rect.Max.x - 4, header_bottom - 3));
    if (begin_area("actions", buttons, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
        const ImRect area = ImGui::GetCurrentWindow()->Rect();
        float right = area.Max.x;
        const std::size_t selected_visible = cache.selected_visible;
        ImGui::BeginDisabled(busy || selected_visible == 0);
        if (header_button(staged ? "取消所选暂存" : "暂存所选", right, area.Min.y, area.GetHeight())) {
            // `!staged` is the direction: the staged group asks to unstage, the unstaged group to
            // stage.
            action = Action{Action::Stage{!staged, action_paths(visible, selection, false)}};
        }
        ImGui::EndDisabled();
        // ImGui takes the id from the part starting at "###", so the button stays the same item
        // when its caption changes with the filter.
        const char* all_label = staged ? (filtered ? "取消显示项###all" : "取消全部暂存###all")
                                       : (filtered ? "暂存显示项###all" : "暂存全部###all");
        ImGui::BeginDisabled(busy || visible.empty());
        if (header_button(all_label, right, area.Min.y, area.GetHeight())) {
            action = Action{Action::Stage{!staged, action_paths(visible, selection, true)}};
        }
        hover_text("只处理此面板当前显示的文件；不会包含筛选隐藏的文件");
        ImGui::EndDisabled();
        ImGui::EndChild();
    }

    // ---- Rows
    const ImGuiID menu_id = ImGui::GetID("ignore-menu");
    // Inset by one point at the sides and bottom so the list does not cover the group's frame.
    const ImRect list(ImVec2(rect.Min.x + 1, header_bottom), ImVec2(rect.Max.x - 1, rect.Max.y - 1));
    if (list.GetHeight() >= 1.0f && list.GetWidth() >= 1.0f) {
        if (visible.empty()) {
            // Files in the group but none visible means the filter hides them all, which gets its
            // own message.
            const char* empty = cache.total > 0 ? "没有匹配的文件" : (staged ? "暂无已暂存文件" : "没有未暂存的修改");
            ImFont* font = fonts::font(fonts::TextStyle::Body);
            const ImVec2 size = font->CalcTextSizeA(FONT_SIZE, FLT_MAX, 0.0f, empty);
            const ImVec2 at(list.GetCenter().x - size.x / 2, list.GetCenter().y - size.y / 2);
            dl.PushClipRect(list.Min, list.Max, true);
            dl.AddText(font, FONT_SIZE, at, kEmptyText, empty);
            dl.PopClipRect();
        } else {
            // With vertical spacing at zero each row advances by exactly ROW_HEIGHT, the step the
            // clipper is told to assume.
            ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
            // The size was checked above, so the area does begin and the EndChild below is always
            // matched. No extra flags are passed, which leaves this child free to scroll.
            begin_area("body", list);
            ImDrawList& body = *ImGui::GetWindowDrawList();
            // Submits only the rows in view, so a long list costs no more per frame than a short
            // one that fills the same area.
            ImGuiListClipper clipper;
            clipper.Begin(static_cast<int>(visible.size()), ROW_HEIGHT);
            while (clipper.Step()) {
                for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
                    const RepoFile& file = *visible[static_cast<std::size_t>(i)];
                    const std::string& path = file.path;
                    // The row is identified by its path rather than its index, so a filter change
                    // does not hand one row's widget state to another file.
                    widgets::push_id(path);
                    const ImVec2 start = ImGui::GetCursorScreenPos();
                    const ImRect row(start, ImVec2(start.x + ImGui::GetContentRegionAvail().x, start.y + ROW_HEIGHT));
                    // The group is compared as well, because the same path can be listed in both
                    // groups with a different diff in each.
                    const bool highlighted = shown && shown->staged == staged && shown->path == path;
                    if (highlighted) body.AddRectFilled(row.Min, row.Max, kShownRow);
                    const float mid = row.GetCenter().y;
                    const float inner_right = row.Max.x - 5;
                    float x = row.Min.x + 5;

                    ImGui::BeginDisabled(busy);
                    ImGui::SetCursorScreenPos(ImVec2(x, mid - ImGui::GetFrameHeight() / 2));
                    bool picked = selection.contains(path);
                    if (ImGui::Checkbox("##pick", &picked)) {
                        if (picked) {
                            selection.insert(path);
                        } else {
                            selection.erase(path);
                        }
                    }
                    ImGui::EndDisabled();
                    x += ImGui::GetFrameHeight() + kRowGap;

                    native_file_icons::paint(body, ImVec2(x, mid - kIconSize / 2), ImVec2(x + kIconSize, mid + kIconSize / 2),
                                             static_cast<FileIconKind>(icon_kind(file.status)));
                    x += kIconSize + kRowGap;

                    // Keeps 32 points for what follows the name: a 6-point gap, the 20-point
                    // button and 6 points to spare. In a very narrow row the width drops to zero
                    // and the label is skipped.
                    const float label_width = std::max(0.0f, inner_right - x - 32.0f);
                    if (label_width >= 1.0f) {
                        const ImRect label(ImVec2(x, mid - 10), ImVec2(x + label_width, mid + 10));
                        ImGui::SetCursorScreenPos(label.Min);
                        if (ImGui::InvisibleButton("##path", label.GetSize())) {
                            action = Action{Action::Open{staged, path}};
                        }
                        const bool hovered = ImGui::IsItemHovered();
                        // Filled before the name is drawn so the text lies on top; the shown row
                        // keeps its own colour.
                        if (hovered && !highlighted) body.AddRectFilled(label.Min, label.Max, kHoveredLabel, 2.0f);
                        // The id, the selection and every action keep the bytes; only the name drawn
                        // is decoded.
                        text(label, file.display(), kText);
                        if (hovered) widgets::tooltip(file.display());
                        // A secondary click makes the menu's selection hold the clicked row; while a
                        // job runs it does nothing at all.
                        if (!staged && !busy && hovered) {
                            // The press settles the selection and the release opens the menu.
                            // Clicking a row that is already selected keeps a multiple selection,
                            // so the menu can act on all of it.
                            if (ImGui::IsMouseClicked(ImGuiMouseButton_Right) && !selection.contains(path)) {
                                selection.clear();
                                selection.insert(path);
                            }
                            if (ImGui::IsMouseReleased(ImGuiMouseButton_Right)) ImGui::OpenPopupEx(menu_id);
                        }
                    }
                    x += label_width + kRowGap;

                    ImGui::SetCursorScreenPos(ImVec2(x, mid - kRowButton / 2));
                    ImGui::BeginDisabled(busy);
                    if (ImGui::Button(staged ? "-" : "+", ImVec2(kRowButton, kRowButton))) {
                        // Concerns this row alone, whatever is selected.
                        action = Action{Action::Stage{!staged, {path}}};
                    }
                    hover_text(staged ? "取消此文件的暂存" : "暂存此文件");
                    ImGui::EndDisabled();

                    // The widgets above moved the cursor freely. Going back to the row's start and
                    // placing a dummy of the full row size gives the layout exactly one row to
                    // count.
                    ImGui::SetCursorScreenPos(start);
                    ImGui::Dummy(ImVec2(row.GetWidth(), ROW_HEIGHT));
                    ImGui::PopID();
                }
            }
            ImGui::EndChild();
            ImGui::PopStyleVar();
        }
    }

    // ---- The ".gitignore" menu
    if (!staged && ImGui::BeginPopupEx(menu_id, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                                     ImGuiWindowFlags_NoSavedSettings)) {
        const std::vector<std::string>& candidates = cached_candidates(cache, selection);
        // None or one candidate shows the plain caption, and the number appears from two on. The
        // "###ignore" id keeps it the same button either way.
        const std::string label = candidates.size() < 2
                                      ? std::string("添加到 .gitignore###ignore")
                                      : format("将 {} 个未跟踪文件加入 .gitignore###ignore", candidates.size());
        ImGui::BeginDisabled(busy || candidates.empty());
        if (ImGui::Button(label.c_str())) {
            // Copies the list, since `candidates` refers to the cache and may be rebuilt in a
            // later frame.
            action = Action{Action::Ignore{candidates}};
            // A plain button does not close the popup it sits in, so this is done explicitly.
            ImGui::CloseCurrentPopup();
        }
        hover_text("只添加所选的未跟踪文件；已跟踪文件不会受 .gitignore 影响");
        ImGui::EndDisabled();
        if (candidates.empty()) fonts::label("仅未跟踪文件可以加入忽略名单");
        ImGui::EndPopup();
    }

    // Undoes the frame border, the clip rectangle and the id pushed at the start. No path returns
    // between those pushes and this point, and a new early return would have to do the same.
    ImGui::PopStyleVar();
    ImGui::PopClipRect();
    ImGui::PopID();
    return action;
}

}  // namespace velto::native_worktree

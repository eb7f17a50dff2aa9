// The sidebar: page tabs, the identity switcher, the branch lists, the recent list with its two
// views, manage mode, row menu and drag reordering, and the open repository's binding block.
// Every frame reads the recent list's facts table for the rows (never the file system); git runs
// here only when "验证并关联当前身份" is clicked. The decisions that need no application state
// are in src/repos/sidebar.cpp.
#include "repos/sidebar.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "ui/fonts.h"
#include "app/shell_ui.h"
#include "app/velto_app.h"
#include "ui/widgets.h"
#include "git/identity_probe.h"
#include "repos/recent_badges.h"
#include "util/format.h"

namespace velto {

namespace {

// Draws the sidebar from top to bottom in one pass and turns clicks into calls on the application.
// The recent list is computed once per frame as a ShownRecent; the rows drawn from it fill a
// parallel list of rectangles, which the drag code then uses to find the drop place. Removal and
// deletion are noted by the rows and carried out after them. Binding the open repository runs in
// two halves: the remote address is read first, then finish_verify_and_bind() either probes or
// opens the configuration.
constexpr ImU32 kDropLine = IM_COL32(40, 119, 210, 255);
constexpr ImU32 kUnlistedRepo = IM_COL32(175, 65, 35, 255);

void weak_label(std::string_view text) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetColorU32(ImGuiCol_TextDisabled));
    fonts::label(text);
    ImGui::PopStyleColor();
}

void wrapped_label(std::string_view text) { widgets::wrapped(text, ImGui::GetContentRegionAvail().x); }

// Refers to the last item submitted, so it has to follow its widget directly. Disabled widgets
// need ImGuiHoveredFlags_AllowWhenDisabled, or their explanation never shows.
void hover_text(std::string_view text, ImGuiHoveredFlags flags = 0) {
    if (ImGui::IsItemHovered(flags)) widgets::tooltip(text);
}

// Before each item of a row that wraps: on the same line while the item fits.
void same_line_if_fits(float width) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    if (ImGui::GetItemRectMax().x + style.ItemSpacing.x + width <= right) ImGui::SameLine();
}

// Measures the text without any "##" suffix and adds the frame padding of both sides, which is the
// width SmallButton takes.
float small_button_width(const char* label) {
    return ImGui::CalcTextSize(label, nullptr, true).x + 2 * ImGui::GetStyle().FramePadding.x;
}

bool wrapping_small_button(const char* label) {
    same_line_if_fits(small_button_width(label));
    return ImGui::SmallButton(label);
}

// The status line under a row is left out where the row's place already says it.
bool shows_status_line(const std::string& badge) { return badge != kOtherIdentityBadge && badge != kAccessibleBadge; }

}  // namespace

// ---- Decisions that need the application ------------------------------------------------

ShownRecent VeltoApp::split_recent_by_identity(std::vector<std::string> list) const {
    // A stable split: rows without a binding stay with those of the active identity, the rest go
    // behind them, and both groups keep their order. With A active, B bound elsewhere and C
    // unbound, the list A, B, C becomes A, C, B with other_start 2.
    ShownRecent out;
    std::vector<std::string> others;
    for (std::string& path : list) {
        // The reference to a member of the returned temporary keeps that whole value alive until
        // the end of the iteration.
        const std::optional<std::string>& bound = recent_facts_of(path).identity;
        if (!bound || bound == identity_store.active_id) {
            out.paths.push_back(std::move(path));
        } else {
            others.push_back(std::move(path));
        }
    }
    // Taken before the insert, while the size is still the index of the first foreign row. It
    // stays empty when there is none, and then no group heading is drawn.
    if (!others.empty()) out.other_start = out.paths.size();
    out.paths.insert(out.paths.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
    return out;
}

// Without an active identity the whole list is shown unsplit, since there is nothing to divide it
// by. With one, manage mode and the full view split the list, and otherwise only visible_recent()
// is shown. whole_list records which case applied, for the text of an empty list.
ShownRecent VeltoApp::shown_recent() const {
    const std::optional<std::string>& active = identity_store.active_id;
    const bool whole = manage_recent || show_all_recent || !active;
    ShownRecent out;
    if ((manage_recent || show_all_recent) && active) {
        out = split_recent_by_identity(recent_repos);
    } else {
        out.paths = whole ? recent_repos : visible_recent(active);
    }
    out.whole_list = whole;
    return out;
}

RecentRowMenu VeltoApp::recent_row_menu() const {
    // The deletion's own dialog does not disable its entry: a second one is refused when asked.
    const bool others_idle = !busy && !monitor.fetch_running() && !remote_checkout && !hunk_rollback && !rollback_dialog;
    // The two entries have separate gates: forgetting a record depends on
    // recent_record_change_allowed() alone, erasing the folder on the idle test above.
    return {recent_record_change_allowed(), others_idle};
}

// A path without a binding and one whose bound profile is no longer in identity_profiles both end
// at the last line and get the same label.
std::string VeltoApp::recent_owner_label(const std::string& path) const {
    const std::optional<std::string>& bound = recent_facts_of(path).identity;
    if (bound) {
        for (const auto& profile : identity_profiles) {
            if (profile.id == *bound) return profile.label;
        }
    }
    return "未绑定";
}

// The first test that fails ends in Configure, with a notice when there is an error to tell and
// without one when something is merely not set up yet. Probe is reached only when the active
// profile has an entry matching the remote and a token is stored for that entry's URL and
// username.
CurrentRepoBinding VeltoApp::current_repo_binding_decision(const Result<std::string>& remote) const {
    using Action = CurrentRepoBinding::Action;
    if (!snapshot || repo_path.empty()) return {Action::Configure, "请先打开本地仓库。"};
    if (!remote) return {Action::Configure, remote.error()};
    const native_identity::IdentityProfile* active = identity_store.active_profile();
    if (!active) return {Action::Configure, std::nullopt};
    // Two layers: an empty result is a failed lookup and carries an error, while a result holding
    // an empty optional means that no entry matches.
    auto entry = active->matching_auth_entry(*remote);
    if (!entry) return {Action::Configure, entry.error().display()};
    if (!*entry) return {Action::Configure, std::nullopt};
    auto stored = identity_store.has_token(active->id, (*entry)->url, (*entry)->username);
    if (!stored) return {Action::Configure, stored.error().display()};
    if (!*stored) return {Action::Configure, std::nullopt};
    return {Action::Probe, std::nullopt};
}

// First half of the binding. With no repository open it goes straight to the second half with a
// failure, so both ways end in finish_verify_and_bind().
void VeltoApp::verify_and_bind_current_repo() {
    // The decision needs the repository's remote address, read with git on a worker.
    if (!snapshot || repo_path.empty()) {
        finish_verify_and_bind(fail("请先打开本地仓库。"));
        return;
    }
    read_binding_remote(RemoteRead::Then::VerifyAndBind);
}

// Second half, run with the remote address or the error from reading it. The decision uses the
// identity and repository as they are now, not as they were at the click.
void VeltoApp::finish_verify_and_bind(const Result<std::string>& remote) {
    const CurrentRepoBinding decision = current_repo_binding_decision(remote);
    if (decision.action == CurrentRepoBinding::Action::Probe) {
        bind_current_repo_to_active_identity();
        return;
    }
    if (snapshot && !repo_path.empty()) {
        // The address just read serves the configuration page as well.
        std::optional<native_identity::IdentityProfile> active;
        if (const native_identity::IdentityProfile* p = identity_store.active_profile()) active = *p;
        page = Page::Settings;
        edit_identity(active);
        binding_remote_url = remote;
        finish_binding_configuration();
    } else {
        open_binding_configuration();
    }
    // Set last, so that opening the configuration above cannot replace the reason.
    if (decision.notice) auth_notice = *decision.notice;
}

// ---- Drawing ----------------------------------------------------------------------------------

void VeltoApp::draw_sidebar() {
    const float width = ImGui::GetContentRegionAvail().x;
    fonts::heading("WORKSPACE");
    widgets::separator(6.0f, width);
    for (Page p : {Page::Files, Page::History, Page::Branches, Page::Settings, Page::About}) {
        ImGui::PushID(static_cast<int>(p));
        if (ImGui::Selectable(std::string(page_name(p)).c_str(), page == p, 0, ImVec2(0, fonts::MIN_INTERACT_HEIGHT))) {
            page = p;
        }
        ImGui::PopID();
    }

    ImGui::Dummy(ImVec2(0, 12));
    fonts::label("选择身份");
    draw_identity_picker();
    if (identity_profiles.empty() && ImGui::SmallButton("创建身份")) {
        page = Page::Settings;
        edit_identity(std::nullopt);
    }
    if (snapshot) {
        ImGui::Dummy(ImVec2(0, 9));
        draw_branch_lists();
    }

    ImGui::Dummy(ImVec2(0, 16));
    draw_recent_header();
    // Computed once, so that the rows, their indexes and the drop rectangles of this frame all
    // refer to the same list.
    const ShownRecent shown = shown_recent();
    // Wrapped: the line of an identity's empty list is wider than the sidebar at its default width.
    if (shown.paths.empty()) widgets::weak(empty_recent_text(shown.whole_list), ImGui::GetContentRegionAvail().x);
    RecentRowDrop drops;
    drops.reserve(shown.paths.size());
    // Collected here and acted on after the drag is finished, so no record is removed or folder
    // erased while rows are still being drawn.
    RecentRequests requests;
    for (std::size_t i = 0; i < shown.paths.size(); ++i) draw_recent_row(shown, i, drops, requests);
    finish_recent_drag(shown, drops);
    if (requests.remove) remove_recent_repo(*requests.remove);
    // The menu's gate was read while its row was drawn; busy is read again just before the
    // deletion begins.
    if (requests.erase && !busy) begin_delete_recent_repo(*requests.erase);

    draw_current_repo_binding();
    if (!snapshot) {
        ImGui::Dummy(ImVec2(0, 16));
        wrapped_label("导入仓库后，文件状态、提交历史和远程分支会显示在这里。");
    }
}

void VeltoApp::draw_identity_picker() {
    const native_identity::IdentityProfile* active = identity_store.active_profile();
    const std::string shown = active ? active->label : std::string("尚未启用身份");
    // Leaves 8 points free at the right but never goes below 80: 200 points of room give 192, 60
    // give 80.
    ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - 8.0f, 80.0f));
    std::optional<std::string> chosen;
    if (widgets::begin_combo_text("##sidebar-identity", shown)) {
        if (identity_profiles.empty()) weak_label("请先在配置中创建身份");
        for (const auto& profile : identity_profiles) {
            const bool selected = identity_store.active_id && *identity_store.active_id == profile.id;
            if (widgets::selectable_text(profile.id, profile.label, selected)) chosen = profile.id;
            hover_text(velto::format("{} <{}>", profile.name, profile.email));
        }
        ImGui::EndCombo();
    }
    // Applied after the combo has ended, when the loop over identity_profiles is over and the
    // active pointer is no longer used.
    if (chosen) use_identity_id(*chosen);
}

void VeltoApp::draw_recent_header() {
    ImGui::AlignTextToFramePadding();
    fonts::label("最近仓库");
    // Switching views and checking again need an active identity; without one shown_recent() gives
    // the whole list anyway, and only the manage button is drawn.
    if (identity_store.active_id) {
        if (manage_recent) {
            same_line_if_fits(ImGui::CalcTextSize("全部记录").x);
            weak_label("全部记录");
        } else {
            if (wrapping_small_button(show_all_recent ? "仅当前身份" : "查看全部")) show_all_recent = !show_all_recent;
            hover_text(show_all_recent ? "只列出关联到当前身份且令牌可访问的仓库"
                                       : "切换到“全部仓库”：列出全部最近仓库记录，包括未关联或关联到其他身份的仓库");
        }
        if (wrapping_small_button("重新验证")) invalidate_recent_checks();
        hover_text("使用当前身份保存的 HTTPS 凭据重新检测远程访问");
    }
    if (wrapping_small_button(manage_recent ? "完成" : "管理")) manage_recent = !manage_recent;
    hover_text("管理最近仓库记录；移除记录会保留磁盘文件");
}

// Draws one row and appends exactly one rectangle to drops, whether the row is visible or not, so
// drops[i] belongs to shown.paths[i]. finish_recent_drag() relies on that match.
void VeltoApp::draw_recent_row(const ShownRecent& shown, std::size_t index, RecentRowDrop& drops,
                               RecentRequests& requests) {
    // Refers into this frame's own copy of the list, so it stays valid if loading the repository
    // changes recent_repos.
    const std::string& path = shown.paths[index];
    if (shown.other_start && *shown.other_start == index) {
        ImGui::Dummy(ImVec2(0, 8));
        fonts::TextScope strong(fonts::TextStyle::Heading);
        fonts::label("其他身份");
    }
    const RecentStatus status = recent_status(path);
    auto count = [&](const std::map<std::string, std::uint32_t>& counts) {
        auto it = counts.find(path);
        return it == counts.end() ? 0u : it->second;
    };
    const std::uint32_t dirty = count(recent_dirty);
    const std::uint32_t behind = count(recent_behind);
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 button(recent_name_width(ImGui::GetContentRegionAvail().x, dirty, behind, style.ItemSpacing.x,
                                          manage_recent),
                        ImGui::GetFrameHeight());
    const bool status_line = (manage_recent || show_all_recent) && shows_status_line(status.badge);
    const float height = button.y + (status_line ? style.ItemSpacing.y + ImGui::GetTextLineHeight() : 0.0f);

    // A row out of sight takes its place and keeps its drop rectangle; nothing more is made for it.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // The dragged row is drawn even out of sight, because ImGui releases an active item that is
    // not submitted, and the hold would end.
    if (!ImGui::IsRectVisible(ImVec2(ImGui::GetContentRegionAvail().x, height)) && dragged_recent != path) {
        drops.push_back({path, at, ImVec2(at.x + button.x, at.y + button.y)});
        ImGui::Dummy(button);
        // Together with the spacing ImGui puts between items, the two dummies add up to the height
        // of a drawn row, so the list does not jump while scrolling.
        if (status_line) ImGui::Dummy(ImVec2(0, ImGui::GetTextLineHeight()));
        return;
    }

    // Known by its path: a check result or a move may shift the rows while the menu is open or
    // the button is held, and the menu and the click stay with the repository they were made on.
    widgets::push_id(path);
    const bool clicked = widgets::selectable_text("##recent-row", recent_row_name(path), path == repo_path, 0, button);
    // Read before anything else is submitted, since these calls describe the last item.
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    drops.push_back({path, min, max});
    const bool held = ImGui::IsItemActive();
    if (held && ImGui::IsMouseDragging(ImGuiMouseButton_Left) && !dragged_recent) dragged_recent = path;
    if (held && dragged_recent == path) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (!dragged_recent && ImGui::IsItemHovered()) {
        widgets::tooltip(velto::format("{}\n关联身份：{}\n{}\n长按并拖动调整顺序", path, recent_owner_label(path),
                                       status.tooltip));
    }
    // Has to come before the badges: the context popup attaches to the last item, which must still
    // be the row itself.
    draw_recent_row_menu(path, requests);
    recent_row_count_badges(dirty, behind);
    if (manage_recent) {
        ImGui::SameLine();
        ImGui::BeginDisabled(!recent_record_change_allowed());
        if (ImGui::Button("移除")) requests.remove = path;
        ImGui::EndDisabled();
        hover_text("从最近仓库移除记录与身份关联，保留磁盘文件", ImGuiHoveredFlags_AllowWhenDisabled);
    }
    if (status_line) {
        weak_label("  " + status.badge);
        hover_text(status.tooltip);
    }
    // A press that became a drag ends in a release over some row: that is no click.
    if (clicked && !dragged_recent) load_recent_repo(path);
    ImGui::PopID();
}

void VeltoApp::draw_recent_row_menu(const std::string& path, RecentRequests& requests) {
    // EndPopup() belongs only to a popup that opened, hence the plain return.
    if (!ImGui::BeginPopupContextItem("recent-row-menu")) return;
    const RecentRowMenu menu = recent_row_menu();
    if (ImGui::MenuItem("从最近仓库移除（保留文件）", nullptr, false, menu.remove)) requests.remove = path;
    hover_text("只移除 velto 的最近仓库记录和身份关联，不删除磁盘文件", ImGuiHoveredFlags_AllowWhenDisabled);
    if (ImGui::MenuItem("永久删除本地文件夹…", nullptr, false, menu.erase)) requests.erase = path;
    ImGui::EndPopup();
}

// Has to run after the rows: on the frame of the release they still need dragged_recent set to
// tell a drag from a click. While the button is held it draws the drop line; on release it clears
// the drag and moves the repository if there is a target.
void VeltoApp::finish_recent_drag(const ShownRecent& shown, const RecentRowDrop& drops) {
    if (!dragged_recent) return;
    const std::string dragged = *dragged_recent;
    std::optional<ImVec2> pointer;
    if (ImGui::IsMousePosValid()) pointer = ImGui::GetIO().MousePos;
    const ImRect clip = ImGui::GetCurrentWindow()->InnerClipRect;
    const std::optional<std::string>& bound = recent_facts_of(dragged).identity;
    // The same test as in split_recent_by_identity(), so an unbound row counts with the active
    // identity's group.
    const bool dragged_other = bound && bound != identity_store.active_id;
    const auto target = recent_drop_target(drops, pointer, clip.Min, clip.Max, shown.other_start, dragged_other);
    if (target) {
        const RecentRowRect& row = drops[target->index];
        // The line lies 2 points outside the row: for one from 100 to 124 it is at 126 after it,
        // or 98 before it.
        const float y = target->after ? row.max.y + 2.0f : row.min.y - 2.0f;
        ImGui::GetWindowDrawList()->AddLine(ImVec2(row.min.x, y), ImVec2(row.max.x, y), kDropLine, 2.0f);
    }
    if (ImGui::IsMouseReleased(ImGuiMouseButton_Left)) {
        dragged_recent.reset();
        // Passes the neighbour's path rather than the index, because positions in the shown list
        // can differ from those in recent_repos.
        if (target) move_recent_repo(dragged, drops[target->index].path, target->after);
    } else if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
        // Ends a drag whose release was not seen in this window's frames, so that it cannot stay
        // stuck.
        dragged_recent.reset();
    }
}

void VeltoApp::draw_current_repo_binding() {
    if (!identity_store.active_id || !snapshot || repo_path.empty()) return;
    const RecentStatus status = recent_status(repo_path);
    if (status.badge != kAccessibleBadge) {
        ImGui::Dummy(ImVec2(0, 8));
        ImGui::PushStyleColor(ImGuiCol_Text, kUnlistedRepo);
        wrapped_label(velto::format("当前仓库：{}", status.badge));
        ImGui::PopStyleColor();
        hover_text(status.tooltip);
        wrapped_label("此仓库仅在“全部仓库”中显示。");
    }
    // Confirmation is separate from the check above: a confirmed repository whose check failed
    // shows the warning but no button.
    if (recent_facts_of(repo_path).confirmed_for(*identity_store.active_id)) return;
    ImGui::Dummy(ImVec2(0, 8));
    wrapped_label(velto::format("当前仓库归属：{}", recent_owner_label(repo_path)));
    // One binding at a time: the button stays disabled while an earlier one is pending.
    ImGui::BeginDisabled(pending_identity_binding.has_value());
    const bool verify = ImGui::Button("验证并关联当前身份");
    ImGui::EndDisabled();
    hover_text("已有认证时直接验证关联；尚未配置时打开身份配置", ImGuiHoveredFlags_AllowWhenDisabled);
    if (pending_identity_binding) weak_label("正在验证远程访问…");
    // Called after the last item, so what it changes cannot alter the block halfway through.
    if (verify) verify_and_bind_current_repo();
}

}  // namespace velto

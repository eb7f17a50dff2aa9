// The branch lists, dialogs and page apart from the application: each dialog's check against the
// snapshot of the frame, the fate of a held row click, and the row widget both branch lists draw.
// The dialogs, the lists and the page are drawn in src/app/branches/.
#include "branches/branch_ui.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "branches/branch_operations.h"
#include "git/backup_branch.h"
#include "git/local_writes.h"
#include "ui/fonts.h"
#include "util/format.h"
#include "util/unicode.h"

namespace velto::native_branch_tree {

// ---- dialog checks ----------------------------------------------------------------------------

namespace {

// A deleted branch and a moved one give the same answer: false.
bool local_at(const Snapshot& s, const std::string& name, const std::string& tip) {
    auto it = s.local_heads.find(name);
    return it != s.local_heads.end() && it->second == tip;
}

bool remote_at(const Snapshot& s, const std::string& name, const std::string& tip) {
    auto it = s.remote_branches.find(name);
    return it != s.remote_branches.end() && it->second.oid == tip;
}

// The empty name is ruled out first, so a blank field is refused whatever the validator says of
// it.
bool name_accepted(std::string_view name) { return !name.empty() && validate_branch_name(name).has_value(); }

// Returns a copy because the parts are views; "origin/feature/x" gives "origin", and a name that
// does not split gives an empty string.
std::string remote_of(std::string_view remote_branch) {
    auto parts = remote_branch_parts(remote_branch);
    return parts ? std::string(parts->remote) : std::string();
}

}  // namespace

std::string drawn(std::string_view original) { return unicode::from_utf8_lossy(original); }

// The comparison is between decoded texts. A name holding a byte that is not UTF-8 is drawn
// differently from its bytes, so an untouched field matches `drawn(original)` and the original
// bytes come back; after an edit the typed text is used.
std::string name_from_field(std::string_view typed, std::string_view original) {
    const std::string_view name = unicode::trim(typed);
    return name == drawn(original) ? std::string(original) : std::string(name);
}

std::string checkout_name(const RemoteCheckout& d) {
    const std::size_t slash = d.remote_branch.find('/');
    // "origin/feature/x" is compared as "feature/x". Without a "/" the original is empty, and the
    // trimmed field is returned as it stands.
    return name_from_field(d.local_name, slash == std::string::npos ? std::string_view() : std::string_view(d.remote_branch).substr(slash + 1));
}

bool RemoteCheckoutCheck::can_create(const RemoteCheckout& dialog, bool busy) const {
    // Trimmed before the test, so a field of spaces alone keeps the button off.
    return !taken && valid && !busy && !unicode::trim(dialog.local_name).empty();
}

RemoteCheckoutCheck check(const RemoteCheckout& d, const Snapshot* s) {
    RemoteCheckoutCheck c;
    // Without a snapshot both flags stay false, which turns off creating and switching alike.
    if (!s) return c;
    c.taken = s->local_heads.contains(checkout_name(d));
    c.valid = remote_at(*s, d.remote_branch, d.tip);
    return c;
}

RemoteCreateCheck check(const RemoteBranchCreateDialog& d, const std::string& repo_path, const Snapshot* s) {
    RemoteCreateCheck c;
    c.remote = remote_of(d.source);
    const std::string_view name = unicode::trim(d.new_name);
    // Worked out before the snapshot is needed, so the name can be judged even when no repository
    // is read.
    c.accepted = name_accepted(name);
    if (!s) return c;
    c.valid = repo_path == d.repo && remote_at(*s, d.source, d.source_tip);
    // For source "origin/main" and new name "dev" this looks up "origin/dev".
    c.taken = s->remote_branches.contains(c.remote + "/" + std::string(name));
    return c;
}

TrackingCheck check(const BranchTrackingDialog& d, const std::string& repo_path, const Snapshot* s) {
    TrackingCheck c;
    // The null test must stay first: the later terms dereference `s`.
    c.valid = s && repo_path == d.repo && local_at(*s, d.local_branch, d.local_tip) && remote_at(*s, d.target, d.target_tip);
    return c;
}

std::string tracking_old_target_text(const BranchTrackingDialog& d) {
    if (!d.old_upstream) return "原目标：无";
    // A local upstream is held as its full ref, so it never passes for a remote-tracking name.
    std::string_view name = *d.old_upstream;
    // 11 is the length of "refs/heads/", so "refs/heads/main" shows as "main"; the size test
    // leaves a bare prefix whole instead of showing nothing.
    if (name.starts_with("refs/heads/") && name.size() > 11) name.remove_prefix(11);
    return velto::format("原目标：{}", unicode::from_utf8_lossy(name));
}

bool RenameCheck::can_confirm(const BranchRenameDialog& dialog, bool busy) const {
    const bool server_side = dialog.target.kind == BranchKind::RemoteTracking;
    // `same()` is tested apart from `taken`, since without a snapshot `taken` is false even for
    // the unchanged name. Only a rename on the server asks for the acknowledgement.
    return !busy && valid && accepted && !taken && !same() && (!server_side || dialog.acknowledged);
}

RenameCheck check(const BranchRenameDialog& d, const std::string& repo_path, const Snapshot* s) {
    RenameCheck c;
    const bool local = d.target.kind == BranchKind::Local;
    if (local) {
        c.old_short = d.target.name;
    } else if (auto parts = remote_branch_parts(d.target.name)) {
        c.remote = std::string(parts->remote);
        c.old_short = std::string(parts->branch);
    }
    // Needs `old_short` filled above. An untouched field yields its exact bytes, so `same()` holds
    // even for a name that does not decode cleanly.
    c.new_name = name_from_field(d.new_name, c.old_short);
    c.accepted = validate_branch_name(c.new_name).has_value();
    if (!s) return c;
    c.valid = repo_path == d.repo &&
              (local ? local_at(*s, d.target.name, d.target.tip) : remote_at(*s, d.target.name, d.target.tip));
    // The target finds itself here: "origin/a" with "a" still in the field is taken and also
    // `same()`, which is why `shows_taken()` looks at both.
    c.taken = local ? s->local_heads.contains(c.new_name) : s->remote_branches.contains(c.remote + "/" + c.new_name);
    return c;
}

bool DeleteCheck::can_confirm(const BranchDeleteDialog& dialog, bool busy) const {
    if (!valid || !dialog.acknowledged || busy) return false;
    // A forced delete only of a backup branch, and only once its full name was typed exactly.
    return !dialog.force_backup ||
           (dialog.target.kind == BranchKind::Local && backup && dialog.confirmation == dialog.target.name);
}

DeleteCheck check(const BranchDeleteDialog& d, const std::string& repo_path, const Snapshot* s) {
    DeleteCheck c;
    const bool local = d.target.kind == BranchKind::Local;
    // Set before the early return, so it depends on the target alone; a remote-tracking branch is
    // never a backup, whatever its name.
    c.backup = local && is_rollback_backup_branch(d.target.name);
    if (!s || repo_path != d.repo) return c;
    if (local) {
        c.valid = s->branch != d.target.name && local_at(*s, d.target.name, d.target.tip);
    } else {
        // Matches the refusal in `delete_remote_branch`, so the button is already off where the
        // operation would refuse.
        c.valid = s->upstream != d.target.name && remote_at(*s, d.target.name, d.target.tip);
    }
    return c;
}

// ---- the branches page's held click ---------------------------------------------------------

HeldClick held_click(const PendingRowClick& click, const std::string& repo_path, int frame, Instant now,
                     Duration double_click_time) {
    // Tested before the time, so an expired click on a page that was left is dropped, not
    // selected. Last drawn in frame 10, a click survives in frame 11 and is dropped in frame 12.
    if (click.repo != repo_path || frame - click.frame > 1) return HeldClick::Drop;
    return now - click.at >= double_click_time ? HeldClick::Select : HeldClick::Wait;
}

// ---- the row widget ---------------------------------------------------------------------------

std::string row_id(BranchKind kind, std::string_view name) {
    // The prefix keeps a local branch called "origin/main" apart from the remote-tracking
    // "origin/main", so clicks on the two never pair up as a double click.
    return std::string(kind == BranchKind::Local ? "refs/heads/" : "refs/remotes/") + std::string(name);
}

RowResponse branch_row(std::string_view name, BranchKind kind, bool selected, bool current, widgets::RowClicks& clicks) {
    constexpr float kInner = 19.0f;  // room on each side of the text; the icon sits in the left one
    RowResponse r;
    // The label is the same for every row, so the caller must push an id of its own around each.
    // Width 0 stretches the row over the available width.
    r.clicked = ImGui::Selectable("##branch-row", selected, ImGuiSelectableFlags_AllowDoubleClick,
                                  ImVec2(0, fonts::MIN_INTERACT_HEIGHT));
    r.double_clicked = clicks.take(row_id(kind, name), r.clicked) == widgets::RowClicks::Kind::Double;
    r.hovered = ImGui::IsItemHovered();
    // A row scrolled out of view skips the drawing only; its response is already complete.
    // Returning before the pushes below keeps the clip, font and colour stacks balanced.
    if (!ImGui::IsItemVisible()) return r;

    const ImRect rect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    dl.PushClipRect(rect.Min, rect.Max, true);
    // Centres the icon on the middle of a pixel: a row from 100 to 125 has its middle at 112.5,
    // floored to 112, then drawn at 112.5.
    const ImVec2 c(rect.Min.x + 9.0f, std::floor((rect.Min.y + rect.Max.y) / 2) + 0.5f);
    const float radius = selected ? 5.2f : 3.7f;
    const float stroke = selected ? 1.8f : 1.4f;
    const ImU32 colour = selected ? IM_COL32(41, 82, 128, 255) : IM_COL32(147, 155, 164, 255);
    if (kind == BranchKind::Local) {
        dl.AddCircle(c, radius, colour, 16, stroke);
    } else {
        // Top, right, bottom, left; the closed flag joins the last point to the first.
        const ImVec2 points[] = {{c.x, c.y - radius}, {c.x + radius, c.y}, {c.x, c.y + radius}, {c.x - radius, c.y}};
        dl.AddPolyline(points, 4, colour, ImDrawFlags_Closed, stroke);
    }

    // One line, cut with "…" short of the right-hand room; the current branch in the bold face.
    ImFont* bold = current ? fonts::strong_font() : nullptr;
    // Pushed before the text is measured, so the size and the cut are those of the bold face.
    if (bold) ImGui::PushFont(bold);
    // Must outlive the drawing below, as `text` may view into it.
    std::string decoded;
    const std::string_view text = widgets::drawn(name, decoded);
    const char* begin = text.data();
    const char* end = begin + text.size();
    const ImVec2 size = ImGui::CalcTextSize(begin, end);
    const float y = rect.Min.y + std::floor((rect.GetHeight() - size.y) / 2);
    // In a row 100 wide the text runs from 19 to 81; in one 30 wide the maximum holds the right
    // edge at 19, never left of the start.
    const float right = std::max(rect.Min.x + kInner, rect.Max.x - kInner);
    // Pushed for every row, in the unchanged colour when not current, so the pop below needs no
    // condition. The text call takes its colour from this style entry.
    ImGui::PushStyleColor(ImGuiCol_Text, current ? IM_COL32(0, 0, 0, 255) : ImGui::GetColorU32(ImGuiCol_Text));
    ImGui::RenderTextEllipsis(&dl, ImVec2(rect.Min.x + kInner, y), ImVec2(right, rect.Max.y), right, right, begin, end,
                              &size);
    if (current && !bold) {
        // Strong without a bold face: the same text once more, a pixel to the right.
        ImGui::RenderTextEllipsis(&dl, ImVec2(rect.Min.x + kInner + 1.0f, y), ImVec2(right + 1.0f, rect.Max.y),
                                  right + 1.0f, right + 1.0f, begin, end, &size);
    }
    if (bold) ImGui::PopFont();
    ImGui::PopStyleColor();
    // Nothing since the selectable has submitted another item, so it is still the last one when
    // the caller attaches a context menu.
    dl.PopClipRect();
    return r;
}

}  // namespace velto::native_branch_tree

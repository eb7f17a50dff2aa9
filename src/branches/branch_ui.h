#pragma once
// The branch lists, dialogs and page apart from their drawing: what each dialog checks against the
// snapshot of the frame, when its confirm button is enabled, the fate of a held row click, and
// the row widget both branch lists draw (src/branches/branch_ui.cpp). The dialogs, the lists and
// the page are drawn in src/app/branches/.
#include <string>
#include <string_view>

#include "ui/widgets.h"
#include "branches/branch_tree.h"
#include "git/snapshot.h"
#include "util/clock.h"

namespace velto::native_branch_tree {

// ---- dialog checks ----------------------------------------------------------------------------
// Each dialog is checked every frame against `repo_path` and the snapshot (none: no repository
// read); a dialog whose branches moved stays open with its confirm button disabled.

// ---- name fields that begin as a branch's name ---------------------------------------------------
// A field starts as git's bytes decoded (`drawn`), which is all a text field can show and edit. What
// it hands to git is `original` itself while the field still reads as it was drawn, else what was
// typed (trimmed): a decoded text never goes back into git as a name.
std::string drawn(std::string_view original);
std::string name_from_field(std::string_view typed, std::string_view original);
// The local name a remote checkout creates: its field, begun as the part after the first "/".
std::string checkout_name(const RemoteCheckout& dialog);

struct RemoteCheckoutCheck {
    bool taken = false;  // a local branch of the trimmed name exists
    bool valid = false;  // the remote-tracking branch is still at the tip the user saw
    // "切换已有本地分支" is offered only for a taken name of a valid dialog.
    bool offers_switch() const { return taken && valid; }
    bool can_switch(bool busy) const { return offers_switch() && !busy; }
    bool can_create(const RemoteCheckout& dialog, bool busy) const;
};
RemoteCheckoutCheck check(const RemoteCheckout& dialog, const Snapshot* snapshot);

struct RemoteCreateCheck {
    std::string remote;     // the source's remote; empty when its name does not split
    bool valid = false;     // same repository, the source still at its tip
    bool accepted = false;  // the trimmed new name may be used
    bool taken = false;     // the remote already has a remote-tracking branch of that name
    bool can_confirm(bool busy) const { return !busy && valid && accepted && !taken; }
};
RemoteCreateCheck check(const RemoteBranchCreateDialog& dialog, const std::string& repo_path, const Snapshot* snapshot);

struct TrackingCheck {
    bool valid = false;  // same repository, both branches still at their tips
    bool can_confirm(const BranchTrackingDialog& dialog, bool busy) const { return !busy && valid && dialog.acknowledged; }
};
TrackingCheck check(const BranchTrackingDialog& dialog, const std::string& repo_path, const Snapshot* snapshot);
// "原目标：…": the old upstream as the lists name branches ("main" for a local "refs/heads/main"),
// "无" without one.
std::string tracking_old_target_text(const BranchTrackingDialog& dialog);

struct RenameCheck {
    std::string new_name;   // name_from_field of the field and `old_short`
    std::string remote;     // of a remote-tracking target; empty for a local one
    std::string old_short;  // the local name, or the branch part of a remote-tracking name
    bool valid = false;
    bool accepted = false;
    bool taken = false;  // the new name names an existing branch (the target itself included)
    bool same() const { return new_name == old_short; }
    // Renaming to the name it has is no collision worth a warning; the button stays off anyway.
    bool shows_taken() const { return taken && !same(); }
    bool can_confirm(const BranchRenameDialog& dialog, bool busy) const;
};
RenameCheck check(const BranchRenameDialog& dialog, const std::string& repo_path, const Snapshot* snapshot);

struct DeleteCheck {
    bool valid = false;   // same repository, not the current branch or its upstream, still at its tip
    bool backup = false;  // a local roll-back backup branch, which may be deleted with its commits
    bool can_confirm(const BranchDeleteDialog& dialog, bool busy) const;
};
DeleteCheck check(const BranchDeleteDialog& dialog, const std::string& repo_path, const Snapshot* snapshot);

// ---- the branches page's held click ---------------------------------------------------------

enum class HeldClick { Wait, Select, Drop };
// A held click selects its scope once the double-click time has passed; it is dropped when the
// page was not drawn in the frame before `frame` or another repository is open.
HeldClick held_click(const PendingRowClick& click, const std::string& repo_path, int frame, Instant now,
                     Duration double_click_time);

// ---- the row widget ---------------------------------------------------------------------------

struct RowResponse {
    bool clicked = false;         // also in the frame of a double click
    bool double_clicked = false;
    bool hovered = false;
};
// One branch row: a selectable line with the name cut to one line with "…", strong for the
// current branch, and a small circle (local) or diamond (remote-tracking) before it. The row is
// the last item, so a context menu attaches to it with ImGui::BeginPopupContextItem.
// A double click counts only when both clicks landed on this branch (`clicks` remembers).
RowResponse branch_row(std::string_view name, BranchKind kind, bool selected, bool current, widgets::RowClicks& clicks);
// The widget id of a branch's row: its full ref name.
std::string row_id(BranchKind kind, std::string_view name);

}  // namespace velto::native_branch_tree

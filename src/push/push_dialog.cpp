// The push dialog's decisions that need no window: the width it takes, which choices it offers,
// and the notice after a selective push. The drawing is in src/app/push/push_dialog.cpp.
#include "push/push_dialog.h"

#include <algorithm>

#include "util/format.h"

namespace velto::native_selective_push {

float push_dialog_width(float display_width) { return std::clamp(display_width - 48.0f, 360.0f, 720.0f); }

bool selective_allowed(const PushDialog& dialog) {
    const PushTarget* only = nullptr;
    for (const PushTarget& t : dialog.targets) {
        if (!t.selected) continue;
        if (only) return false;
        only = &t;
    }
    return only && dialog.upstream && only->name == *dialog.upstream;
}

bool targets_hold_head(const PushDialog& dialog) {
    bool any = false;
    for (const PushTarget& t : dialog.targets) {
        if (!t.selected) continue;
        if (t.oid != dialog.head_oid) return false;
        any = true;
    }
    return any;
}

std::string selective_push_notice(const PushSelectionDialog& selection) {
    const std::size_t n = selection.selected_ids().size();
    const bool replay = selection.plan && !selection.plan->has_value();
    return replay ? format("已将 {} 个所选提交的改动复制到目标远程分支。当前本地分支未改动，后续同步前请检查是否出现分叉。", n)
                  : format("已推送 {} 个所选提交，其余本地提交仍未推送。", n);
}

std::optional<std::size_t> outgoing_index(const PushDialog& dialog, std::string_view id) {
    for (std::size_t i = 0; i < dialog.commits.size(); ++i) {
        if (dialog.commits[i].id == id) return i;
    }
    return std::nullopt;
}

}  // namespace velto::native_selective_push

#pragma once
// The push dialog as the window shows it: what one frame asked for, and the small decisions the
// drawing and the tests share (src/push/push_dialog.cpp). The drawing and the jobs its
// confirmations start live in src/app/push/push_dialog.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "push/selective_push.h"

namespace velto::native_selective_push {

// What the user asked for in one frame of the dialog.
struct PushDialogAction {
    enum class Kind : std::uint8_t { None, Close, PushTargets, PushSelected, Undo };
    Kind kind = Kind::None;
    std::string commit_id;  // Undo only
};

// The dialog's width in a window `display_width` points wide.
float push_dialog_width(float display_width);

// Pushing only ticked commits is offered when the one ticked target is the branch's upstream.
bool selective_allowed(const PushDialog& dialog);

// At least one target is ticked and every ticked one already holds HEAD.
bool targets_hold_head(const PushDialog& dialog);

// The notice shown once a selective push of `selection` went through.
std::string selective_push_notice(const PushSelectionDialog& selection);

// Index of the first outgoing commit with this id.
std::optional<std::size_t> outgoing_index(const PushDialog& dialog, std::string_view id);

}  // namespace velto::native_selective_push

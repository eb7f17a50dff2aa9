#pragma once
// The one modal layer of the program. Several independent dialogs can be open at once (a push
// dialog with a notice over it and an error over both); the toolkit's popup stack holds only
// nested modals, so every dialog is drawn here instead: a dimmed backdrop over the whole window
// that takes every click meant for what lies behind, and the dialog window above it. However the
// dialogs are called within a frame, they are stacked by their slot, the error dialog on top.
// The window's own title bar and resize edges are not behind a dialog: like a system's title bar
// beside its dialogs, they keep answering (see `chrome_window`).
#include <imgui.h>

#include <cstdint>
#include <optional>

struct ImGuiWindow;

namespace velto::modal_layer {

// Every dialog darkens the window behind it the same way: black, not the toolkit's grey, which
// washes out the pages' white cards instead of setting the dialog apart.
inline constexpr ImU32 BACKDROP_COLOUR = IM_COL32(0, 0, 0, 100);

// Stacking order, bottom to top.
enum class Slot : std::uint8_t {
    Commit,
    RemoteCheckout,
    RemoteBranchCreate,
    BranchTracking,
    BranchRename,
    BranchDelete,
    Rollback,
    RepoDelete,
    HunkRollback,
    Push,
    PushNotice,
    Error,
};

struct Options {
    std::optional<ImVec2> pos;     // none centres the dialog in the window
    ImVec2 pivot{0, 0};            // the point of the dialog placed at `pos`: (0, 0) its top-left
                                   // corner, (0.5, 0.5) its centre, whatever its size this frame
    // Escape while this dialog is the topmost one. While a popup is open (a combo list, a menu)
    // Escape closes only the popup; either way the key press goes no further in this frame, so
    // a text field of the dialog never sees it.
    bool close_on_escape = true;
    bool close_on_backdrop = true; // a click (press and release) on the backdrop
    ImGuiWindowFlags flags = 0;    // added to the dialog window's own
};

// Opens the dialog's window (sized by its content) for the caller to draw into; `end` closes it.
// The answer is whether the modal asks to be closed in this frame; the caller decides.
bool begin(Slot slot, const char* id, const Options& options = {});
void end();

// Called between the Begin and End of a window of the window's own chrome (the title bar, a
// resize edge), every frame before the dialogs. While a dialog is open such a window lies above
// every backdrop and below the topmost dialog, so no backdrop dims it or takes its clicks (a click
// on it is no click outside the dialog), and a press on it is not cut short when the layer gives
// the keyboard back to the dialog.
void chrome_window();

// Once per frame after every dialog: stacks the dialogs by slot above everything else, keeps the
// popups and tooltips they opened above them, and keeps the keyboard focus in the topmost one.
void end_frame();

// The topmost dialog drawn so far in the current frame (between frames: in the frame just drawn).
std::optional<Slot> top();
// The dialog window of a slot drawn in the current or the previous frame.
ImGuiWindow* dialog_window(Slot slot);

}  // namespace velto::modal_layer

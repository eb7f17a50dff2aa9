#pragma once
// Small drawing pieces the shell's panels and dialogs share.
#include <imgui.h>

#include <string>
#include <string_view>

namespace velto::widgets {

// A turning arc, `size` points square, on the current line.
void spinner(float size = 20.0f);
// Whether the frame being drawn showed something that moves by itself (a spinner): a window that
// sleeps between frames wakes again soon for it.
bool moving_drawn();
// A horizontal line across `width` in the middle of `spacing` points of height.
void separator(float spacing, float width);

// Text wrapped at `width` points from the cursor: plain, in a colour, weak (the disabled text
// colour) or strong (the heading style).
void wrapped(std::string_view text, float width);
void coloured(std::string_view text, ImU32 colour, float width);
void weak(std::string_view text, float width);
void strong(std::string_view text, float width);

inline const ImVec2 TOOLTIP_PADDING{6.0f, 4.0f};
inline constexpr float TOOLTIP_MARGIN = 4.0f;  // least distance from the window's edges

// Where a tooltip of `size` goes for the pointer: below and right of it, moved left so that it
// ends inside the window, and above the pointer when there is no room below.
ImVec2 tooltip_position(ImVec2 pointer, ImVec2 size, ImVec2 display);

// The one tooltip every widget uses: its own padding and position whatever the caller has pushed
// (the title bar and the about page draw with no window padding), sized to its text, inside the
// window.
void tooltip(std::string_view text);

// ---- Rows of user data
// The toolkit reads "##" in a label as the start of an id, and git allows it in branch and remote
// names (folders and subjects may hold it too). So a row's widget id is its own identity (a path,
// a full ref name, a commit id, an identity id) and its text is drawn as it is, never as a label;
// an id also keeps the row's menu and a click in progress with the row when the list changes
// under the pointer. The text may be git's bytes (a branch or a path that is not UTF-8): it is
// drawn decoded, U+FFFD for each invalid sequence, while the id keeps the bytes.

// User data as it is drawn: `bytes` itself when it is UTF-8, else its decoding, kept in `store`.
std::string_view drawn(std::string_view bytes, std::string& store);

// Pushes `identity` as an id. Not the toolkit's string form, which starts its hash afresh at every
// "###" and so gives "origin/x###y" and "up/x###y" one id.
void push_id(std::string_view identity);

// A selectable row with `id` as its widget id and `text` drawn whole, vertically centred in the
// row. `size` as for the toolkit's selectable (0: the text's width and line height).
bool selectable_text(std::string_view id, std::string_view text, bool selected = false,
                     ImGuiSelectableFlags flags = 0, ImVec2 size = ImVec2(0, 0));
// A menu entry of the open menu with `id` as its widget id and `text` drawn whole.
bool menu_item_text(std::string_view id, std::string_view text, bool enabled = true);

// A combo box with the fixed id `id` whose closed box shows `preview` whole; EndCombo when true.
bool begin_combo_text(const char* id, std::string_view preview);

// What a row's click was. The toolkit counts two clicks close in place and time as a double click
// wherever they landed; a row that moved between them under a still pointer got a first click.
class RowClicks {
public:
    enum class Kind { None, Click, Double };
    // `pressed` is the row's selectable's answer this frame.
    Kind take(std::string_view id, bool pressed);

private:
    std::string last_;
};

}  // namespace velto::widgets

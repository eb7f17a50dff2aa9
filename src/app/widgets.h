#pragma once
// Small drawing pieces the shell's panels and dialogs share.
#include <imgui.h>

#include <string_view>

namespace velto::widgets {

// A turning arc, `size` points square, on the current line.
void spinner(float size = 20.0f);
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

}  // namespace velto::widgets

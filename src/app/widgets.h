#pragma once
// Small drawing pieces the shell's panels and dialogs share.
#include <imgui.h>

namespace velto::widgets {

// A turning arc, `size` points square, on the current line.
void spinner(float size = 20.0f);
// A horizontal line across `width` in the middle of `spacing` points of height.
void separator(float spacing, float width);

}  // namespace velto::widgets

#pragma once
// Drawing helpers the history page, the file-status page and the dialogs share: a rectangle
// divided by a draggable bar, a framed panel with a title bar, and one line of text in a cell.
// They work on the current window, keep no state of their own (the split ratio is the caller's,
// the drag is the toolkit's memory under the bar's id) and run on the GUI thread.
#include <imgui.h>
#include <imgui_internal.h>

#include <string_view>
#include <utility>

namespace velto::split_view {

inline constexpr float SPLIT_BAR = 6.0f;
inline constexpr float TITLE_BAR = 23.0f;
inline constexpr float CELL_FONT_SIZE = 12.0f;

// Where the two parts and the bar go for a stored ratio (laid out clamped to 0.25..0.75).
// `vertical` puts the parts one above the other, else side by side.
struct SplitLayout {
    ImRect first;
    ImRect bar;
    ImRect second;
};
// Each part keeps at least its minimum (points along the split) while the rect has room for
// both, whatever the ratio; with less room they share it in proportion to their minimums.
struct SplitMinimums {
    float first = 0.0f;
    float second = 0.0f;
};
SplitLayout split_layout(const ImRect& rect, float ratio, bool vertical, SplitMinimums minimums = {});
// The ratio a drag with the pointer at `pointer` (on the split axis) stores.
float dragged_ratio(float pointer, float start, float usable);

// Divides `rect` into two parts around a 6-point bar; while enabled the user drags the bar and
// `ratio` is written back. Answers the two parts.
std::pair<ImRect, ImRect> split(const ImRect& rect, float& ratio, bool vertical, const char* id, bool enabled,
                                SplitMinimums minimums = {});

// The content area of a bordered panel, a child window; it ends when this value goes away.
class Panel {
public:
    Panel(Panel&& other) noexcept : open_(std::exchange(other.open_, false)) {}
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;
    Panel& operator=(Panel&&) = delete;
    ~Panel();

private:
    friend Panel bordered_panel(const ImRect& rect, const char* id, std::string_view title);
    Panel() = default;
    bool open_ = false;
};

// Frames `rect` with a 23-point title bar showing `title` and opens the area below it (1 point
// inside the border, vertical item spacing 0) as a child window keyed by `id`.
[[nodiscard]] Panel bordered_panel(const ImRect& rect, const char* id, std::string_view title);

// Paints the first line of `text` at 12 points at rect's left + 6, centred vertically and
// clipped to rect (within the current clip area); adds nothing to the layout.
void cell_text(const ImRect& rect, std::string_view text, ImU32 colour, bool monospace);

// The hint a diff panel shows while no file is chosen, centred in the rest of the current window.
void empty_diff_hint();

}  // namespace velto::split_view

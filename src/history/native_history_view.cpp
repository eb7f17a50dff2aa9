/*
 * Draws a pane pair with a draggable bar between them, and a titled, bordered panel whose content
 * lives in an ImGui child window. The split keeps no state of its own: the caller owns the ratio,
 * which is turned into rectangles on each call and rewritten while the bar is dragged. Everything
 * paints into the current window's draw list, so calls belong inside an open ImGui window.
 */
#include "history/native_history_view.h"

#include <algorithm>

#include "app/fonts.h"

namespace velto::native_history_view {

namespace {

constexpr float kMinRatio = 0.25f;
constexpr float kMaxRatio = 0.75f;
constexpr float kGrip = 3.0f;

const ImU32 kBarRest = IM_COL32(234, 238, 243, 255);
const ImU32 kBarActive = IM_COL32(177, 201, 229, 255);
const ImU32 kLine = IM_COL32(151, 162, 176, 255);
const ImU32 kTitleText = IM_COL32(35, 44, 56, 255);

// ClipWithFull clamps both corners into b, so rectangles that don't overlap give zero size rather
// than an inverted one.
ImRect intersect(ImRect a, const ImRect& b) {
    a.ClipWithFull(b);
    return a;
}

}  // namespace

// With vertical set, the panes are stacked and the bar lies across them. For start 100, usable
// length 400 and ratio 0.1, the ratio is clamped to 0.25 and the bar begins at 200.
SplitLayout split_layout(const ImRect& rect, float ratio, bool vertical) {
    const float start = vertical ? rect.Min.y : rect.Min.x;
    const float length = vertical ? rect.GetHeight() : rect.GetWidth();
    const float usable = std::max(length - SPLIT_BAR, 1.0f);
    const float at = start + std::clamp(ratio, kMinRatio, kMaxRatio) * usable;
    SplitLayout out;
    if (vertical) {
        out.bar = ImRect(ImVec2(rect.Min.x, at), ImVec2(rect.Max.x, at + SPLIT_BAR));
        out.first = ImRect(rect.Min, ImVec2(rect.Max.x, at));
        out.second = ImRect(ImVec2(rect.Min.x, at + SPLIT_BAR), rect.Max);
    } else {
        out.bar = ImRect(ImVec2(at, rect.Min.y), ImVec2(at + SPLIT_BAR, rect.Max.y));
        out.first = ImRect(rect.Min, ImVec2(at, rect.Max.y));
        out.second = ImRect(ImVec2(at + SPLIT_BAR, rect.Min.y), rect.Max);
    }
    return out;
}

// Inverse of split_layout, so start and usable must be computed the same way there and here;
// usable must be above zero. Pointer 260, start 100, usable 400 gives 0.4.
float dragged_ratio(float pointer, float start, float usable) {
    return std::clamp((pointer - start) / usable, kMinRatio, kMaxRatio);
}

// The layout is taken before the drag is read, so a changed ratio shows on the next call. When
// disabled, the bar is still drawn but ratio stays untouched.
std::pair<ImRect, ImRect> split(const ImRect& rect, float& ratio, bool vertical, const char* id, bool enabled) {
    const SplitLayout layout = split_layout(rect, ratio, vertical);
    ImU32 colour = kBarRest;
    if (enabled) {
        ImRect hit = layout.bar;
        hit.Expand(kGrip);
        hit = intersect(hit, rect);
        // InvisibleButton asserts on a zero-sized item.
        if (hit.GetWidth() > 0 && hit.GetHeight() > 0) {
            // The helper adds nothing to the caller's layout: the cursor goes back where it was.
            const ImVec2 cursor = ImGui::GetCursorScreenPos();
            ImGui::PushID(id);
            ImGui::SetCursorScreenPos(hit.Min);
            ImGui::InvisibleButton("handle", hit.GetSize());
            const bool hovered = ImGui::IsItemHovered();
            const bool dragged = ImGui::IsItemActive();
            ImGui::PopID();
            ImGui::SetCursorScreenPos(cursor);
            if (hovered || dragged) {
                ImGui::SetMouseCursor(vertical ? ImGuiMouseCursor_ResizeNS : ImGuiMouseCursor_ResizeEW);
                colour = kBarActive;
            }
            // ImGui reports a missing mouse as a huge negative position, which would throw the
            // ratio to its minimum.
            if (dragged && ImGui::IsMousePosValid()) {
                const ImVec2 mouse = ImGui::GetIO().MousePos;
                const float length = vertical ? rect.GetHeight() : rect.GetWidth();
                ratio = dragged_ratio(vertical ? mouse.y : mouse.x, vertical ? rect.Min.y : rect.Min.x,
                                      std::max(length - SPLIT_BAR, 1.0f));
            }
        }
    }
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    dl.AddRectFilled(layout.bar.Min, layout.bar.Max, colour);
    const ImVec2 mid = layout.bar.GetCenter();
    if (vertical) {
        dl.AddRectFilled(ImVec2(layout.bar.Min.x, mid.y - 0.5f), ImVec2(layout.bar.Max.x, mid.y + 0.5f), kLine);
    } else {
        dl.AddRectFilled(ImVec2(mid.x - 0.5f, layout.bar.Min.y), ImVec2(mid.x + 0.5f, layout.bar.Max.y), kLine);
    }
    return {layout.first, layout.second};
}

// EndChild is due whatever BeginChild returned, and the style pushed before the child is popped
// after it.
Panel::~Panel() {
    if (!open_) return;
    ImGui::EndChild();
    ImGui::PopStyleVar();
}

// The child stays the current window until the returned Panel is destroyed, so the caller must
// keep it alive while drawing the content.
Panel bordered_panel(const ImRect& rect, const char* id, std::string_view title) {
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    dl.AddRectFilled(rect.Min, rect.Max, IM_COL32(255, 255, 255, 255));
    dl.AddRectFilled(rect.Min, ImVec2(rect.Max.x, rect.Min.y + TITLE_BAR), kBarRest);
    dl.AddRect(rect.Min, rect.Max, kLine);
    dl.AddRectFilled(ImVec2(rect.Min.x, rect.Min.y + TITLE_BAR), ImVec2(rect.Max.x, rect.Min.y + TITLE_BAR + 1), kLine);
    cell_text(ImRect(rect.Min, ImVec2(rect.Max.x, rect.Min.y + TITLE_BAR)), title, kTitleText, false);

    const ImVec2 min(rect.Min.x + 1, rect.Min.y + TITLE_BAR + 1);
    // BeginChild reads zero or negative sizes as relative to the space left, hence the floor of 1.
    const ImVec2 size(std::max(1.0f, rect.Max.x - 1 - min.x), std::max(1.0f, rect.Max.y - 1 - min.y));
    ImGui::SetCursorScreenPos(min);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    ImGui::BeginChild(id, size, false);
    Panel panel;
    panel.open_ = true;
    return panel;
}

void cell_text(const ImRect& rect, std::string_view text, ImU32 colour, bool monospace) {
    // Only the first line is shown; without a newline, find gives npos and the whole text stays.
    text = text.substr(0, text.find('\n'));
    if (text.empty()) return;
    ImFont* font = fonts::font(monospace ? fonts::TextStyle::Monospace : fonts::TextStyle::Body);
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    // Intersecting with the current clip keeps overlong text inside both the cell and the window.
    dl.PushClipRect(rect.Min, rect.Max, true);
    dl.AddText(font, CELL_FONT_SIZE, ImVec2(rect.Min.x + 6, rect.GetCenter().y - CELL_FONT_SIZE / 2), colour,
               text.data(), text.data() + text.size());
    dl.PopClipRect();
}

}  // namespace velto::native_history_view

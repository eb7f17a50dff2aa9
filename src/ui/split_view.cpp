/*
 * Divides a rectangle into two panes with a draggable bar between them, and draws the titled
 * panels, clipped text lines and centred hint that fill such panes. The geometry is worked out
 * apart from the drawing: `split` asks `split_layout` for the rectangles, draws the bar and writes
 * a drag back into the caller's ratio, which the next layout uses. The ratio belongs to the
 * caller; nothing is remembered here between frames. `bordered_panel` opens a child window that
 * stays open as long as the returned Panel lives, so the content is drawn within that lifetime.
 * All drawing goes to the current window, so one must be open.
 */
#include "ui/split_view.h"

#include <algorithm>
#include <cmath>

#include "ui/fonts.h"
#include "ui/palette.h"

namespace velto::split_view {

namespace {

// Both the layout and the drag clamp to these limits; minimum sizes given by the caller can still
// push a pane past them.
constexpr float kMinRatio = 0.25f;
constexpr float kMaxRatio = 0.75f;
// Added on every side of the bar to make it easier to catch.
constexpr float kGrip = 3.0f;

const ImU32 kBarRest = palette::HEADER_FILL;
const ImU32 kBarActive = palette::BAR_ACTIVE;
const ImU32 kLine = palette::LINE;
const ImU32 kTitleText = palette::TEXT;

// Rectangles that do not overlap give one with no area rather than an inverted one, which `split`
// tests for.
ImRect intersect(ImRect a, const ImRect& b) {
    a.ClipWithFull(b);
    return a;
}

}  // namespace

SplitLayout split_layout(const ImRect& rect, float ratio, bool vertical, SplitMinimums minimums) {
    const float start = vertical ? rect.Min.y : rect.Min.x;
    const float length = vertical ? rect.GetHeight() : rect.GetWidth();
    // The ratio divides the length without the bar. The floor of 1 keeps it positive in a tiny
    // rectangle.
    const float usable = std::max(length - SPLIT_BAR, 1.0f);
    float first = std::clamp(ratio, kMinRatio, kMaxRatio) * usable;
    const float wanted = minimums.first + minimums.second;
    if (wanted > 0.0f) {
        // Minimums win over the ratio. With 400 usable and minimums 150 and 200, a ratio of 0.75
        // asks for 300 and gets 200. When they do not fit they shrink in proportion: 210 usable
        // gives 90 and 120. Testing the fit first also keeps the clamp's bounds in order.
        first = wanted <= usable ? std::clamp(first, minimums.first, usable - minimums.second)
                                 : usable * minimums.first / wanted;
    }
    const float at = start + first;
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

// The inverse of the ratio step in `split_layout`, with `usable` above 0: start 100, usable 400
// and pointer 300 give 0.5. Minimums are not applied here but at the next layout.
float dragged_ratio(float pointer, float start, float usable) {
    return std::clamp((pointer - start) / usable, kMinRatio, kMaxRatio);
}

std::pair<ImRect, ImRect> split(const ImRect& rect, float& ratio, bool vertical, const char* id, bool enabled,
                                SplitMinimums minimums) {
    const SplitLayout layout = split_layout(rect, ratio, vertical, minimums);
    ImU32 colour = kBarRest;
    if (enabled) {
        ImRect hit = layout.bar;
        hit.Expand(kGrip);
        // Kept inside the split's own rectangle so the widened grip takes no clicks from its
        // neighbours.
        hit = intersect(hit, rect);
        // The toolkit asserts on an invisible button with a zero side.
        if (hit.GetWidth() > 0 && hit.GetHeight() > 0) {
            // The helper adds nothing to the caller's layout: the cursor goes back where it was.
            const ImVec2 cursor = ImGui::GetCursorScreenPos();
            // Every handle has the same label, so `id` must tell apart the splits drawn in one
            // window.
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
            // Without a valid pointer the toolkit reports a huge negative position, which would
            // throw the ratio to its lower limit.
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

// Undoes `bordered_panel` in reverse order. It must run before the surrounding window ends, and a
// Panel that is not open has nothing to undo.
Panel::~Panel() {
    if (!open_) return;
    ImGui::EndChild();
    ImGui::PopStyleVar();
}

// The frame is painted into the parent window and the content goes into the child. Dropping the
// result closes the child at once, so the caller must keep it while drawing.
Panel bordered_panel(const ImRect& rect, const char* id, std::string_view title) {
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    dl.AddRectFilled(rect.Min, rect.Max, IM_COL32(255, 255, 255, 255));
    dl.AddRectFilled(rect.Min, ImVec2(rect.Max.x, rect.Min.y + TITLE_BAR), kBarRest);
    dl.AddRect(rect.Min, rect.Max, kLine);
    dl.AddRectFilled(ImVec2(rect.Min.x, rect.Min.y + TITLE_BAR), ImVec2(rect.Max.x, rect.Min.y + TITLE_BAR + 1), kLine);
    cell_text(ImRect(rect.Min, ImVec2(rect.Max.x, rect.Min.y + TITLE_BAR)), title, kTitleText, false);

    const ImVec2 min(rect.Min.x + 1, rect.Min.y + TITLE_BAR + 1);
    // The border takes one point on each side. At least 1 remains, because BeginChild reads 0 or
    // less as a size relative to the space left.
    const ImVec2 size(std::max(1.0f, rect.Max.x - 1 - min.x), std::max(1.0f, rect.Max.y - 1 - min.y));
    ImGui::SetCursorScreenPos(min);
    // Rows in the panel touch each other; this stays pushed until the Panel is destroyed.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    ImGui::BeginChild(id, size, false);
    Panel panel;
    panel.open_ = true;
    return panel;
}

void cell_text(const ImRect& rect, std::string_view text, ImU32 colour, bool monospace) {
    // Shows the first line alone; without a line break `find` gives npos and the whole text stays.
    text = text.substr(0, text.find('\n'));
    if (text.empty()) return;
    ImFont* font = fonts::font(monospace ? fonts::TextStyle::Monospace : fonts::TextStyle::Body);
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    // Clips within the current clip rectangle as well, so long text is cut at the cell's edge and
    // does not spill out of a scrolled panel.
    dl.PushClipRect(rect.Min, rect.Max, true);
    dl.AddText(font, CELL_FONT_SIZE, ImVec2(rect.Min.x + 6, rect.GetCenter().y - CELL_FONT_SIZE / 2), colour,
               text.data(), text.data() + text.size());
    dl.PopClipRect();
}

void empty_diff_hint() {
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // Negative space counts as 0, which centres the hint on the cursor instead of an inverted
    // area.
    const ImRect area(min, ImVec2(min.x + std::max(avail.x, 0.0f), min.y + std::max(avail.y, 0.0f)));
    const char* hint = "选择一个文件以查看代码差异";
    ImFont* font = fonts::font(fonts::TextStyle::Body);
    // Measured with the font and size it is drawn with, or it would sit off centre.
    const ImVec2 size = font->CalcTextSizeA(14.0f, FLT_MAX, 0.0f, hint);
    ImGui::GetWindowDrawList()->AddText(font, 14.0f, ImVec2(area.GetCenter().x - size.x / 2, area.GetCenter().y - size.y / 2),
                                        palette::DIFF_HINT, hint);
}

}  // namespace velto::split_view

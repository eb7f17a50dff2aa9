// The four panels of the window.
#include "ui/panels.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace velto {

namespace panels {

namespace {

// Shared by the bars, the splitter and, with two flags taken out when it scrolls, the central
// panel. NoBringToFrontOnFocus keeps a click from raising a panel over the splitter or a dialog.
constexpr ImGuiWindowFlags BAR_FLAGS = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                       ImGuiWindowFlags_NoScrollWithMouse;
// Unlike BAR_FLAGS this leaves the scroll bar and the wheel on, so a long side panel scrolls by
// itself.
constexpr ImGuiWindowFlags SIDE_FLAGS = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                        ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

// The side panel's width lives in its own window's storage, so it lasts as long as the context.
ImGuiID width_key() { return ImHashStr("velto-side-width"); }
// Holds the width at the moment of the press, from which the whole drag is measured.
ImGuiID drag_start_key() { return ImHashStr("velto-side-drag-start"); }

// Height of what the window drew in its last frame.
float last_content_height(const char* id) {
    // Must run before this frame's Begin of the window, which resets the cursor positions read
    // here. A window not yet created answers 0, and the callers then fall back to MIN_BAR_HEIGHT.
    const ImGuiWindow* w = ImGui::FindWindowByName(id);
    if (!w) return 0.0f;
    return std::max(0.0f, w->DC.CursorMaxPos.y - w->DC.CursorStartPos.y);
}

// Every panel goes through here. The style is popped before `body` runs, so windows the body opens
// do not inherit the bare borders and margins.
void panel(const char* id, const Area& area, ImVec2 margin, ImGuiWindowFlags flags, const std::function<void()>& body) {
    ImGui::SetNextWindowPos(area.min);
    // At least 1 on each axis: the toolkit reads a size of 0 as a request to fit the content.
    ImGui::SetNextWindowSize(ImVec2(std::max(1.0f, area.width()), std::max(1.0f, area.height())));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    // The toolkit's default minimum of 32 would stretch a 24-point bar beyond its area.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
    ImGui::Begin(id, nullptr, flags);
    ImGui::PopStyleVar(4);
    body();
    ImGui::End();
}

ImU32 separator_colour() { return ImGui::GetColorU32(ImGuiCol_Separator); }

ImGuiID wheel_through_key() { return ImHashStr("velto-wheel-through"); }

// The toolkit gives the wheel to the window under the pointer alone. When that is a strip marked by
// `let_wheel_through` over `page` (the window's resize edge covers the right end of the page's
// scroll bar), the page takes the wheel with the toolkit's own steps.
void take_wheel_through(ImGuiWindow* page) {
    // Needs the wheel state of the current frame and `page` as the window being drawn. The scroll
    // set here is a target the toolkit applies and clamps at the page's next Begin.
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImGuiIO& io = g.IO;
    const ImGuiWindow* over = g.WheelingWindow;
    // When the page itself holds the wheel the toolkit has already scrolled it, and a second step
    // here would double the movement.
    if (!over || over == page || !over->StateStorage.GetBool(wheel_through_key())) return;
    // A marked strip may also lie beside the page, so the pointer has to be inside the page's
    // rectangle too.
    if (io.KeyCtrl || !page->Rect().Contains(io.MousePos)) return;
    // Shift turns the vertical wheel sideways, except with the macOS behaviours, where the system
    // does the swap itself.
    const bool swap = io.KeyShift && !io.ConfigMacOSXBehaviors;
    const float wheel_y = swap ? 0.0f : io.MouseWheel;
    const float wheel_x = swap ? io.MouseWheel : io.MouseWheelH;
    if (wheel_y != 0.0f) {
        // Five lines a notch, but at most 67% of the visible height so that some context remains:
        // with a 14-point font 70, in a view 90 high 60. A positive wheel means up, hence the
        // subtraction.
        const float step = ImFloor(ImMin(5 * page->CalcFontSize(), page->InnerRect.GetHeight() * 0.67f));
        ImGui::SetScrollY(page, page->Scroll.y - wheel_y * step);
    }
    if (wheel_x != 0.0f) {
        const float step = ImFloor(ImMin(2 * page->CalcFontSize(), page->InnerRect.GetWidth() * 0.67f));
        ImGui::SetScrollX(page, page->Scroll.x - wheel_x * step);
    }
}

}  // namespace

// The mark stays in the current window's storage, so it still holds in later frames whichever
// window is drawn first.
void let_wheel_through() { ImGui::GetStateStorage()->SetBool(wheel_through_key(), true); }

float clamp_side_width(float width) { return std::clamp(width, SIDE_MIN_WIDTH, SIDE_MAX_WIDTH); }

float side_width(const char* id) {
    // Before the window exists, or before any drag has stored a width, this is the default.
    const ImGuiWindow* w = ImGui::FindWindowByName(id);
    return w ? clamp_side_width(w->StateStorage.GetFloat(width_key(), SIDE_DEFAULT_WIDTH)) : SIDE_DEFAULT_WIDTH;
}

// Shrinks `free` from above, so panels added later start below it. Content 26 high gives 26 + 2 *
// 2 = 30; with `free` from 0 to 700 the panel takes 0 to 30 and leaves 30 to 700. A change in
// content height shows one frame late.
Area top_panel(const char* id, Area& free, const std::function<void()>& body) {
    const float height = std::max(last_content_height(id), MIN_BAR_HEIGHT) + 2 * PANEL_MARGIN.y;
    const Area area{free.min, ImVec2(free.max.x, std::min(free.max.y, free.min.y + height))};
    panel(id, area, PANEL_MARGIN, BAR_FLAGS, [&] {
        body();
        const float y = std::floor(area.max.y) - 0.5f;
        // The window's own clip rectangle is inset at the sides and would cut the ends off the
        // separator.
        ImGui::GetWindowDrawList()->PushClipRectFullScreen();
        ImGui::GetWindowDrawList()->AddLine(ImVec2(area.min.x, y), ImVec2(area.max.x, y), separator_colour());
        ImGui::GetWindowDrawList()->PopClipRect();
    });
    free.min.y = area.max.y;
    return area;
}

// Mirrors `top_panel` from the lower edge: with `free` from 30 to 700 and a height of 24 it takes
// 676 to 700 and leaves 30 to 676.
Area bottom_panel(const char* id, Area& free, const std::function<void()>& body) {
    const float height = std::max(last_content_height(id), MIN_BAR_HEIGHT) + 2 * PANEL_MARGIN.y;
    const Area area{ImVec2(free.min.x, std::max(free.min.y, free.max.y - height)), free.max};
    panel(id, area, PANEL_MARGIN, BAR_FLAGS, [&] {
        body();
        const float y = std::floor(area.min.y) + 0.5f;
        ImGui::GetWindowDrawList()->PushClipRectFullScreen();
        ImGui::GetWindowDrawList()->AddLine(ImVec2(area.min.x, y), ImVec2(area.max.x, y), separator_colour());
        ImGui::GetWindowDrawList()->PopClipRect();
    });
    free.max.y = area.min.y;
    return area;
}

// The area is fixed from the stored width before the splitter is handled, so a drag moves the edge
// in the next frame.
Area side_panel(const char* id, Area& free, float bottom_gap, const std::function<void()>& body) {
    float width = side_width(id);
    const Area area{free.min, ImVec2(std::min(free.max.x, free.min.x + width), free.max.y)};
    panel(id, area, PANEL_MARGIN, SIDE_FLAGS, body);

    // ---- Splitter: a thin window of its own over the edge, so both panels' clipping leaves it whole.
    const std::string grip_id = std::string(id) + "/splitter";
    // Half the grip lies on each side of the edge: for an edge at 220 it covers 217 to 223.
    ImGui::SetNextWindowPos(ImVec2(area.max.x - SPLITTER_GRIP / 2, area.min.y));
    ImGui::SetNextWindowSize(ImVec2(SPLITTER_GRIP, std::max(1.0f, area.height() - bottom_gap)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
    ImGui::Begin(grip_id.c_str(), nullptr, BAR_FLAGS | ImGuiWindowFlags_NoBackground);
    ImGui::PopStyleVar(3);
    ImGuiWindow* grip_window = ImGui::GetCurrentWindow();
    ImGui::SetCursorScreenPos(grip_window->Pos);
    ImGui::InvisibleButton("##grip", grip_window->Size);
    const bool hovered = ImGui::IsItemHovered();
    const bool active = ImGui::IsItemActive();
    ImGuiWindow* side = ImGui::FindWindowByName(id);
    if (active && side) {
        // Measured from the press rather than added up frame by frame, so the edge stays in step
        // with the pointer after overshooting a limit. From 220, a pull of 140 gives 360, clamped
        // to 320; coming back to a pull of 80 gives 300.
        if (ImGui::IsItemActivated()) side->StateStorage.SetFloat(drag_start_key(), width);
        const float start = side->StateStorage.GetFloat(drag_start_key(), width);
        const float dx = ImGui::GetIO().MousePos.x - ImGui::GetIO().MouseClickedPos[0].x;
        width = clamp_side_width(start + dx);
        side->StateStorage.SetFloat(width_key(), width);
    }
    // An active drag counts without hovering, since the pointer leaves the grip once the width
    // reaches a limit.
    if (hovered || active) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    const float x = std::floor(area.max.x) - 0.5f;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(x, area.min.y), ImVec2(x, area.max.y),
                                        hovered || active ? ImGui::GetColorU32(ImGuiCol_SeparatorHovered)
                                                          : separator_colour(),
                                        hovered || active ? 2.0f : 1.0f);
    ImGui::End();
    // Above both panels (it was added before the central one), below the dialogs.
    ImGui::BringWindowToDisplayFront(grip_window);

    free.min.x = area.max.x;
    return area;
}

// Each axis is decided alone: an inner size of 700 × 600 gives (760, 0), and the 0 leaves that
// axis to the toolkit.
ImVec2 page_content_size(ImVec2 inner) {
    return ImVec2(inner.x < MIN_PAGE.x ? MIN_PAGE.x : 0.0f, inner.y < MIN_PAGE.y ? MIN_PAGE.y : 0.0f);
}

// Takes what the other panels left in `free`, so it has to come after them.
void central_panel(const char* id, const Area& free, const std::function<void()>& body) {
    const ImVec2 content =
        page_content_size(ImVec2(free.width() - 2 * CENTRAL_MARGIN.x, free.height() - 2 * CENTRAL_MARGIN.y));
    ImGuiWindowFlags flags = BAR_FLAGS;
    const bool scrolls = content.x > 0 || content.y > 0;
    if (scrolls) {
        // Scroll bars only where the page does not fit; at every larger size the page is the panel.
        flags &= ~(ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
        // The toolkit offers sideways scrolling only on request; the vertical bar needs no flag
        // beyond the removal above.
        if (content.x > 0) flags |= ImGuiWindowFlags_HorizontalScrollbar;
        // Applies to the next Begin, which is the one inside `panel`, so no other window may be
        // opened in between.
        ImGui::SetNextWindowContentSize(content);
    }
    panel(id, free, CENTRAL_MARGIN, flags, [&] {
        if (scrolls) take_wheel_through(ImGui::GetCurrentWindow());
        body();
    });
}

}  // namespace panels

}  // namespace velto

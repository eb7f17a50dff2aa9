/*
 * Draws small pieces onto the current ImGui window and reserves their room with layout items, so
 * the calls belong inside a frame with a window open. Rows, menu entries and combo boxes share one
 * path: the bytes are decoded if need be, the toolkit's widget is submitted without the user's
 * text, and that text is then painted over it, clipped to the box. The wrapped text helpers differ
 * only in the colour or style pushed around one call. The frame number of the last visible spinner
 * is the one piece of state shared between functions; click pairing lives in the caller's
 * RowClicks.
 */
#include "ui/widgets.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <imgui_internal.h>

#include "ui/fonts.h"
#include "util/unicode.h"

namespace velto::widgets {

namespace {
// Frame count at the last visible spinner; -1 matches no frame, since the toolkit counts up from
// 0.
int g_moving_frame = -1;
}  // namespace

// The context is tested first because reading the frame count needs one. The answer holds for the
// current frame only, and is false until a visible spinner has been drawn in it.
bool moving_drawn() { return ImGui::GetCurrentContext() && g_moving_frame == ImGui::GetFrameCount(); }

void spinner(float size) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    // A spinner scrolled out of view keeps its room but does not mark the frame, so it causes no
    // redraws.
    if (!ImGui::IsItemVisible()) return;
    g_moving_frame = ImGui::GetFrameCount();
    const float t = static_cast<float>(ImGui::GetTime());
    const float tau = 2.0f * std::numbers::pi_v<float>;
    const float start = t * tau;
    // The start makes one turn a second while the length swings between a quarter and three
    // quarters of a turn: at t = 0 the sine is 0, giving 0.25 + 0.5 * 0.5 = half a turn.
    const float sweep = (0.25f + 0.5f * (0.5f + 0.5f * std::sin(t))) * tau;
    const ImVec2 centre(pos.x + size / 2, pos.y + size / 2);
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    dl.PathArcTo(centre, size / 2 - 2.0f, start, start + sweep, 24);
    dl.PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
}

void separator(float spacing, float width) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // With the cursor at 10 and a spacing of 9 the line goes to 14.5; flooring first gives the
    // same fraction wherever the cursor stands.
    const float y = std::floor(pos.y + spacing / 2) + 0.5f;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(pos.x, y), ImVec2(pos.x + width, y), ImGui::GetColorU32(ImGuiCol_Separator));
    ImGui::Dummy(ImVec2(width, spacing));
}

void wrapped(std::string_view text, float width) {
    // The wrap position is in window coordinates, so it starts from the cursor's window position,
    // not its screen position.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    fonts::label(text);
    ImGui::PopTextWrapPos();
}

void coloured(std::string_view text, ImU32 colour, float width) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    wrapped(text, width);
    ImGui::PopStyleColor();
}

void weak(std::string_view text, float width) { coloured(text, ImGui::GetColorU32(ImGuiCol_TextDisabled), width); }

void strong(std::string_view text, float width) {
    fonts::TextScope scope(fonts::TextStyle::Heading);
    wrapped(text, width);
}

// In an 800 by 600 display, a 100 by 20 tooltip for a pointer at (750, 590) is held left at 696;
// below it would end at 632, past 596, so it goes above at 564.
ImVec2 tooltip_position(ImVec2 pointer, ImVec2 size, ImVec2 display) {
    // Clear of the pointer's arrow, which hangs some 20 points below its hot spot.
    constexpr float RIGHT = 12.0f, BELOW = 22.0f, ABOVE = 6.0f;
    const float m = TOOLTIP_MARGIN;
    float x = std::min(pointer.x + RIGHT, display.x - m - size.x);
    float y = pointer.y + BELOW;
    if (y + size.y > display.y - m) y = pointer.y - ABOVE - size.y;
    // The left and top limits come last, so a tooltip larger than the display keeps its beginning
    // in view and runs over at the right or bottom.
    x = std::max(x, m);
    y = std::max(y, m);
    return ImVec2(std::floor(x), std::floor(y));
}

void tooltip(std::string_view text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    const ImVec2 text_size = ImGui::CalcTextSize(begin, end);
    // Rounded up so that a fraction of a point never cuts the text.
    const ImVec2 size(std::ceil(text_size.x + 2 * TOOLTIP_PADDING.x), std::ceil(text_size.y + 2 * TOOLTIP_PADDING.y));
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(tooltip_position(io.MousePos, size, io.DisplaySize));
    // Sized here rather than fitted: the toolkit fits a window to the contents of its previous
    // frame, and the one tooltip window shows one text after another.
    ImGui::SetNextWindowSize(size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, TOOLTIP_PADDING);
    // A larger minimum from the style would stretch a short tooltip beyond the size its position
    // was worked out for.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
    ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1.0f);
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(begin, end);
    ImGui::EndTooltip();
    ImGui::PopStyleVar(3);
}

namespace {

// The text of the item just drawn, from `pos` (where the toolkit would have put its label) to
// the item's right edge, `height` high.
void item_text(std::string_view text, ImVec2 pos, float height, const ImVec2& text_size) {
    const ImVec2 max(ImGui::GetItemRectMax().x, pos.y + height);
    const ImVec2 align(ImGui::GetStyle().SelectableTextAlign.x, 0.5f);
    const ImRect clip(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    // The Ex form: the plain one would hide everything from a "##" on.
    ImGui::RenderTextClippedEx(ImGui::GetWindowDrawList(), pos, max, text.data(), text.data() + text.size(), &text_size,
                               align, &clip);
}

}  // namespace

// The result points into `bytes` or `store`, so both must outlive it; `store` is left alone when
// the bytes are valid.
std::string_view drawn(std::string_view bytes, std::string& store) {
    if (unicode::is_valid_utf8(bytes)) return bytes;
    store = unicode::from_utf8_lossy(bytes);
    return store;
}

void push_id(std::string_view identity) {
    // The integer form is hashed together with the ids already pushed, so one identity may appear
    // under different parents but not twice in the same scope.
    ImGui::PushID(static_cast<int>(ImHashData(identity.data(), identity.size())));
}

bool selectable_text(std::string_view id, std::string_view bytes, bool selected, ImGuiSelectableFlags flags,
                     ImVec2 size) {
    std::string decoded;
    const std::string_view text = drawn(bytes, decoded);
    const ImVec2 text_size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
    const ImVec2 item(size.x != 0.0f ? size.x : text_size.x, size.y != 0.0f ? size.y : text_size.y);
    // Spanning the available width as the toolkit's own unsized selectable does.
    if (size.x == 0.0f) flags |= ImGuiSelectableFlags_SpanAvailWidth;
    // Read before the selectable is submitted, which moves the cursor on. The visibility test and
    // item_text then refer to the last item, so no other item may come between.
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    push_id(id);
    const bool pressed = ImGui::Selectable("##row", selected, flags, item);
    ImGui::PopID();
    if (ImGui::IsItemVisible()) item_text(text, pos, item.y, text_size);
    return pressed;
}

bool menu_item_text(std::string_view id, std::string_view bytes, bool enabled) {
    std::string decoded;
    const std::string_view text = drawn(bytes, decoded);
    const ImVec2 text_size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // As the toolkit's menu entries: chosen on release, so a press on the menu's header can be
    // dragged onto an entry, and spanning the menu's width.
    ImGuiSelectableFlags flags = ImGuiSelectableFlags_SelectOnRelease | ImGuiSelectableFlags_SetNavIdOnHover |
                                 ImGuiSelectableFlags_SpanAvailWidth;
    if (!enabled) flags |= ImGuiSelectableFlags_Disabled;
    push_id(id);
    // The text's width is passed so that the menu can grow to fit an entry whose label is
    // invisible.
    const bool pressed = ImGui::Selectable("##menu-item", false, flags, ImVec2(text_size.x, 0.0f));
    ImGui::PopID();
    if (ImGui::IsItemVisible()) {
        // The disabled flag greys only what the toolkit draws itself, so the painted text needs
        // its own colour.
        if (!enabled) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetColorU32(ImGuiCol_TextDisabled));
        item_text(text, pos, text_size.y, text_size);
        if (!enabled) ImGui::PopStyleColor();
    }
    return pressed && enabled;
}

bool begin_combo_text(const char* id, std::string_view bytes) {
    std::string decoded;
    const std::string_view preview = drawn(bytes, decoded);
    // Draw list, cursor and width are taken before BeginCombo: once the box is open, the current
    // window is its popup.
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float width = ImGui::CalcItemWidth();
    const float height = ImGui::GetFrameHeight();
    const bool open = ImGui::BeginCombo(id, nullptr);
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    const ImVec2 min(pos.x + padding.x, pos.y + padding.y);
    // The arrow button takes a square at the right: a box 200 wide and 20 high leaves text up to
    // 180. The lower bound keeps a very narrow box from giving a right edge left of the text's
    // start.
    const ImVec2 max(pos.x + std::max(padding.x, width - height), pos.y + height - padding.y);
    const ImVec2 text_size = ImGui::CalcTextSize(preview.data(), preview.data() + preview.size());
    ImGui::RenderTextClippedEx(dl, min, max, preview.data(), preview.data() + preview.size(), &text_size);
    return open;
}

// A double click counts only if the previous click was on the same id: a click on "a" and a quick
// second one on "b" give Click twice. The toolkit reports the double click in the frame of the
// second press, so the row's selectable must answer on that press for Double to come out.
RowClicks::Kind RowClicks::take(std::string_view id, bool pressed) {
    if (!pressed) return Kind::None;
    if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) && last_ == id) {
        last_.clear();
        return Kind::Double;
    }
    last_.assign(id);
    return Kind::Click;
}

}  // namespace velto::widgets

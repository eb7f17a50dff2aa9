/*
 * Turns a unified diff text into display rows and paints those in view, with the roll-back
 * controls. Each frame, show_with_file_rollback draws the whole-file button, gets the parsed text
 * from document, sizes a scrolling child window from it and hands the visible range to render.
 * document runs build_document only when the panel's slot lacks the same text, so an unchanged
 * diff costs a comparison instead of a parse. The index on a hunk-header row selects that hunk's
 * entry in the caller's states and comes back as the click. The cache and build counter have no
 * lock, so calls must stay on one thread.
 */
#include "worktree/diff_view.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include "ui/fonts.h"
#include "ui/widgets.h"
#include "util/unicode.h"

namespace velto::native_diff_view {

using native_hunk_rollback::HunkState;

namespace {

// ---- Parsing -----------------------------------------------------------------------------

std::size_t digits(std::size_t n) {
    // Counting starts at 1, so 0 has one digit; 1234 is divided three times (123, 12, 1) and gives
    // 4.
    std::size_t d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

// Line numbers stop at the largest value instead of wrapping.
std::size_t next_number(std::size_t n) { return n == std::numeric_limits<std::size_t>::max() ? n : n + 1; }

// A cheap estimate instead of a font measurement: "é" counts 2 just as a Chinese character does.
// It sets tab stops and the width of the scrolled content, while visible_part measures real
// glyphs.
std::size_t column_width(char32_t cp) { return cp < 0x80 ? 1 : 2; }

// A row's text as drawn. The diff keeps git's bytes, since a hunk cut from it must apply to the
// file as it is; a line of Latin-1 or GBK text is decoded only here, each invalid sequence as one
// U+FFFD (the toolkit's own decoding would swallow the valid bytes after one).
std::string row_text(std::string_view body) {
    if (unicode::is_valid_utf8(body)) return expand_tabs(body);
    return expand_tabs(unicode::from_utf8_lossy(body));
}

// ---- The cache ---------------------------------------------------------------------------

// The toolkit's per-window storage holds plain numbers and pointers it never frees, so the
// documents live here, one slot per panel id. A slot unused for this many frames is dropped with
// its document: a panel that went away does not keep a large diff in memory.
constexpr int kIdleFrames = 600;

// `last_frame` is the frame of the latest request for this slot, whether it was a hit or a build;
// document measures idleness from it.
struct CacheSlot {
    ImGuiContext* context = nullptr;
    ImGuiID id = 0;
    int last_frame = 0;
    DocumentPtr doc;
};

// Built on the first call and kept until the process ends. Callers get a reference, so their
// insertions and removals act on the one shared list.
std::vector<CacheSlot>& cache() {
    static std::vector<CacheSlot> slots;
    return slots;
}

// Goes up on each cache miss in document, and is read through documents_built.
std::size_t g_builds = 0;

// ---- Painting ----------------------------------------------------------------------------

constexpr float BUTTON_ROW_HEIGHT = 22.0f;
// The slot starts 82 points from the visible right edge and is 78 wide, which leaves 4 points free
// beside it. Its 17 points of height, placed 1 below the row's top, leave 1 point above and below
// in a 19-point row.
constexpr float SLOT_WIDTH = 78.0f;
constexpr float SLOT_HEIGHT = 17.0f;
constexpr float SLOT_FROM_RIGHT = 82.0f;
constexpr const char* kMinusSign = "\xE2\x88\x92";  // U+2212

// A null `sign` leaves the sign column of the row empty.
struct KindColours {
    ImU32 text;
    ImU32 background;
    const char* sign;
};

// Context rows follow the toolkit's theme, while added, removed and header rows have fixed colours
// for dark and light. File headers and the no-newline marker leave the switch and take the muted
// gutter colours.
KindColours kind_colours(LineKind kind, const Palette& p) {
    const bool d = p.dark;
    switch (kind) {
        case LineKind::Added:
            return {d ? IM_COL32(151, 221, 164, 255) : IM_COL32(20, 104, 51, 255),
                    d ? IM_COL32(30, 65, 42, 255) : IM_COL32(222, 247, 225, 255), "+"};
        case LineKind::Removed:
            return {d ? IM_COL32(243, 163, 164, 255) : IM_COL32(159, 37, 47, 255),
                    d ? IM_COL32(75, 34, 39, 255) : IM_COL32(255, 230, 231, 255), kMinusSign};
        case LineKind::HunkHeader:
            return {d ? IM_COL32(150, 191, 242, 255) : IM_COL32(45, 95, 160, 255),
                    d ? IM_COL32(32, 48, 73, 255) : IM_COL32(226, 237, 252, 255), nullptr};
        case LineKind::Context: return {p.theme_text, p.text_field, nullptr};
        case LineKind::Other:
        case LineKind::NoNewline: break;
    }
    return {p.number, p.gutter, nullptr};
}

// The part of `text` that reaches past `right` when drawn from `x`: glyphs beyond the right edge
// are never handed to the toolkit, so a very long line costs only what is on screen.
std::string_view visible_part(ImFont* font, std::string_view text, float x, float right) {
    // Glyph advances are stored for the font's own size, so they are scaled to the size the rows
    // are drawn at.
    const float scale = FONT_SIZE / font->FontSize;
    std::size_t pos = 0;
    // The edge is tested before a glyph is added, so the one that crosses `right` is still
    // included and appears cut off by the clip rectangle instead of missing.
    while (pos < text.size() && x <= right) {
        char32_t cp = unicode::next_code_point(text, pos);
        // ImWchar may be only 16 bits wide, so a code point above U+FFFF is measured as the
        // replacement character; a plain cast could pick an unrelated glyph.
        x += font->GetCharAdvance(static_cast<ImWchar>(cp <= 0xFFFF ? cp : unicode::kReplacement)) * scale;
    }
    return text.substr(0, pos);
}

// `right` is the edge the last digit ends at, so numbers of different lengths line up by their
// units.
void number_right_aligned(ImDrawList& dl, ImFont* font, std::size_t n, float right, float y, ImU32 colour) {
    const std::string s = std::to_string(n);
    const float w = font->CalcTextSizeA(FONT_SIZE, FLT_MAX, 0, s.c_str()).x;
    dl.AddText(font, FONT_SIZE, ImVec2(right - w, y), colour, s.c_str());
}

// A label centred in the slot, with its hover text while the pointer rests on the slot.
void slot_label(const ImRect& slot, const char* label, ImU32 colour, const char* tooltip) {
    const ImVec2 size = ImGui::CalcTextSize(label);
    ImGui::GetWindowDrawList()->AddText(
        ImVec2(slot.Min.x + (slot.GetWidth() - size.x) / 2, slot.Min.y + (slot.GetHeight() - size.y) / 2), colour, label);
    if (ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(slot.Min, slot.Max)) widgets::tooltip(tooltip);
}

// The hunk's control at the right edge; true when its button was clicked.
bool hunk_control(std::size_t index, float row_top, const RowLayout& layout) {
    const ImRect slot(ImVec2(layout.visible_right - SLOT_FROM_RIGHT, row_top + 1),
                      ImVec2(layout.visible_right - SLOT_FROM_RIGHT + SLOT_WIDTH, row_top + 1 + SLOT_HEIGHT));
    const auto& states = *layout.states;
    // The caller may pass fewer states than there are hunks, even none. Each lookup therefore
    // checks the index first, and a hunk without a state gets the button.
    if (index < states.size() && states[index] == HunkState::Mismatch) {
        slot_label(slot, "不可回滚", ImGui::GetColorU32(ImGuiCol_Text), "当前工作区内容与此区块不匹配，请刷新并检查文件");
        return false;
    }
    if (index < states.size() && states[index] == HunkState::RolledBack) {
        slot_label(slot, "已回滚", IM_COL32(35, 122, 73, 255), "当前工作区已恢复到此区块变更之前的内容");
        return false;
    }
    // The buttons share one label, from which the toolkit derives their ids. Pushing the hunk
    // index keeps those ids apart, so a click reaches the right hunk.
    ImGui::PushID(static_cast<int>(index));
    ImGui::SetCursorScreenPos(slot.Min);
    ImGui::BeginDisabled(!layout.enabled);
    const bool clicked = ImGui::Button("回滚区块", slot.GetSize());
    if (layout.enabled && ImGui::IsItemHovered()) widgets::tooltip("仅反向应用此区块到工作区；执行前会再次核对差异");
    ImGui::EndDisabled();
    ImGui::PopID();
    return clicked;
}

}  // namespace

// ---- Parsing -------------------------------------------------------------------------------

std::size_t columns(std::string_view text) {
    // Text is walked by code point, so "a中" gives 1 + 2 = 3 columns although it holds four bytes.
    // Empty text gives 0.
    std::size_t n = 0;
    std::size_t pos = 0;
    while (pos < text.size()) n += column_width(unicode::next_code_point(text, pos));
    return n;
}

std::string expand_tabs(std::string_view text) {
    // Text without a tab is copied whole and needs no decoding.
    if (text.find('\t') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t col = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const char32_t cp = unicode::next_code_point(text, pos);
        if (cp == '\t') {
            // The next multiple of 4 strictly after `col`: in "ab\tc" the tab stands at column 2
            // and becomes 2 blanks, while a tab already at column 4 moves on to 8 with 4 blanks.
            const std::size_t to = (col / 4 + 1) * 4;
            out.append(to - col, ' ');
            col = to;
        } else {
            // The original bytes of the code point are copied, not encoded again, so this function
            // leaves everything but tabs as it was.
            out.append(text.substr(at, pos - at));
            col += column_width(cp);
        }
    }
    return out;
}

// Walks the text once, line by line. The header's counts, more than the first character alone,
// decide whether a line belongs to a hunk, and each line becomes exactly one row.
Document build_document(std::string_view text) {
    Document doc;
    // document compares this copy with the next text it is given, so it must hold the bytes as
    // they came, not the decoded rows.
    doc.source = std::string(text);
    std::size_t old_no = 0, new_no = 0, old_left = 0, new_left = 0, hunks = 0, widest = 0;
    bool in_hunk = false;

    // Every row goes through here, which keeps `max_columns` and `widest` in step with the rows.
    // Columns are counted on the decoded, tab-expanded text, as that is what gets drawn.
    auto add = [&](std::string_view body, LineKind kind, std::optional<std::size_t> old_line,
                   std::optional<std::size_t> new_line, std::optional<std::size_t> hunk) {
        Line line{old_line, new_line, hunk, row_text(body), kind};
        doc.max_columns = std::max(doc.max_columns, columns(line.text));
        if (old_line) widest = std::max(widest, *old_line);
        if (new_line) widest = std::max(widest, *new_line);
        doc.lines.push_back(std::move(line));
    };
    // Also closes the current hunk: later lines stay outside until the next header, even if they
    // start with a sign.
    auto other = [&](std::string_view line) {
        add(line, LineKind::Other, std::nullopt, std::nullopt, std::nullopt);
        in_hunk = false;
    };

    // Nothing but line breaks is no diff at all: the panel shows its hint instead of blank rows.
    std::size_t pos = text.find_first_not_of("\r\n") == std::string_view::npos ? text.size() : 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        // Only a CR that belongs to a CRLF break is dropped; one at the end of a last line without
        // LF stays in the row.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

        // Tested before the hunk state, so a new header starts a new hunk even if the previous one
        // has not used up its counts. Content lines begin with a sign or blank and cannot be
        // mistaken for one.
        if (auto header = hunk_header(line)) {
            add(line, LineKind::HunkHeader, std::nullopt, std::nullopt, hunks++);
            old_no = header->old_start;
            new_no = header->new_start;
            old_left = header->old_count;
            new_left = header->new_count;
            in_hunk = true;
            continue;
        }
        // Leaves the counts and `in_hunk` alone, because the marker may stand between the removed
        // and the added lines of one hunk.
        if (line.size() > 1 && line.starts_with("\\ ")) {
            add(line, LineKind::NoNewline, std::nullopt, std::nullopt, std::nullopt);
            continue;
        }
        if (!in_hunk || line.empty()) {
            other(line);
            continue;
        }
        const char sign = line.front();
        // With counts left, a removed line whose own text starts with "-- " is still a removal,
        // though it reads "--- " in the diff. Once they are used up, the same start is the next
        // file's header and becomes an Other row.
        if (sign == '-' && old_left > 0) {
            add(line.substr(1), LineKind::Removed, old_no, std::nullopt, std::nullopt);
            old_no = next_number(old_no);
            --old_left;
        } else if (sign == '+' && new_left > 0) {
            add(line.substr(1), LineKind::Added, std::nullopt, new_no, std::nullopt);
            new_no = next_number(new_no);
            --new_left;
        } else if (sign == ' ' && old_left > 0 && new_left > 0) {
            // A context line exists on both sides, so it uses one from each count and advances
            // both numbers. After "@@ -5,2 +8,3 @@" the first context row shows 5 and 8 and leaves
            // 1 and 2.
            add(line.substr(1), LineKind::Context, old_no, new_no, std::nullopt);
            old_no = next_number(old_no);
            new_no = next_number(new_no);
            --old_left;
            --new_left;
        } else {
            other(line);
            continue;
        }
        // A hunk ends when the counts of its header are used up.
        if (old_left == 0 && new_left == 0) in_hunk = false;
    }
    // At least 3 keeps the gutters of short files equally wide; a widest number of 1234 makes them
    // 4 digits.
    doc.number_width = std::max<std::size_t>(3, widest == 0 ? 1 : digits(widest));
    return doc;
}

DocumentPtr document(std::string_view text) {
    ImGuiContext* context = ImGui::GetCurrentContext();
    // The id is hashed with the current window's id stack, which gives each panel its own slot.
    // Calling this under another window or pushed id would select a different one.
    const ImGuiID id = ImGui::GetID("compact-diff-document");
    const int frame = ImGui::GetFrameCount();
    auto& slots = cache();
    // Slots of other contexts go at once, so the search below can compare ids alone. The requested
    // slot is spared however long it was idle, since its text may still match.
    std::erase_if(slots, [&](const CacheSlot& s) {
        return s.context != context || (s.id != id && frame - s.last_frame > kIdleFrames);
    });
    auto slot = std::find_if(slots.begin(), slots.end(), [&](const CacheSlot& s) { return s.id == id; });
    if (slot != slots.end() && slot->doc->source == text) {
        slot->last_frame = frame;
        return slot->doc;
    }
    // A new text replaces the slot's document.
    auto doc = std::make_shared<const Document>(build_document(text));
    ++g_builds;
    if (slot == slots.end()) {
        slots.push_back(CacheSlot{context, id, frame, doc});
    } else {
        // Anyone still holding the old pointer keeps that document alive; the slot merely lets go
        // of its share.
        slot->last_frame = frame;
        slot->doc = doc;
    }
    return doc;
}

// ---- Drawing -------------------------------------------------------------------------------

bool whole_file_enabled(bool enabled, const std::vector<HunkState>& states) {
    return enabled && std::all_of(states.begin(), states.end(), [](HunkState s) { return s == HunkState::Available; });
}

Palette palette() {
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec4 bg = style.Colors[ImGuiCol_WindowBg];
    // Weighted brightness of the background, with green counting most. The weights add up to 1, so
    // a grey of 0.2 gives 0.2 and is dark, while 0.9 is light.
    const bool dark = 0.2126f * bg.x + 0.7152f * bg.y + 0.0722f * bg.z < 0.5f;
    Palette p;
    p.dark = dark;
    p.separator = dark ? IM_COL32(83, 83, 83, 255) : IM_COL32(185, 185, 185, 255);
    p.gutter = dark ? IM_COL32(32, 32, 32, 255) : IM_COL32(242, 242, 242, 255);
    p.number = dark ? IM_COL32(155, 155, 155, 255) : IM_COL32(115, 115, 115, 255);
    p.theme_text = ImGui::GetColorU32(ImGuiCol_Text);
    p.text_field = ImGui::GetColorU32(ImGuiCol_FrameBg);
    return p;
}

// The end is rounded up and gets one spare row. From 38 to 100 with 50 rows, first is 38 / 19 = 2
// and end is 6 + 1 = 7, so rows 2 to 6 are painted.
std::pair<std::size_t, std::size_t> visible_rows(float top, float bottom, std::size_t rows) {
    const float first = std::max(0.0f, std::floor(top / ROW_HEIGHT));
    const float end = std::max(0.0f, std::ceil(bottom / ROW_HEIGHT) + 1);
    const auto to_index = [rows](float v) {
        // Compared as floats before the cast, because converting a float too large for the integer
        // type is undefined.
        return v >= static_cast<float>(rows) ? rows : static_cast<std::size_t>(v);
    };
    // Taking the smaller value keeps first from passing end when the view lies outside the rows.
    return {std::min(to_index(first), to_index(end)), to_index(end)};
}

// Paint order matters within a row: background, text, gutters over it, then numbers, sign,
// separators and the control on top.
std::optional<std::size_t> render(const Document& doc, const RowLayout& layout, std::size_t first, std::size_t end) {
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    ImFont* font = layout.font;
    const Palette& p = layout.colours;
    const float text_dy = (ROW_HEIGHT - FONT_SIZE) / 2;
    const float x0 = layout.x0;
    const float content_right = layout.content_min.x + layout.content_width;
    std::optional<std::size_t> clicked;

    if (doc.lines.empty()) {
        // The caller counts an empty document as one row, so the range is [0, 1) here when that
        // row is in view.
        if (first == 0 && end > 0) {
            dl.AddText(font, FONT_SIZE, ImVec2(x0 + 10, layout.content_min.y + text_dy), p.number,
                       "选择一个文件查看代码差异");
        }
        return clicked;
    }

    for (std::size_t row = first; row < end && row < doc.lines.size(); ++row) {
        const Line& line = doc.lines[row];
        const KindColours c = kind_colours(line.kind, p);
        const float y = layout.content_min.y + ROW_HEIGHT * static_cast<float>(row);
        const float y_end = y + ROW_HEIGHT;

        dl.AddRectFilled(ImVec2(layout.content_min.x, y), ImVec2(content_right, y_end), c.background);

        // The text scrolls sideways and never runs under the gutters.
        const float text_x = layout.content_min.x + layout.tx + 5;
        dl.PushClipRect(ImVec2(x0 + layout.tx, y), ImVec2(layout.visible_right, y_end), true);
        const std::string_view shown = visible_part(font, line.text, text_x, layout.visible_right);
        if (!shown.empty()) {
            // The end pointer is needed because `shown` may stop in the middle of the row's text,
            // where there is no terminating zero.
            dl.AddText(font, FONT_SIZE, ImVec2(text_x, y + text_dy), c.text, shown.data(), shown.data() + shown.size());
        }
        dl.PopClipRect();

        // Drawn from `x0`, which follows the visible edge, so the gutters stay put during sideways
        // scrolling. Context rows need the gutter colour named, as their own background is the
        // text field's.
        dl.AddRectFilled(ImVec2(x0, y), ImVec2(x0 + layout.tx, y_end),
                         line.kind == LineKind::Context ? p.gutter : c.background);
        if (line.old_line) number_right_aligned(dl, font, *line.old_line, x0 + layout.gw - 6, y + text_dy, p.number);
        if (line.new_line) number_right_aligned(dl, font, *line.new_line, x0 + 2 * layout.gw - 6, y + text_dy, p.number);
        // The sign column is the last 20 points before the text, so its centre lies 10 points left
        // of `tx`.
        if (c.sign) {
            const float w = font->CalcTextSizeA(FONT_SIZE, FLT_MAX, 0, c.sign).x;
            dl.AddText(font, FONT_SIZE, ImVec2(x0 + layout.tx - 10 - w / 2, y + text_dy), c.text, c.sign);
        }

        for (float x : {x0 + layout.gw, x0 + 2 * layout.gw, x0 + layout.tx}) {
            dl.AddRectFilled(ImVec2(x, y), ImVec2(x + 1, y_end), p.separator);
        }
        if (line.kind == LineKind::HunkHeader) {
            dl.AddRectFilled(ImVec2(x0, y), ImVec2(content_right, y + 1), p.separator);
        }

        // `available` is tested first, so the states are read only when controls are shown.
        if (layout.available && line.hunk && hunk_control(*line.hunk, y, layout)) clicked = line.hunk;
    }
    return clicked;
}

RollbackClicks show_with_file_rollback(std::string_view text, bool available, bool enabled,
                                       const std::vector<HunkState>& states) {
    RollbackClicks clicks;
    if (available) {
        // The cursor is moved to place the button, then set back here so that the Dummy below
        // reserves the full row and the rows start under it.
        const ImVec2 start = ImGui::GetCursorScreenPos();
        const float width = ImGui::GetContentRegionAvail().x;
        const char* label = "回滚此文件所有区块";
        const ImVec2 padding = ImGui::GetStyle().FramePadding;
        const ImVec2 size = ImGui::CalcTextSize(label);
        const ImVec2 button(size.x + 2 * padding.x, size.y + 2 * padding.y);
        const bool can_press = whole_file_enabled(enabled, states);
        // Laid out from the right, centred in the row.
        ImGui::SetCursorScreenPos(ImVec2(start.x + std::max(0.0f, width - button.x),
                                         start.y + std::max(0.0f, (BUTTON_ROW_HEIGHT - button.y) / 2)));
        ImGui::BeginDisabled(!can_press);
        clicks.whole_file = ImGui::Button(label, button);
        if (can_press && ImGui::IsItemHovered()) widgets::tooltip("仅当所有区块都可以安全回滚时可用");
        ImGui::EndDisabled();
        ImGui::SetCursorScreenPos(start);
        ImGui::Dummy(ImVec2(std::max(1.0f, width), BUTTON_ROW_HEIGHT));
    }

    DocumentPtr doc = document(text);
    ImFont* font = fonts::font(fonts::TextStyle::Monospace);
    const float cw = font->CalcTextSizeA(FONT_SIZE, FLT_MAX, 0, "M").x;
    // Each gutter holds the digits plus 12 points of margin. With 3 digits and a 7-point "M", gw
    // is 33 and tx is 2 * 33 + 20 = 86.
    const float gw = static_cast<float>(doc->number_width) * cw + 12;
    const float tx = 2 * gw + 20;
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const std::size_t rows = std::max<std::size_t>(doc->lines.size(), 1);
    // Never narrower than the window, so row backgrounds reach its right edge. With tx 86 and a
    // 7-point "M", 100 columns need 86 + 700 + 24 = 810 points.
    const ImVec2 content(std::max(tx + std::max(cw, 6.0f) * static_cast<float>(doc->max_columns) + 24, avail.x),
                         ROW_HEIGHT * static_cast<float>(rows));

    // Must precede BeginChild, as it applies to the next window begun. The rows are painted
    // straight into the draw list, so this size is what gives the child its scroll range.
    ImGui::SetNextWindowContentSize(content);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    // BeginChild reads a size of 0 as "all the space left" and a negative one as a margin, hence
    // the minimum of 1.
    const bool open = ImGui::BeginChild("##compact-diff-rows", ImVec2(std::max(1.0f, avail.x), std::max(1.0f, avail.y)),
                                        false, ImGuiWindowFlags_HorizontalScrollbar);
    ImGui::PopStyleVar();
    if (open) {
        ImGuiWindow* window = ImGui::GetCurrentWindow();
        RowLayout layout;
        layout.content_min = ImGui::GetCursorScreenPos();
        layout.content_width = content.x;
        // Scrolling moves the content's corner left by Scroll.x; adding it back gives the fixed
        // visible edge.
        layout.x0 = layout.content_min.x + window->Scroll.x;
        layout.visible_right = window->InnerRect.Max.x;
        layout.cw = cw;
        layout.gw = gw;
        layout.tx = tx;
        layout.available = available;
        layout.enabled = enabled;
        layout.states = &states;
        layout.colours = palette();
        layout.font = font;
        // The distance from the content's top to the visible top, in the coordinates visible_rows
        // expects.
        const float top = window->InnerRect.Min.y - layout.content_min.y;
        const auto [first, end] = visible_rows(top, top + window->InnerRect.GetHeight(), rows);
        clicks.hunk = render(*doc, layout, first, end);
    }
    // The toolkit requires EndChild after every BeginChild, even one that returned false.
    ImGui::EndChild();
    return clicks;
}

}  // namespace velto::native_diff_view

namespace velto::native_diff_view_testing {
std::size_t documents_built() { return native_diff_view::g_builds; }
}  // namespace velto::native_diff_view_testing

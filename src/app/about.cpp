/*
 * Draws one centred page in a single pass through ImGui's draw list: texts are measured, placed
 * and painted by hand while a running `y` gathers the height. The styles picked at the top of
 * `show` feed `measure` and `draw_text`, whose returned sizes drive both the centring and the
 * position of the next row. The link is painted like the other texts and made clickable by an
 * invisible button laid over it. A closing dummy tells the child window how much room the painting
 * took.
 */
#include "app/about.h"

#include <algorithm>
#include <string>
#include <tuple>

#include "ui/widgets.h"

namespace velto::native_about {

namespace {

constexpr float CARD_MARGIN = 24.0f;
constexpr ImU32 NAME_COLOUR = IM_COL32(38, 111, 202, 255);

struct Style {
    ImFont* font;
    float size;
    // Set only where no bold face was handed in; it asks `draw_text` for the second, offset pass.
    bool strong;
    ImU32 colour;
};

// No wrap width is given, so a text stays on one line. The 0.6 shift of a strong text is not
// counted in the width.
ImVec2 measure(const Style& s, std::string_view text) {
    return s.font->CalcTextSizeA(s.size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

// Draws the text with its top-left at `pos` and returns its size.
ImVec2 draw_text(ImDrawList& dl, const Style& s, ImVec2 pos, std::string_view text) {
    const char* b = text.data();
    const char* e = b + text.size();
    dl.AddText(s.font, s.size, pos, s.colour, b, e);
    // Without a bold face a strong text is drawn a second time just beside itself.
    if (s.strong) dl.AddText(s.font, s.size, ImVec2(pos.x + 0.6f, pos.y), s.colour, b, e);
    return measure(s, text);
}

}  // namespace

// 1000 available gives 620, 400 stays 400, and a negative width becomes 0.
float column_width(float available) { return std::clamp(available, 0.0f, MAX_WIDTH); }

void show(const AboutPage& page) {
    ImFont* font = ImGui::GetFont();
    const float body = ImGui::GetFontSize();
    const ImU32 text_colour = ImGui::GetColorU32(ImGuiCol_Text);
    // Each text in a font baked at its own size: a font drawn larger than it was baked is blurred.
    const Style heading{page.heading_font ? page.heading_font : font, page.heading_size, false, text_colour};
    const Style normal{font, body, false, text_colour};
    const Style strong = page.strong_font ? Style{page.strong_font, body, false, text_colour}
                                          : Style{font, body, true, text_colour};
    // The name falls back from the title face to the bold face at 30, and last to the current font
    // at 30 drawn twice.
    const Style name = page.title_font ? Style{page.title_font, 30.0f, false, NAME_COLOUR}
                       : page.strong_font ? Style{page.strong_font, 30.0f, false, NAME_COLOUR}
                                          : Style{font, 30.0f, true, NAME_COLOUR};
    const Style link{font, body, false, NAME_COLOUR};

    ImGui::Dummy(ImVec2(0, 16));
    const float available = ImGui::GetContentRegionAvail().x;
    const float width = column_width(available);
    ImGui::Dummy(ImVec2(0, 18));
    // Half of the unused width goes to the left: with 1000 available and a column of 620, the
    // child starts 190 further right.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (available - width) / 2);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    // The result is not needed: ImGui wants `EndChild` whether or not the child is visible.
    ImGui::BeginChild("velto-about", ImVec2(width, 0), false, ImGuiWindowFlags_NoBackground);
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    // The draw list takes screen coordinates, so everything below is placed from this point and
    // not from window-local positions.
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float cw = ImGui::GetContentRegionAvail().x;
    auto centred = [&](float w) { return origin.x + (cw - w) / 2; };

    float y = origin.y;
    const char* title = "关于 velto";
    y += draw_text(dl, heading, ImVec2(centred(measure(heading, title).x), y), title).y;
    y += 18;

    // ---- Card: contents on the upper channel, the card drawn beneath once its height is known.
    const ImVec2 card_min(origin.x, y);
    const float inner_left = origin.x + CARD_MARGIN;
    const float inner_width = cw - 2 * CARD_MARGIN;
    auto inner_centred = [&](float w) { return inner_left + (inner_width - w) / 2; };
    dl.ChannelsSplit(2);
    dl.ChannelsSetCurrent(1);
    y += CARD_MARGIN;
    if (page.logo) {
        const ImVec2 at(inner_centred(56), y);
        dl.AddImage(*page.logo, at, ImVec2(at.x + 56, at.y + 56));
        y += 56 + 8;
    }
    // `gap` is the space below a line, so the version is followed by 8 more before the
    // description.
    for (auto [style, text, gap] : {std::tuple{&name, "velto", 0.0f}, {&normal, "版本 0.1.69", 8.0f},
                                    {&normal, "原生图形化 Git 工作台", 0.0f}}) {
        y += draw_text(dl, *style, ImVec2(inner_centred(measure(*style, text).x), y), text).y + gap;
    }
    y += 18 + 3;
    dl.AddLine(ImVec2(inner_left, y), ImVec2(inner_left + inner_width, y), ImGui::GetColorU32(ImGuiCol_Separator));
    y += 3 + 12;

    // ---- Two-column grid, centred as a block
    const std::string url(page.site_url);
    const char* labels[] = {"开发者：", "官方网站："};
    const float label_w = std::max(measure(normal, labels[0]).x, measure(normal, labels[1]).x);
    const float value_w = std::max(measure(strong, "korvex").x, measure(link, url).x);
    // Labels, an 18 gap and values are centred as one block: label width 60 and value width 200
    // make 278, which in an inner width of 572 starts 147 from its left edge.
    const float grid_left = inner_centred(label_w + 18 + value_w);
    const float row_h = std::max(measure(normal, labels[0]).y, body);
    draw_text(dl, normal, ImVec2(grid_left, y), labels[0]);
    draw_text(dl, strong, ImVec2(grid_left + label_w + 18, y), "korvex");
    y += row_h + 12;
    draw_text(dl, normal, ImVec2(grid_left, y), labels[1]);
    const ImVec2 link_pos(grid_left + label_w + 18, y);
    const ImVec2 link_size = draw_text(dl, link, link_pos, url);
    // Draw-list text does not move the layout cursor, so the button has to be put over the link by
    // hand.
    ImGui::SetCursorScreenPos(link_pos);
    // ImGui asserts on a button of zero width, which an empty address would give; hence at least
    // 1. Without an opener a click does nothing.
    if (ImGui::InvisibleButton("velto-about-site", ImVec2(std::max(1.0f, link_size.x), link_size.y)) &&
        page.open_link) {
        page.open_link(page.site_url);
    }
    // Refers to the last submitted item, so no other item may come between the button and this
    // test.
    if (ImGui::IsItemHovered()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        dl.AddLine(ImVec2(link_pos.x, link_pos.y + link_size.y), ImVec2(link_pos.x + link_size.x, link_pos.y + link_size.y),
                   NAME_COLOUR);
        widgets::tooltip(url);
    }
    y += row_h + CARD_MARGIN;

    dl.ChannelsSetCurrent(0);
    const ImVec2 card_max(origin.x + cw, y);
    dl.AddRectFilled(card_min, card_max, IM_COL32_WHITE, 8.0f);
    dl.AddRect(card_min, card_max, IM_COL32(210, 218, 229, 255), 8.0f, 0, 1.0f);
    dl.ChannelsMerge();

    // Painting alone does not count as content. Going back to the origin and claiming the full
    // area gives the child its content height, and so its scrolling range.
    ImGui::SetCursorScreenPos(origin);
    ImGui::Dummy(ImVec2(cw, y - origin.y));
    ImGui::EndChild();
    ImGui::PopStyleVar();
}

}  // namespace velto::native_about

/*
 * Draws the about page in a headless ImGui context and judges it by what ImGui holds after the
 * frame: the child window's width and content height, the logo's draw commands and the mouse
 * cursor. Each draw_page call is one whole frame, so tests that depend on hover or a click pass
 * the same context through several calls in order.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/headless_imgui.h"
#include "app/about.h"

namespace velto::native_about {
namespace {

// No texture lies behind this id. It is only compared with the draw commands, so it must differ
// from the id of any other texture drawn.
const ImTextureID LOGO = reinterpret_cast<ImTextureID>(static_cast<intptr_t>(77));

struct Drawn {
    int logo_commands = 0;
    float column_width = 0;
    float content_height = 0;
};

// Draws the page in a full-window panel and reads back its child column.
Drawn draw_page(test::HeadlessImGui& gui, const AboutPage& page, ImVec2 mouse = {0, 0}, bool down = false) {
    Drawn d;
    gui.frame(mouse, down, [&] {
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
        show(page);
        ImGui::End();
    });
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        // The list holds the panel itself as well, and only the child column inside it is
        // measured.
        if (!(w->Flags & ImGuiWindowFlags_ChildWindow)) continue;
        d.column_width = w->Size.x;
        d.content_height = w->DC.CursorMaxPos.y - w->DC.CursorStartPos.y;
        for (const ImDrawCmd& c : w->DrawList->CmdBuffer) {
            if (c.TextureId == LOGO && c.ElemCount > 0) ++d.logo_commands;
        }
    }
    return d;
}

TEST(AboutPage, ColumnNeverGrowsBeyond620Points) {
    struct Case {
        const char* name;
        float available, expected;
    };
    // Negative space gives 0, not a negative width.
    const Case cases[] = {{"narrow", 400, 400}, {"exact", 620, 620}, {"wide", 2400, 620}, {"none", -5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(column_width(c.available), c.expected);
    }
    test::HeadlessImGui gui({2400, 900});
    EXPECT_EQ(draw_page(gui, {}).column_width, 620);
}

TEST(AboutPage, WithoutLogoTheCardStartsWithTheProductName) {
    test::HeadlessImGui gui;
    AboutPage with;
    with.logo = LOGO;
    const Drawn a = draw_page(gui, with);
    const Drawn b = draw_page(gui, AboutPage{});
    EXPECT_EQ(a.logo_commands, 1);
    EXPECT_EQ(b.logo_commands, 0);
    // The image and the gap beneath it, and nothing in their place.
    EXPECT_FLOAT_EQ(a.content_height - b.content_height, 56 + 8);
}

TEST(AboutPage, SiteLinkOpensThroughTheLinkOpener) {
    test::HeadlessImGui gui;
    std::string opened;
    AboutPage page;
    page.open_link = [&](std::string_view url) { opened = url; };
    draw_page(gui, page);
    // Find the link by the hand cursor it sets while hovered.
    std::optional<ImVec2> link;
    for (float y = 300; y > 16 && !link; y -= 3) {
        for (float x = 410; x < 1030 && !link; x += 6) {
            // Drawn twice because ImGui picks the hovered window from the layout of the frame
            // before.
            draw_page(gui, page, {x, y});
            draw_page(gui, page, {x, y});
            if (ImGui::GetMouseCursor() == ImGuiMouseCursor_Hand) link = ImVec2(x, y);
        }
    }
    ASSERT_TRUE(link.has_value());
    EXPECT_TRUE(opened.empty());
    // A click takes two frames at one point: button down, then up.
    draw_page(gui, page, *link, true);
    draw_page(gui, page, *link, false);
    EXPECT_EQ(opened, SITE_URL);
}

}  // namespace
}  // namespace velto::native_about

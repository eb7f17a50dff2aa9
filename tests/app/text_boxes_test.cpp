// The ink of every one-line text lies inside the box drawn for it, and every tooltip lies inside the
// window: buttons, selectables, input fields and tooltips in each text style, and every tooltip the
// window shows, with the program's fonts in a headless context.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/fonts.h"
#include "app/headless_imgui.h"
#include "app/about.h"
#include "app/chrome.h"
#include "app/shell_fixture.h"
#include "ui/widgets.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using native_chrome::Rect;

// Tests of this fixture are skipped on machines without this font file.
const fs::path NOTO = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
const ImVec2 DISPLAY(1440, 900);

// A text as the frame drew it, with the font and size current at the time.
struct DrawnText {
    std::string text;
    ImVec2 pos;
    // Font and size are recorded with each text because a TextScope changes them during the frame.
    // Measured later with the current font, the ink would come out wrong.
    const ImFont* font;
    float size;
};

std::string describe(const ImRect& r) {
    return "(" + std::to_string(r.Min.x) + ", " + std::to_string(r.Min.y) + ")-(" + std::to_string(r.Max.x) + ", " +
           std::to_string(r.Max.y) + ")";
}

class TextBoxes : public ::testing::Test {
protected:
    TextBoxes() : gui(DISPLAY) {
        fonts::apply_style(ImGui::GetStyle());
        font_set = fonts::FontSet::install(std::vector<fs::path>{NOTO});
        upload();
        // The observer receives a view, so the text is copied to outlast the frame. Font and size
        // are read from the context inside the call, while they still apply to this text.
        fonts::set_text_observer([this](std::string_view t, ImVec2 p) {
            const ImGuiContext& g = *ImGui::GetCurrentContext();
            drawn.push_back({std::string(t), p, g.Font, g.FontSize});
        });
    }
    // The observer holds a pointer to this fixture. Left in place, the next text drawn by another
    // test would be written into a destroyed vector.
    ~TextBoxes() override { fonts::set_text_observer(nullptr); }

    // The constructor has already run by now, so FontSet::install is called even when the font
    // file is missing.
    void SetUp() override {
        if (!fs::exists(NOTO)) GTEST_SKIP() << "no Noto CJK";
    }

    // Nothing goes to a GPU. Asking for the pixels makes Dear ImGui build the atlas if needed, and
    // the texture id is merely set to a fixed non-zero value.
    void upload() {
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
    }

    // Frames as the window runs them: drawn again while the atlas gains the characters drawn.
    void frame(ImVec2 pointer, const std::function<void()>& draw) {
        // A character not yet in the atlas is drawn with the fallback glyph, so the frame is
        // repeated after a rebuild. The list is cleared each time, which leaves only the last pass
        // in it, and the limit of four keeps the loop from running on.
        for (int i = 0; i < 4; ++i) {
            drawn.clear();
            gui.frame(pointer, false, draw);
            if (!font_set->rebuild()) break;
            upload();
        }
    }

    // The bounds of the glyph bitmaps of a drawn text, placed as the toolkit places them.
    static ImRect ink(const DrawnText& d) {
        // Glyph metrics are stored for the font's own size and scaled to the drawn one. With a
        // font size of 20 and a drawn size of 30 the scale is 1.5, so an advance of 10 moves x by
        // 15.
        const float scale = d.size / d.font->FontSize;
        float x = std::floor(d.pos.x);
        const float y = std::floor(d.pos.y);
        // The rectangle starts inverted, so that the first visible glyph sets all four sides. A
        // text without visible glyphs leaves it inverted, and ImRect::Contains then counts it as
        // inside.
        ImRect r(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
        const char* s = d.text.data();
        const char* end = s + d.text.size();
        while (s < end) {
            unsigned int c = 0;
            s += ImTextCharFromUtf8(&c, s, end);
            const ImFontGlyph* g = d.font->FindGlyph(static_cast<ImWchar>(c));
            if (!g) continue;
            // Blank glyphs such as spaces add no ink but still move x on to the next character.
            if (g->Visible) r.Add(ImRect(x + g->X0 * scale, y + g->Y0 * scale, x + g->X1 * scale, y + g->Y1 * scale));
            x += g->AdvanceX * scale;
        }
        return r;
    }

    // Fails unless `text` was drawn and its ink lies inside `box`.
    void expect_ink_inside(const std::string& text, const ImRect& box) const {
        const DrawnText* found = nullptr;
        for (const DrawnText& d : drawn) {
            // The last match counts. One text can be drawn twice in a frame, as on the about page,
            // where the address is both the link and its tooltip.
            if (d.text == text) found = &d;
        }
        // This ends the helper before the null pointer is used, but the calling test goes on.
        ASSERT_TRUE(found) << "not drawn: " << text;
        // Every character is in the atlas: the ink measured is the character's own.
        for (const char* s = text.data(); s < text.data() + text.size();) {
            unsigned int c = 0;
            s += ImTextCharFromUtf8(&c, s, text.data() + text.size());
            EXPECT_TRUE(found->font->FindGlyphNoFallback(static_cast<ImWchar>(c))) << "U+" << std::hex << c;
        }
        const ImRect r = ink(*found);
        EXPECT_TRUE(box.Contains(r)) << text << ": ink " << describe(r) << " outside box " << describe(box);
    }

    // The tooltip window shown this frame; fails when there is none.
    static ImRect shown_tooltip() {
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
            // Dear ImGui keeps windows of earlier frames in its list, and a tooltip that has just
            // appeared is hidden while its size is worked out. Active and not hidden together pick
            // the one really on screen.
            if ((w->Flags & ImGuiWindowFlags_Tooltip) && w->Active && !w->Hidden) return w->Rect();
        }
        ADD_FAILURE() << "no tooltip shown";
        return ImRect();
    }

    void expect_tooltip_inside_window(const std::string& text) const {
        const ImRect tip = shown_tooltip();
        EXPECT_TRUE(ImRect(ImVec2(0, 0), DISPLAY).Contains(tip)) << text << ": tooltip " << describe(tip);
        expect_ink_inside(text, tip);
    }

    // The order matters: gui owns the ImGui context, so it is built before the font set that uses
    // it and destroyed after it.
    HeadlessImGui gui;
    std::unique_ptr<fonts::FontSet> font_set;
    std::vector<DrawnText> drawn;
};

TEST_F(TextBoxes, OneLineWidgetsHoldTheirTextInEveryStyle) {
    enum class Kind { Button, Selectable, Input, Tooltip };
    struct Case {
        const char* name;
        Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {"button, Chinese", Kind::Button, "文件状态"},
        {"button, Latin with descenders", Kind::Button, "Pull (origin/main) gjpqy"},
        {"button, mixed", Kind::Button, "关闭 velto（草稿）Ég"},
        {"selectable, Chinese", Kind::Selectable, "提交图谱"},
        {"selectable, mixed", Kind::Selectable, "示例仓库 feature/登录-fix_[2]"},
        {"input, Chinese", Kind::Input, "修复：提交图谱中文显示"},
        {"input, Latin", Kind::Input, "https://git.example.com/team/a.git"},
        {"tooltip, Chinese", Kind::Tooltip, "最小化"},
        {"tooltip, Latin", Kind::Tooltip, "https://korvex.example/velto"},
        {"tooltip, mixed", Kind::Tooltip, "关闭 velto"},
    };
    const fonts::TextStyle styles[] = {fonts::TextStyle::Body, fonts::TextStyle::Small, fonts::TextStyle::Heading};
    for (const Case& c : cases) {
        for (fonts::TextStyle style : styles) {
            SCOPED_TRACE(std::string(c.name) + ", style " + std::to_string(static_cast<int>(style)));
            ImRect item;
            // The input field edits its text, so it works on a fresh copy for each case and style.
            std::string buffer = c.text;
            // The pointer lies inside the window placed below, which spans x 600 to 1100 and y 260
            // to 460.
            const ImVec2 pointer(700, 300);
            frame(pointer, [&] {
                ImGui::SetNextWindowPos(ImVec2(600, 260));
                ImGui::SetNextWindowSize(ImVec2(500, 200));
                ImGui::Begin("boxes", nullptr, ImGuiWindowFlags_NoDecoration);
                {
                    fonts::TextScope scope(style);
                    switch (c.kind) {
                        case Kind::Button: ImGui::Button(c.text); break;
                        case Kind::Selectable: ImGui::Selectable(c.text, true); break;
                        case Kind::Input: ImGui::InputText("##field", &buffer); break;
                        case Kind::Tooltip: widgets::tooltip(c.text); break;
                    }
                    // The rectangle belongs to the most recent item, so it is read before anything
                    // else is submitted.
                    item = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
                }
                ImGui::End();
            });
            if (c.kind == Kind::Tooltip) {
                expect_tooltip_inside_window(c.text);
            } else {
                expect_ink_inside(c.text, item);
            }
        }
    }
}

TEST_F(TextBoxes, EveryTooltipLiesInsideTheWindowWhereverThePointerIs) {
    // The configuration page's tooltips, wherever the pointer rests, the window's corners included.
    const char* texts[] = {
        "选择此条认证进行编辑",
        "从此身份移除这一条；保存身份后清理对应令牌",
        "删除本地身份与令牌，并解除其仓库绑定；不改动仓库文件或已有提交",
        "如尚无匹配认证，会新增一条，不会覆盖其他仓库认证",
        "先清空尚未保存的新令牌，再删除当前已保存令牌",
        "保存并启用此身份，然后用令牌检测当前仓库远程并关联",
    };
    // The display is 1440 by 900, so at (1438, 898) only two units remain to the right and below,
    // and the tooltip has to open to the left and upwards to fit.
    const ImVec2 pointers[] = {{5, 5}, {720, 450}, {1438, 20}, {1438, 898}, {3, 898}};
    for (const char* text : texts) {
        for (ImVec2 p : pointers) {
            SCOPED_TRACE(std::string(text) + " at " + std::to_string(p.x) + ", " + std::to_string(p.y));
            frame(p, [&] { widgets::tooltip(text); });
            frame(p, [&] { widgets::tooltip(text); });  // a tooltip that just appeared is shown from its second frame
            expect_tooltip_inside_window(text);
        }
    }
}

TEST_F(TextBoxes, CaptionButtonTooltipsStayInsideTheWindowAndClearOfTheButtons) {
    QuietHost host;
    const char* normal[] = {"最小化", "最大化", "关闭 velto"};
    const char* maximized[] = {"最小化", "还原窗口", "关闭 velto"};
    for (bool max : {false, true}) {
        host.maximized = max;
        // The pointer is aimed at the centre of the button rectangles for this window state.
        // Maximizing also changes the middle button's label, hence the two label lists.
        const native_chrome::TitleBarLayout layout =
            native_chrome::title_bar_layout({{0, 0}, {DISPLAY.x, native_chrome::TITLE_BAR_HEIGHT}}, max);
        const Rect buttons[] = {layout.buttons.minimize, layout.buttons.maximize, layout.buttons.close};
        for (int i = 0; i < 3; ++i) {
            const std::string label = (max ? maximized : normal)[i];
            SCOPED_TRACE(label);
            const ImVec2 p((buttons[i].min.x + buttons[i].max.x) / 2, (buttons[i].min.y + buttons[i].max.y) / 2);
            frame(p, [&] { native_chrome::show("示例仓库", host); });
            // The second frame is needed because a tooltip stays hidden in the frame where it
            // first appears.
            frame(p, [&] { native_chrome::show("示例仓库", host); });
            expect_tooltip_inside_window(label);
            // Below the title bar: the box covers none of the caption buttons.
            EXPECT_GE(shown_tooltip().Min.y, native_chrome::TITLE_BAR_HEIGHT);
        }
    }
}

TEST_F(TextBoxes, AboutPageLinkTooltipHoldsTheWholeAddress) {
    native_about::AboutPage page;
    page.site_url = "https://korvex.example/velto-gjpqy";
    auto draw = [&] {
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize(DISPLAY);
        ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
        native_about::show(page);
        ImGui::End();
    };
    // The first frame runs with the pointer outside the window, only to learn where the link is
    // drawn. The pointer then moves 5 units into that text, and two more frames bring up the
    // tooltip.
    frame(ImVec2(-1, -1), draw);
    ImVec2 link(-1, -1);
    for (const DrawnText& d : drawn) {
        if (d.text == page.site_url) link = ImVec2(d.pos.x + 5, d.pos.y + 5);
    }
    // The position starts at -1, so a negative x means that the address was never drawn.
    ASSERT_GE(link.x, 0);
    frame(link, draw);
    frame(link, draw);
    expect_tooltip_inside_window(std::string(page.site_url));
}

}  // namespace
}  // namespace velto::test

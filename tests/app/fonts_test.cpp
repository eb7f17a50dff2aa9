// The text styles, the choice of the Chinese font file and face, and the atlas growing by the
// characters drawn.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ui/fonts.h"
#include "app/headless_imgui.h"
#include "support/sandbox.h"

namespace velto::fonts {
namespace {

namespace fs = std::filesystem;
const fs::path NOTO = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

TEST(TextStyles, SizesAndSpacing) {
    EXPECT_FLOAT_EQ(text_size(TextStyle::Heading), 16);
    EXPECT_FLOAT_EQ(text_size(TextStyle::Body), 12);
    EXPECT_FLOAT_EQ(text_size(TextStyle::Button), 12);
    EXPECT_FLOAT_EQ(text_size(TextStyle::Small), 10.5f);
    EXPECT_FLOAT_EQ(text_size(TextStyle::Monospace), 12);
    ImGuiStyle style;
    apply_style(style);
    EXPECT_FLOAT_EQ(style.ItemSpacing.x, 5);
    EXPECT_FLOAT_EQ(style.ItemSpacing.y, 3);
    EXPECT_FLOAT_EQ(style.FramePadding.x, 5);
    // A one-line widget of body text is exactly the minimum interactive height.
    EXPECT_FLOAT_EQ(text_size(TextStyle::Body) + 2 * style.FramePadding.y, MIN_INTERACT_HEIGHT);
}

TEST(FontCandidates, WindowsFolderFirstOnlyWhenSetThenTheFixedPaths) {
    const auto without = font_candidates(nullptr);
    ASSERT_GE(without.size(), 5u);
    EXPECT_EQ(without[0], NOTO);
    EXPECT_EQ(without[1], "/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc");
    EXPECT_EQ(without[4], "/System/Library/Fonts/Supplemental/Arial Unicode.ttf");
    const auto with = font_candidates("C:\\Windows");
    ASSERT_EQ(with.size(), without.size() + 3);
    EXPECT_EQ(with[0], fs::path("C:\\Windows") / "Fonts" / "simhei.ttf");
    EXPECT_EQ(with[2], fs::path("C:\\Windows") / "Fonts" / "NotoSansSC-VF.ttf");
    EXPECT_EQ(with[3], NOTO);
}

class FontFiles : public test::SandboxTest {};

TEST_F(FontFiles, FirstRegularFileWinsAndAnUnreadableOneEndsTheSearch) {
    if (!fs::exists(NOTO)) GTEST_SKIP() << "no Noto CJK";
    const fs::path folder = sandbox.dir("a-folder");
    const fs::path junk = sandbox.root() / "junk.ttf";
    test::write_file(junk, "not a font");
    EXPECT_EQ(first_existing({sandbox.root() / "missing.ttf", folder, NOTO}), NOTO);

    test::HeadlessImGui gui;
    auto set = FontSet::install({sandbox.root() / "missing.ttf", junk, NOTO});
    EXPECT_FALSE(set->has_cjk());
    auto none = FontSet::install(std::vector<fs::path>{sandbox.root() / "missing.ttf"});
    EXPECT_FALSE(none->has_cjk());
    EXPECT_TRUE(none->has_glyph('A'));
}

TEST(ChineseFace, NotoCollectionGivesTheSimplifiedChineseFace) {
    if (!fs::exists(NOTO)) GTEST_SKIP() << "no Noto CJK";
    auto file = FontFile::read(NOTO);
    ASSERT_TRUE(file);
    EXPECT_EQ(chinese_face(file->bytes()), 2);  // "Noto Sans CJK SC"; 0 is the Japanese face
}

TEST(GlyphAtlas, GainsTheCharactersDrawnAndSkipsWhatTheFontLacks) {
    if (!fs::exists(NOTO)) GTEST_SKIP() << "no Noto CJK";
    test::HeadlessImGui gui;
    auto set = FontSet::install(std::vector<fs::path>{NOTO});
    ASSERT_TRUE(set->has_cjk());
    EXPECT_FALSE(set->has_glyph(U'龘'));
    const char* text = "龘 提交 \xEE\x80\x80";  // U+E000, private use: no font has it
    drawn(set->font(TextStyle::Body), ImVec2(0, 0), text, nullptr);
    EXPECT_EQ(set->pending(), 3u);
    EXPECT_TRUE(set->rebuild());
    for (char32_t c : {U'龘', U'提', U'交'}) EXPECT_TRUE(set->has_glyph(c));
    EXPECT_FALSE(set->has_glyph(0xE000));
    // Nothing new: nothing to rebuild.
    drawn(set->font(TextStyle::Heading), ImVec2(0, 0), text, nullptr);
    EXPECT_EQ(set->pending(), 0u);
    EXPECT_FALSE(set->rebuild());
}

// What a frame draws is observed as it shows: a password field's secret as stars, one a character,
// and the same text in a plain field as it is.
TEST(TextObserver, SeesAPasswordFieldAsItsStars) {
    test::HeadlessImGui gui;
    std::vector<std::string> seen;
    set_text_observer([&](std::string_view text, ImVec2) { seen.emplace_back(text); });
    char secret[32] = "令牌-5Rk8";
    char plain[32] = "令牌-5Rk8";
    // A new window draws nothing in its first frame: the second is looked at.
    for (int frame = 0; frame < 2; ++frame) {
        seen.clear();
        gui.frame(ImVec2(-1, -1), false, [&] {
            ImGui::Begin("form");
            ImGui::InputText("##secret", secret, sizeof secret, ImGuiInputTextFlags_Password);
            ImGui::InputText("##plain", plain, sizeof plain);
            ImGui::End();
        });
    }
    set_text_observer(nullptr);
    std::string all;
    for (const auto& t : seen) all += "[" + t + "]";
    EXPECT_NE(std::find(seen.begin(), seen.end(), "*******"), seen.end()) << all;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), std::string("令牌-5Rk8")), 1) << "the secret was observed: " << all;
}

// Calls `pixel` with the coverage of every atlas pixel in the glyph boxes of `text`.
void for_each_glyph_pixel(const ImFont* font, std::string_view text, const std::function<void(int)>& pixel) {
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
    for (const char* s = text.data(); s < text.data() + text.size();) {
        unsigned int c = 0;
        s += ImTextCharFromUtf8(&c, s, text.data() + text.size());
        const ImFontGlyph* g = font->FindGlyphNoFallback(static_cast<ImWchar>(c));
        if (!g) continue;
        const int x0 = static_cast<int>(std::lround(g->U0 * w)), x1 = static_cast<int>(std::lround(g->U1 * w));
        const int y0 = static_cast<int>(std::lround(g->V0 * h)), y1 = static_cast<int>(std::lround(g->V1 * h));
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) pixel(pixels[y * w + x]);
        }
    }
}

// The share of the pixels in the glyph boxes of `text` that are neither background nor full ink
// (coverage strictly between 1/8 and 7/8).
double grey_share(const ImFont* font, std::string_view text) {
    long grey = 0, total = 0;
    for_each_glyph_pixel(font, text, [&](int a) {
        ++total;
        if (a > 32 && a < 224) ++grey;
    });
    return total ? static_cast<double>(grey) / static_cast<double>(total) : 1.0;
}

TEST(GlyphAtlas, TheReplacementCharacterIsADiamondBesideTheFacesQuestionMark) {
    if (!fs::exists(NOTO)) GTEST_SKIP() << "no Noto CJK";
    // Noto's CJK faces have no U+FFFD: without the painted one a name holding a Latin-1 byte
    // would be drawn with a "?", as if the name held one.
    for (float scale : {1.0f, 2.0f}) {
        SCOPED_TRACE(scale);
        test::HeadlessImGui gui;
        auto set = FontSet::install(std::vector<fs::path>{NOTO}, scale);
        for (const ImFont* font : {set->font(TextStyle::Small), set->font(TextStyle::Body), set->font(TextStyle::Heading),
                                   set->strong()}) {
            ASSERT_TRUE(font);
            const ImFontGlyph* diamond = font->FindGlyphNoFallback(0xFFFD);
            const ImFontGlyph* question = font->FindGlyphNoFallback('?');
            ASSERT_TRUE(diamond && question);
            EXPECT_EQ(font->FallbackChar, 0xFFFD);  // what no font has is drawn so too
            EXPECT_NEAR(diamond->Y0 + diamond->Y1, question->Y0 + question->Y1, 2.0f);
            // Rows of ink with the "?" left open between their ends.
            unsigned char* pixels = nullptr;
            int w = 0, h = 0;
            ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
            const int x0 = static_cast<int>(std::lround(diamond->U0 * w)), x1 = static_cast<int>(std::lround(diamond->U1 * w));
            const int y0 = static_cast<int>(std::lround(diamond->V0 * h)), y1 = static_cast<int>(std::lround(diamond->V1 * h));
            int holed_rows = 0;
            for (int y = y0; y < y1; ++y) {
                std::vector<int> inked;
                for (int x = x0; x < x1; ++x) {
                    if (pixels[y * w + x] >= 224) inked.push_back(x);
                }
                bool hole = false;
                for (std::size_t i = 1; i < inked.size(); ++i) hole = hole || inked[i] - inked[i - 1] > 1;
                holed_rows += hole;
            }
            EXPECT_GE(holed_rows, (y1 - y0) / 3);
        }
    }
}

TEST(GlyphAtlas, HanGlyphsHaveSharpEdgesInEveryTextStyle) {
    if (!fs::exists(NOTO)) GTEST_SKIP() << "no Noto CJK";
    // Measured with this font: 0.49, 0.49 and 0.44 of the pixels are grey at 10.5, 12 and 16 points
    // at one pixel per point (0.24 to 0.27 at two); the toolkit's default rasteriser gives 0.59,
    // 0.62 and 0.53, FreeType with the font's own hinting 0.54, 0.52 and 0.45.
    constexpr double BOUND = 0.50;
    const char* sample = "文件状态提交图谱最小化关闭仓库分支历史配置";
    for (float scale : {1.0f, 2.0f}) {
        test::HeadlessImGui gui;
        auto set = FontSet::install(std::vector<fs::path>{NOTO}, scale);
        for (TextStyle style : {TextStyle::Small, TextStyle::Body, TextStyle::Heading}) {
            drawn(set->font(style), ImVec2(0, 0), sample, nullptr);
        }
        ASSERT_TRUE(set->rebuild());
        for (TextStyle style : {TextStyle::Small, TextStyle::Body, TextStyle::Heading}) {
            const double share = grey_share(set->font(style), sample);
            SCOPED_TRACE(std::to_string(text_size(style)) + " points at scale " + std::to_string(scale));
            std::printf("%.1f points at scale %.0f: %.3f of the glyph pixels grey\n",
                        static_cast<double>(text_size(style)), static_cast<double>(scale), share);
            EXPECT_LT(share, BOUND);
            // Baked at the scale, measured in points.
            EXPECT_FLOAT_EQ(set->font(style)->FontSize * set->font(style)->Scale, text_size(style));
        }
    }
}


// The summed coverage of the glyphs of `text`: how much ink the face puts down.
long ink(const ImFont* font, std::string_view text) {
    long sum = 0;
    for_each_glyph_pixel(font, text, [&](int a) { sum += a; });
    return sum;
}

TEST(GlyphAtlas, StrongTextIsTheBoldWeightBakedAsSharplyAsTheRegularOne) {
    const fs::path bold = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc";
    if (!fs::exists(NOTO) || !fs::exists(bold)) GTEST_SKIP() << "no Noto CJK in both weights";
    EXPECT_EQ(bold_beside(NOTO), bold);
    EXPECT_FALSE(bold_beside("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"));
    const char* sample = "当前分支主干提交图谱关于";
    for (float scale : {1.0f, 100.0f / 96.0f, 2.0f}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        test::HeadlessImGui gui;
        auto set = FontSet::install(load_first({NOTO}), scale);
        ASSERT_TRUE(set->strong());
        ASSERT_TRUE(set->title());
        drawn(set->font(TextStyle::Body), ImVec2(0, 0), sample, nullptr);
        drawn(set->strong(), ImVec2(0, 0), sample, nullptr);
        ASSERT_TRUE(set->rebuild());
        const ImFont* regular = set->font(TextStyle::Body);
        const ImFont* strong = set->strong();
        // A real bold face: clearly more ink in the same boxes, not the same outline drawn twice.
        EXPECT_GT(static_cast<double>(ink(strong, sample)), 1.2 * static_cast<double>(ink(regular, sample)));
        const double share = grey_share(strong, sample);
        std::printf("bold 12 points at scale %.2f: %.3f of the glyph pixels grey (regular %.3f)\n",
                    static_cast<double>(scale), share, grey_share(regular, sample));
        EXPECT_LT(share, 0.50);
        EXPECT_FLOAT_EQ(strong->FontSize * strong->Scale, text_size(TextStyle::Body));
        EXPECT_FLOAT_EQ(set->title()->FontSize * set->title()->Scale, TITLE_SIZE);
        // Characters drawn only in bold are baked in the bold fonts alone.
        drawn(strong, ImVec2(0, 0), "龘", nullptr);
        ASSERT_TRUE(set->rebuild());
        EXPECT_TRUE(set->strong()->FindGlyphNoFallback(U'龘'));
        EXPECT_FALSE(set->font(TextStyle::Body)->FindGlyphNoFallback(U'龘'));
        EXPECT_TRUE(set->has_glyph(U'龘'));
    }
}

TEST(TextOnPixels, EveryGlyphStartsOnAWholePixelAtFractionalScales) {
    if (!fs::exists(NOTO)) GTEST_SKIP() << "no Noto CJK";
    struct Case {
        const char* name;
        float scale;
    };
    const Case cases[] = {{"100 dpi", 100.0f / 96.0f}, {"120 dpi", 1.25f}, {"144 dpi", 1.5f}, {"one to one", 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::HeadlessImGui gui;
        auto set = FontSet::install(std::vector<fs::path>{NOTO}, c.scale);
        ImGui::GetIO().DisplayFramebufferScale = ImVec2(c.scale, c.scale);
        const char* text = "提交图谱 main";
        drawn(set->font(TextStyle::Body), ImVec2(0, 0), text, nullptr);
        set->rebuild();
        int checked = 0;
        gui.frame(ImVec2(-1, -1), false, [&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(400, 200));
            ImGui::Begin("text", nullptr, ImGuiWindowFlags_NoDecoration);
            ImDrawList& dl = *ImGui::GetWindowDrawList();
            for (ImVec2 at : {ImVec2(13.0f, 17.0f), ImVec2(27.4f, 41.7f)}) {
                const int first = dl.VtxBuffer.Size;
                dl.AddText(set->font(TextStyle::Body), 12.0f, at, IM_COL32_BLACK, text);
                for (int i = first; i < dl.VtxBuffer.Size; i += 4) {
                    const ImVec2 p = dl.VtxBuffer[i].pos;
                    EXPECT_NEAR(p.x * c.scale, std::round(p.x * c.scale), 1e-3) << i;
                    EXPECT_NEAR(p.y * c.scale, std::round(p.y * c.scale), 1e-3) << i;
                    ++checked;
                }
            }
            ImGui::End();
        });
        EXPECT_EQ(checked, 2 * 8);  // the blank has no quad
    }
}

}  // namespace
}  // namespace velto::fonts

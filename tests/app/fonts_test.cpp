// The text styles, the choice of the Chinese font file and face, and the atlas growing by the
// characters drawn.
#include <gtest/gtest.h>

#include "app/fonts.h"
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
    EXPECT_EQ(set->cjk_face(), 2);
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

}  // namespace
}  // namespace velto::fonts

#include "ui/fonts.h"

#include <fcntl.h>
#include <imgui_freetype.h>
#include <imgui_internal.h>
#include <stb_truetype.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>

namespace velto::fonts {

namespace fs = std::filesystem;

namespace {

FontSet* g_active = nullptr;
TextObserver g_observer;

// Baked at start-up: Latin-1, the ellipsis the toolkit draws by itself, and the replacement
// character that stands in for what no font has. Everything else comes as it is drawn.
constexpr ImWchar BASE_FIRST = 0x0020;
constexpr ImWchar BASE_LAST = 0x00FF;
constexpr ImWchar BASE_EXTRA[] = {0x2026, 0xFFFD};

// The rasteriser: the toolkit's FreeType builder. For Han characters the automatic hinter: Noto's
// own hints give little at these sizes (its CFF hinting only snaps vertically, so light and normal
// hinting bake the same bitmaps), while the automatic hinter also fits vertical stems to whole
// pixels. Measured on "文件状态提交图谱…" at 10.5, 12 and 16 px, the share of a glyph's pixels that
// are neither background nor full ink falls from 0.59 / 0.62 / 0.53 (the default rasteriser) to
// 0.49 / 0.49 / 0.44. Latin keeps the font's own hinting: the automatic hinter rounds Latin
// advances unevenly ("tm p" for "tmp" at 12 px).
constexpr unsigned HAN_BUILDER_FLAGS = ImGuiFreeTypeBuilderFlags_ForceAutoHint;
constexpr unsigned LATIN_BUILDER_FLAGS = 0;
// Below: Latin, Greek, Cyrillic, general punctuation and symbols; from here on the CJK blocks.
constexpr ImWchar CJK_FIRST = 0x2E80;

constexpr float HEADING_SIZE = 16.0f;
constexpr float BODY_SIZE = 12.0f;
constexpr float SMALL_SIZE = 10.5f;

// The English family name of a face, from its Windows name record (UTF-16BE), as ASCII.
std::string family_name(const stbtt_fontinfo& info) {
    int length = 0;
    const char* name = stbtt_GetFontNameString(&info, &length, STBTT_PLATFORM_ID_MICROSOFT, STBTT_MS_EID_UNICODE_BMP,
                                               STBTT_MS_LANG_ENGLISH, 1);
    std::string out;
    for (int i = 0; name && i + 1 < length; i += 2) {
        const auto c = static_cast<unsigned char>(name[i + 1]);
        out += name[i] == 0 && c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

bool has_word(const std::string& text, std::string_view word) {
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const bool starts = at == 0 || text[at - 1] == ' ';
        const std::size_t end = at + word.size();
        if (starts && (end == text.size() || text[end] == ' ')) return true;
    }
    return false;
}

// The rasteriser trusts the file's offsets; a file too short or without a font signature is
// never handed to it.
bool looks_like_font(std::span<const unsigned char> data) {
    if (data.size() < 1024) return false;
    const std::string_view tag(reinterpret_cast<const char*>(data.data()), 4);
    return tag == "ttcf" || tag == "OTTO" || tag == "true" || tag == std::string_view("\0\1\0\0", 4);
}

// ---- The replacement character
// The Chinese faces (Noto Sans CJK among them) have no U+FFFD, and the toolkit then draws "?" for
// it, which a file name may hold itself: a name with a Latin-1 or GBK byte would read as one with a
// question mark. So U+FFFD is painted into the atlas as fonts draw it, a dark diamond with the
// face's own "?" cut out of it; the toolkit then also draws it for any character no font has.

constexpr ImWchar REPLACEMENT = 0xFFFD;

// The diamond's side in pixels for a face baked at `pixels`: wide enough that the face's "?" sits
// inside it with a margin.
int replacement_side(float pixels) { return std::max(5, static_cast<int>(std::lround(pixels * 0.9f))); }

// Paints the diamond into the custom rectangle `index` of the built atlas and puts the glyph where
// the face's "?" stands, so the two share a line.
void paint_replacement(ImFontAtlas& atlas, ImFont& font, int index) {
    const ImFontAtlasCustomRect& rect = *atlas.GetCustomRectByIndex(index);
    const ImFontGlyph* question = font.FindGlyphNoFallback('?');
    ImFontGlyph* glyph = nullptr;
    for (ImFontGlyph& g : font.Glyphs) {
        if (g.Codepoint == REPLACEMENT) glyph = &g;
    }
    if (!glyph || !rect.IsPacked()) return;
    const int w = atlas.TexWidth, side = rect.Width;
    auto coverage_at = [&](int x, int y) -> int {
        if (atlas.TexPixelsAlpha8) return atlas.TexPixelsAlpha8[y * w + x];
        return static_cast<int>(atlas.TexPixelsRGBA32[y * w + x] >> IM_COL32_A_SHIFT);
    };
    auto set = [&](int x, int y, int alpha) {
        if (atlas.TexPixelsAlpha8) atlas.TexPixelsAlpha8[y * w + x] = static_cast<unsigned char>(alpha);
        if (atlas.TexPixelsRGBA32) atlas.TexPixelsRGBA32[y * w + x] = IM_COL32(255, 255, 255, alpha);
    };
    // The "?" bitmap, centred in the diamond.
    int qx = 0, qy = 0, qw = 0, qh = 0, ox = 0, oy = 0;
    if (question) {
        qx = static_cast<int>(std::lround(question->U0 * static_cast<float>(w)));
        qy = static_cast<int>(std::lround(question->V0 * static_cast<float>(atlas.TexHeight)));
        qw = static_cast<int>(std::lround((question->U1 - question->U0) * static_cast<float>(w)));
        qh = static_cast<int>(std::lround((question->V1 - question->V0) * static_cast<float>(atlas.TexHeight)));
        ox = (side - qw) / 2;
        oy = (side - qh) / 2;
    }
    const float half = static_cast<float>(side) / 2;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            // Pixel centres within the diamond are ink, its edge a pixel wide.
            const float distance = std::abs(static_cast<float>(x) + 0.5f - half) + std::abs(static_cast<float>(y) + 0.5f - half);
            float ink = std::clamp(half - distance + 0.5f, 0.0f, 1.0f);
            const int bx = x - ox, by = y - oy;
            if (bx >= 0 && by >= 0 && bx < qw && by < qh) {
                ink *= 1.0f - static_cast<float>(coverage_at(qx + bx, qy + by)) / 255.0f;
            }
            set(rect.X + x, rect.Y + y, static_cast<int>(std::lround(ink * 255.0f)));
        }
    }
    if (question) {
        glyph->Y0 = question->Y0 - static_cast<float>(oy);
        glyph->Y1 = glyph->Y0 + static_cast<float>(side);
    }
}

}  // namespace

float text_size(TextStyle style) {
    switch (style) {
        case TextStyle::Heading: return HEADING_SIZE;
        case TextStyle::Small: return SMALL_SIZE;
        case TextStyle::Body:
        case TextStyle::Button:
        case TextStyle::Monospace: return BODY_SIZE;
    }
    return BODY_SIZE;
}

void apply_style(ImGuiStyle& style) {
    ImGui::StyleColorsLight(&style);
    style.ItemSpacing = ITEM_SPACING;
    // The toolkit has no minimum widget height: the frame padding makes a one-line widget of body
    // text exactly as tall as the minimum, and never pads less than the button padding.
    style.FramePadding =
        ImVec2(BUTTON_PADDING.x, std::max(BUTTON_PADDING.y, (MIN_INTERACT_HEIGHT - BODY_SIZE) / 2.0f));
    style.WindowRounding = 0.0f;
    style.WindowBorderSize = 0.0f;
    style.FrameRounding = 3.0f;
    style.PopupRounding = 4.0f;
}

std::vector<fs::path> font_candidates(const char* windir) {
    std::vector<fs::path> out;
    if (windir) {
        for (const char* name : {"simhei.ttf", "Deng.ttf", "NotoSansSC-VF.ttf"}) out.push_back(fs::path(windir) / "Fonts" / name);
    }
    for (const char* path : {
             "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
             "/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc",
             "/System/Library/Fonts/PingFang.ttc",
             "/System/Library/Fonts/Hiragino Sans GB.ttc",
             "/System/Library/Fonts/Supplemental/Arial Unicode.ttf",
             // Where other Linux systems keep a Chinese font.
             "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
             "/usr/share/fonts/google-noto-cjk/NotoSansCJK-Regular.ttc",
             "/usr/share/fonts/opentype/noto/NotoSansCJKsc-Regular.otf",
             "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc",
             "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
             "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
             "/usr/share/fonts/wenquanyi/wqy-microhei/wqy-microhei.ttc",
             "/usr/share/fonts/truetype/arphic/uming.ttc",
             "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
         }) {
        out.emplace_back(path);
    }
    return out;
}

std::optional<fs::path> first_existing(const std::vector<fs::path>& candidates) {
    for (const fs::path& p : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) return p;
    }
    return std::nullopt;
}

std::optional<fs::path> bold_beside(const fs::path& regular) {
    std::string name = regular.filename().string();
    const std::size_t at = name.rfind("Regular");
    if (at == std::string::npos) return std::nullopt;
    name.replace(at, 7, "Bold");
    const fs::path bold = regular.parent_path() / name;
    std::error_code ec;
    if (!fs::is_regular_file(bold, ec)) return std::nullopt;
    return bold;
}

int chinese_face(std::span<const unsigned char> data) {
    const int count = stbtt_GetNumberOfFonts(data.data());
    if (count <= 1) return 0;
    std::optional<int> any_sc;
    for (int i = 0; i < count; ++i) {
        const int offset = stbtt_GetFontOffsetForIndex(data.data(), i);
        stbtt_fontinfo info{};
        if (offset < 0 || !stbtt_InitFont(&info, data.data(), offset)) continue;
        const std::string family = family_name(info);
        if (!has_word(family, "SC")) continue;
        if (!has_word(family, "Mono")) return i;
        if (!any_sc) any_sc = i;
    }
    return any_sc.value_or(0);
}

// ---- FontFile

std::unique_ptr<FontFile> FontFile::read(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    void* mapped = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        mapped = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);
    if (mapped == MAP_FAILED) return nullptr;
    // Copied out of the mapping once: the rasteriser reads the outlines again on every rebuild,
    // and a file mapping can be far slower to read than ordinary memory (so is read(2) in some VMs).
    std::unique_ptr<FontFile> file(new FontFile());
    const auto* begin = static_cast<const unsigned char*>(mapped);
    file->data_.assign(begin, begin + st.st_size);
    ::munmap(mapped, static_cast<std::size_t>(st.st_size));
    return file;
}

// ---- FontSet

LoadedFont load_first(const std::vector<fs::path>& candidates) {
    LoadedFont loaded;
    // Only the first existing file counts: when it cannot be read, no later one is tried.
    if (auto path = first_existing(candidates)) {
        loaded.path = *path;
        loaded.file = FontFile::read(*path);
        if (loaded.file) {
            if (auto bold = bold_beside(*path)) loaded.bold = FontFile::read(*bold);
        }
    }
    return loaded;
}

std::unique_ptr<FontSet> FontSet::install(const std::vector<fs::path>& candidates, float scale) {
    return install(load_first(candidates), scale);
}

std::unique_ptr<FontSet> FontSet::install(LoadedFont font, float scale) {
    std::unique_ptr<FontSet> set(new FontSet());
    set->scale_ = scale > 0 && std::isfinite(scale) ? scale : 1.0f;
    for (ImWchar c = BASE_FIRST; c <= BASE_LAST; ++c) set->wanted_.set(c);
    for (ImWchar c : BASE_EXTRA) set->wanted_.set(c);
    set->strong_wanted_ = set->wanted_;
    if (font.file && looks_like_font(font.file->bytes())) {
        const std::span<const unsigned char> bytes = font.file->bytes();
        const int face = chinese_face(bytes);
        auto info = std::make_unique<stbtt_fontinfo>();
        const int offset = stbtt_GetFontOffsetForIndex(bytes.data(), face);
        if (offset >= 0 && stbtt_InitFont(info.get(), bytes.data(), offset)) {
            set->cjk_ = std::move(font.file);
            set->face_ = face;
            set->face_info_ = std::move(info);
            // The bold weight of the same family; a file that is no font is left out.
            if (font.bold && looks_like_font(font.bold->bytes())) {
                const std::span<const unsigned char> bold = font.bold->bytes();
                const int bold_face = chinese_face(bold);
                stbtt_fontinfo bold_info{};
                const int bold_offset = stbtt_GetFontOffsetForIndex(bold.data(), bold_face);
                if (bold_offset >= 0 && stbtt_InitFont(&bold_info, bold.data(), bold_offset)) {
                    set->bold_ = std::move(font.bold);
                    set->bold_face_ = bold_face;
                }
            }
        }
    }
    set->build();
    g_active = set.get();
    return set;
}

FontSet::~FontSet() {
    if (g_active == this) g_active = nullptr;
    release_atlas_data();
    if (atlas_) atlas_->ClearInputData();
}

void FontSet::release_atlas_data() {
    if (!atlas_) return;
    for (ImFontConfig& config : atlas_->ConfigData) {
        if (cjk_ && config.FontData == cjk_->bytes().data()) config.FontDataOwnedByAtlas = false;
        if (bold_ && config.FontData == bold_->bytes().data()) config.FontDataOwnedByAtlas = false;
    }
}

bool FontSet::face_has(char32_t c) const {
    return face_info_ && stbtt_FindGlyphIndex(face_info_.get(), static_cast<int>(c)) != 0;
}

void FontSet::build() {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    atlas_ = &atlas;
    release_atlas_data();
    atlas.Clear();
    atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    atlas.FontBuilderFlags = 0;
    // The characters to bake, as range lists: Latin and the rest below the CJK blocks, then CJK.
    const auto split = [](const std::bitset<0x10000>& wanted, ImVector<ImWchar>& below, ImVector<ImWchar>& cjk) {
        below.clear();
        cjk.clear();
        for (std::size_t c = 1; c < wanted.size(); ++c) {
            if (!wanted[c]) continue;
            const auto ch = static_cast<ImWchar>(c);
            ImVector<ImWchar>& list = ch >= CJK_FIRST ? cjk : below;
            if (list.Size >= 2 && list.back() + 1 == ch) {
                list.back() = ch;
            } else {
                list.push_back(ch);
                list.push_back(ch);
            }
        }
        const bool any_cjk = !cjk.empty();
        below.push_back(0);
        cjk.push_back(0);
        return any_cjk;
    };
    const bool any_cjk = split(wanted_, ranges_, cjk_ranges_);
    const bool any_strong_cjk = split(strong_wanted_, strong_ranges_, strong_cjk_ranges_);

    // One text style of one weight. Both weights are baked with the same rasteriser settings, so
    // bold strokes sit on the pixel grid as the regular ones do.
    auto add_weight = [&](float size, const FontFile& file, int face, ImVector<ImWchar>& below, ImVector<ImWchar>& cjk,
                          bool with_cjk, const char* weight) -> ImFont* {
        ImFontConfig config;
        config.SizePixels = size * scale_;
        // An atlas that does not own its font data copies it, 20 MB for every style on every
        // rebuild; so it is told it owns the bytes, and the claim is withdrawn before it could
        // free them (release_atlas_data).
        config.FontData = const_cast<unsigned char*>(file.bytes().data());
        config.FontDataSize = static_cast<int>(file.bytes().size());
        config.FontDataOwnedByAtlas = true;
        config.FontNo = face;
        // No vertical glyph offset: the builder puts the face's ascender at the top of the line,
        // and Noto's ascender already lies above every Han character, so the ink of Han, Latin
        // descenders and CJK punctuation fills the line box. Moving the glyphs down by 1.5 points
        // put their lower edge and every descender below the box, where tooltips and one-line
        // fields cut it off.
        // Han characters are drawn on whole pixels; sub-pixel copies would only cost atlas room.
        config.PixelSnapH = true;
        std::snprintf(config.Name, sizeof config.Name, "%s%s, %.1fpx", CJK_FONT_NAME, weight, static_cast<double>(size));
        config.GlyphRanges = below.Data;
        config.FontBuilderFlags = LATIN_BUILDER_FLAGS;
        ImFont* font = atlas.AddFont(&config);
        if (with_cjk) {
            // The same face merged into the same font, with the Han rasteriser settings.
            config.MergeMode = true;
            config.GlyphRanges = cjk.Data;
            config.FontBuilderFlags = HAN_BUILDER_FLAGS;
            atlas.AddFont(&config);
        }
        return font;
    };
    auto add = [&](float size) -> ImFont* {
        if (!cjk_) {
            ImFontConfig config;
            config.SizePixels = size * scale_;
            return atlas.AddFontDefault(&config);
        }
        return add_weight(size, *cjk_, face_, ranges_, cjk_ranges_, any_cjk, "");
    };
    // Body first: the toolkit's default font is the atlas's first. The monospace family has the
    // same fonts in the same order as the proportional one, so its 12 points are the body font.
    body_ = add(BODY_SIZE);
    heading_ = add(HEADING_SIZE);
    small_ = add(SMALL_SIZE);
    strong_ = title_ = nullptr;
    if (bold_) {
        strong_ = add_weight(BODY_SIZE, *bold_, bold_face_, strong_ranges_, strong_cjk_ranges_, any_strong_cjk, " bold");
        // The product name on the about page: Latin letters only.
        title_ = add_weight(TITLE_SIZE, *bold_, bold_face_, strong_ranges_, strong_cjk_ranges_, false, " bold");
    }
    std::vector<std::pair<ImFont*, int>> replacements;
    if (!face_has(REPLACEMENT)) {
        const std::pair<ImFont*, float> sizes[] = {{body_, BODY_SIZE},  {heading_, HEADING_SIZE}, {small_, SMALL_SIZE},
                                                   {strong_, BODY_SIZE}, {title_, TITLE_SIZE}};
        for (auto [f, size] : sizes) {
            if (!f) continue;
            const int side = replacement_side(size * scale_);
            const float advance = static_cast<float>(side + 1);
            replacements.emplace_back(f, atlas.AddCustomRectFontGlyph(f, REPLACEMENT, side, side, advance, ImVec2(0.5f, 0)));
        }
    }
    atlas.Build();
    for (auto [f, index] : replacements) paint_replacement(atlas, *f, index);
    // Baked in pixels, measured in points.
    for (ImFont* f : {body_, heading_, small_, strong_, title_}) {
        if (f) f->Scale = 1.0f / scale_;
    }
    ImGui::GetIO().FontDefault = body_;
    pending_ = 0;
}

void FontSet::note(const ImFont* font, const char* begin, const char* end) {
    if (!begin || !font || font->ContainerAtlas != ImGui::GetIO().Fonts || !face_info_) return;
    if (!end) end = begin + std::strlen(begin);
    for (const char* s = begin; s < end;) {
        if (static_cast<unsigned char>(*s) < 0x80) {
            ++s;
            continue;
        }
        unsigned int c = 0;
        const int n = ImTextCharFromUtf8(&c, s, end);
        if (n <= 0) break;
        s += n;
        std::bitset<0x10000>& wanted = font == strong_ || font == title_ ? strong_wanted_ : wanted_;
        if (c >= wanted.size() || wanted[c] || unavailable_[c]) continue;
        if (!face_has(c)) {
            unavailable_.set(c);
            continue;
        }
        wanted.set(c);
        ++pending_;
    }
}

bool FontSet::has_glyph(char32_t c) const {
    // A character drawn only in bold is baked only in the bold fonts.
    if (c <= 0xFFFF && strong_ && strong_wanted_[c] && !wanted_[c]) {
        return strong_->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr;
    }
    for (const ImFont* f : {body_, heading_, small_}) {
        if (c > 0xFFFF || !f || !f->FindGlyphNoFallback(static_cast<ImWchar>(c))) return false;
    }
    return true;
}

bool FontSet::rebuild() {
    if (pending_ == 0) return false;
    build();
    return true;
}

ImFont* FontSet::font(TextStyle style) const {
    switch (style) {
        case TextStyle::Heading: return heading_;
        case TextStyle::Small: return small_;
        case TextStyle::Body:
        case TextStyle::Button:
        case TextStyle::Monospace: return body_;
    }
    return body_;
}

FontSet* active() { return g_active; }

void set_text_observer(TextObserver observer) { g_observer = std::move(observer); }

void drawn(const ImFont* font, ImVec2 pos, const char* begin, const char* end) {
    if (!begin) return;
    if (!end) end = begin + std::strlen(begin);
    if (g_active) g_active->note(font, begin, end);
    if (!g_observer) return;
    const std::string_view text(begin, static_cast<std::size_t>(end - begin));
    // A password field draws what it holds in a font whose every glyph is a star: an observer is
    // shown the stars, one a character, never the secret.
    const ImGuiContext* context = ImGui::GetCurrentContext();
    if (context && font == &context->InputTextPasswordFont) {
        g_observer(std::string(static_cast<std::size_t>(ImTextCountCharsFromUtf8(begin, end)), '*'), pos);
        return;
    }
    g_observer(text, pos);
}

ImFont* font(TextStyle style) {
    if (g_active) {
        if (ImFont* f = g_active->font(style)) return f;
    }
    return ImGui::GetFont();
}

ImFont* strong_font() { return g_active ? g_active->strong() : nullptr; }
ImFont* title_font() { return g_active ? g_active->title() : nullptr; }

void snap_to_pixels(ImDrawList& list, int first_vertex, ImVec2 scale) {
    if ((scale.x == 1.0f && scale.y == 1.0f) || scale.x <= 0.0f || scale.y <= 0.0f) return;
    const ImVec2 origin = ImGui::GetCurrentContext() ? ImGui::GetMainViewport()->Pos : ImVec2(0, 0);
    ImDrawVert* v = list.VtxBuffer.Data;
    const int end = list.VtxBuffer.Size;
    // Every glyph is one quad of four vertices, its top-left corner first.
    for (int i = first_vertex; i + 3 < end; i += 4) {
        const float x = (v[i].pos.x - origin.x) * scale.x;
        const float y = (v[i].pos.y - origin.y) * scale.y;
        const float dx = (std::round(x) - x) / scale.x;
        const float dy = (std::round(y) - y) / scale.y;
        for (int k = 0; k < 4; ++k) {
            v[i + k].pos.x += dx;
            v[i + k].pos.y += dy;
        }
    }
}

TextScope::TextScope(TextStyle style) { ImGui::PushFont(font(style)); }
TextScope::~TextScope() { ImGui::PopFont(); }

void heading(std::string_view text) {
    TextScope scope(TextStyle::Heading);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

void label(std::string_view text) { ImGui::TextUnformatted(text.data(), text.data() + text.size()); }

}  // namespace velto::fonts

// ---- The text hook
// The toolkit draws every text through the two ImDrawList::AddText overloads; the link step
// renames the calls to them (in the toolkit's own objects as well as ours) to these wrappers,
// which note the characters and hand on to the originals.
extern "C" {
void __real__ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4(ImDrawList* self, const ImFont* font,
                                                                        float size, const ImVec2& pos, ImU32 col,
                                                                        const char* begin, const char* end,
                                                                        float wrap, const ImVec4* clip);
void __real__ZN10ImDrawList7AddTextERK6ImVec2jPKcS4_(ImDrawList* self, const ImVec2& pos, ImU32 col,
                                                      const char* begin, const char* end);

void __wrap__ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4(ImDrawList* self, const ImFont* font,
                                                                        float size, const ImVec2& pos, ImU32 col,
                                                                        const char* begin, const char* end,
                                                                        float wrap, const ImVec4* clip) {
    velto::fonts::drawn(font ? font : self->_Data->Font, pos, begin, end);
    const int first = self->VtxBuffer.Size;
    __real__ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4(self, font, size, pos, col, begin, end, wrap,
                                                                       clip);
    if (ImGui::GetCurrentContext()) velto::fonts::snap_to_pixels(*self, first, ImGui::GetIO().DisplayFramebufferScale);
}

void __wrap__ZN10ImDrawList7AddTextERK6ImVec2jPKcS4_(ImDrawList* self, const ImVec2& pos, ImU32 col,
                                                      const char* begin, const char* end) {
    velto::fonts::drawn(self->_Data->Font, pos, begin, end);
    const int first = self->VtxBuffer.Size;
    __real__ZN10ImDrawList7AddTextERK6ImVec2jPKcS4_(self, pos, col, begin, end);
    if (ImGui::GetCurrentContext()) velto::fonts::snap_to_pixels(*self, first, ImGui::GetIO().DisplayFramebufferScale);
}
}

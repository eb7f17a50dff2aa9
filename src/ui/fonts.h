#pragma once
// Text styles and the Chinese font. The toolkit bakes glyphs into a texture atlas when it is
// built, and baking every CJK character at start-up would take seconds; so the atlas starts with
// Latin and gains each new character the frame draws. Every text drawn goes through
// ImDrawList::AddText, which the link step routes through this layer (see the top-level
// CMakeLists.txt): a character the atlas lacks is noted there, and the window rebuilds the atlas
// and redraws the frame before showing it, so a missing glyph is never seen.
#include <imgui.h>

#include <bitset>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct stbtt_fontinfo;

namespace velto::fonts {

enum class TextStyle : std::uint8_t { Heading, Body, Button, Small, Monospace };

// Points. The atlas bakes them at the desktop's scale (one pixel per point at scale 1) and the
// toolkit lays text out in points.
float text_size(TextStyle style);

inline constexpr const char* CJK_FONT_NAME = "velto-cjk";
inline const ImVec2 ITEM_SPACING{5.0f, 3.0f};
inline const ImVec2 BUTTON_PADDING{5.0f, 2.0f};
inline constexpr float MIN_INTERACT_HEIGHT = 20.0f;

// Widget gap, button padding, minimum interactive height and the light colours.
void apply_style(ImGuiStyle& style);

// The Chinese font files to try, in order: three under "WINDIR"/Fonts (only when `windir` is
// given), the Noto, macOS and Arial Unicode paths, then the usual places of other Linux systems.
std::vector<std::filesystem::path> font_candidates(const char* windir);
// The first candidate that is a regular file, links followed.
std::optional<std::filesystem::path> first_existing(const std::vector<std::filesystem::path>& candidates);
// The bold weight beside a regular font file ("…-Regular.ttc" → "…-Bold.ttc"), when it exists.
std::optional<std::filesystem::path> bold_beside(const std::filesystem::path& regular);
// The face of a font file to use: in a collection the Simplified Chinese one (the first face of
// the Noto collection is the Japanese one), in a single font 0.
int chinese_face(std::span<const unsigned char> data);

// The bytes of a font file, read once; the atlas reads them again on every rebuild.
class FontFile {
public:
    static std::unique_ptr<FontFile> read(const std::filesystem::path& path);
    std::span<const unsigned char> bytes() const { return data_; }

private:
    FontFile() = default;
    std::vector<unsigned char> data_;
};

// The first existing candidate and its bytes (none when it cannot be read). Touches no toolkit
// state, so the window reads the file while it sets up the window system.
struct LoadedFont {
    std::filesystem::path path;
    std::unique_ptr<FontFile> file;
    std::unique_ptr<FontFile> bold;  // its bold weight, when one lies beside it
};

// Strong text: the bold weight at body size, and the about page's product name.
inline constexpr float TITLE_SIZE = 30.0f;
LoadedFont load_first(const std::vector<std::filesystem::path>& candidates);

class FontSet {
public:
    // Builds the atlas of the current context with the first existing candidate in front (or the
    // toolkit's own font when none exists or it cannot be read) and makes itself the active set.
    // `scale` is the desktop's pixels per point: glyphs are baked that much larger and drawn at
    // their point size, so text stays sharp on a scaled desktop.
    static std::unique_ptr<FontSet> install(const std::vector<std::filesystem::path>& candidates,
                                            float scale = 1.0f);
    static std::unique_ptr<FontSet> install(LoadedFont font, float scale = 1.0f);
    // Before the context that owns the atlas goes.
    ~FontSet();
    FontSet(const FontSet&) = delete;
    FontSet& operator=(const FontSet&) = delete;

    ImFont* font(TextStyle style) const;
    // The bold weight at body size and at the title size; none without a bold file.
    ImFont* strong() const { return strong_; }
    ImFont* title() const { return title_; }
    bool has_cjk() const { return cjk_ != nullptr; }
    float scale() const { return scale_; }

    // Notes the characters of the text that the atlas lacks and the Chinese font has.
    void note(const ImFont* font, const char* begin, const char* end);
    // Whether the atlas has the character (in every text style; in bold only when it was drawn
    // only in bold).
    bool has_glyph(char32_t c) const;
    // Characters noted since the last rebuild.
    std::size_t pending() const { return pending_; }
    // Between frames: bakes the noted characters; true when the atlas changed and its texture
    // must be uploaded again.
    bool rebuild();

private:
    FontSet() = default;
    void build();
    bool face_has(char32_t c) const;
    void release_atlas_data();

    ImFontAtlas* atlas_ = nullptr;
    std::unique_ptr<FontFile> cjk_;
    int face_ = 0;
    float scale_ = 1.0f;
    std::unique_ptr<stbtt_fontinfo> face_info_;
    std::bitset<0x10000> wanted_;
    std::bitset<0x10000> strong_wanted_;  // drawn in bold: baked in the bold fonts only
    std::bitset<0x10000> unavailable_;
    std::size_t pending_ = 0;
    ImVector<ImWchar> ranges_;      // below the CJK blocks
    ImVector<ImWchar> cjk_ranges_;
    std::unique_ptr<FontFile> bold_;
    int bold_face_ = 0;
    ImVector<ImWchar> strong_ranges_;
    ImVector<ImWchar> strong_cjk_ranges_;
    ImFont* strong_ = nullptr;
    ImFont* title_ = nullptr;
    ImFont* heading_ = nullptr;
    ImFont* body_ = nullptr;
    ImFont* small_ = nullptr;
};

// The set that text is noted for; none outside the window and most tests.
FontSet* active();

// Sees every text as it is drawn (a password field's as the stars it shows); tests check with it
// what a frame showed. None by default.
using TextObserver = std::function<void(std::string_view text, ImVec2 pos)>;
void set_text_observer(TextObserver observer);
// What the text hook calls for every text drawn with `font`.
void drawn(const ImFont* font, ImVec2 pos, const char* begin, const char* end);

// The font of a text style in the active set, else the current font.
ImFont* font(TextStyle style);
// The active set's bold weight at body size; none without a bold file (callers then draw the
// text twice, a little apart).
ImFont* strong_font();
ImFont* title_font();

// The quads a text just added, moved onto the pixel grid: at a fractional desktop scale the
// toolkit places text on whole points, which fall between pixels, and the atlas's linear
// filter would smear every stroke over two pixels. Each glyph moves by less than half a pixel.
void snap_to_pixels(ImDrawList& list, int first_vertex, ImVec2 framebuffer_scale);

// Draws the enclosed widgets in a text style.
class TextScope {
public:
    explicit TextScope(TextStyle style);
    ~TextScope();
    TextScope(const TextScope&) = delete;
    TextScope& operator=(const TextScope&) = delete;
};

void heading(std::string_view text);
void label(std::string_view text);

}  // namespace velto::fonts

#pragma once
// The 关于 page: a centred card with the logo, product name, version, a one-line description and
// who makes the program. It reads no application state; the caller hands in the logo and the
// link opener.
#include <imgui.h>

#include <functional>
#include <optional>
#include <string_view>

namespace velto::native_about {

// The maker's web site; a neutral placeholder until the real address is chosen.
inline constexpr std::string_view SITE_URL = "https://example.com/velto";
inline constexpr float MAX_WIDTH = 620.0f;

struct AboutPage {
    std::optional<ImTextureID> logo;  // `native_chrome::logo`; nothing draws no image
    ImFont* strong_font = nullptr;    // a bold face; without one the strong texts are drawn twice, offset
    ImFont* title_font = nullptr;     // the bold face baked at the product name's size
    ImFont* heading_font = nullptr;   // baked at the heading size; none draws the current font larger
    float heading_size = 16.0f;
    std::string_view site_url = SITE_URL;
    std::function<void(std::string_view url)> open_link;  // the shell's link opener
};

// Width of the page's column for the available width: never wider than 620 points.
float column_width(float available);
// Draws into the current window (the central panel).
void show(const AboutPage& page);

}  // namespace velto::native_about

#pragma once
// A picture of part of an X server's screen as a PNG file, taken straight from the server: much
// quicker than starting an image tool for each step of a long walk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velto::test {

// The screen area of `width` x `height` at (`x`, `y`) of `display`; false when the server refused
// the picture or the file could not be written.
bool save_screen_picture(const std::string& display, int x, int y, int width, int height,
                         const std::filesystem::path& png);

// A hash of the same area's pixels, to tell whether it changed; none when the server refused them.
std::optional<std::uint64_t> screen_hash(const std::string& display, int x, int y, int width, int height);

// The colour of one pixel of the screen of `display` as 0xRRGGBB; none when the server refused it.
std::optional<std::uint32_t> screen_pixel(const std::string& display, int x, int y);

// Whether the area is one colour, as a window is before it drew its first frame; none when the
// server refused the pixels.
std::optional<bool> screen_is_flat(const std::string& display, int x, int y, int width, int height);

}  // namespace velto::test

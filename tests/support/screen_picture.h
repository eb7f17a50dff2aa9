#pragma once
// A picture of part of an X server's screen as a PNG file, taken straight from the server: much
// quicker than starting an image tool for each step of a long walk.
#include <filesystem>
#include <string>

namespace velto::test {

// The screen area of `width` x `height` at (`x`, `y`) of `display`; false when the server refused
// the picture or the file could not be written.
bool save_screen_picture(const std::string& display, int x, int y, int width, int height,
                         const std::filesystem::path& png);

}  // namespace velto::test

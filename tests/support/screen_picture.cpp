/*
 * Copies a rectangle of an X server's root window into packed RGB bytes and derives a PNG, a hash,
 * one colour or a flatness check from them. Each public function goes through `grab`, which opens
 * and closes a connection of its own, so calls share no display. An empty vector is the one sign
 * of failure, and the callers turn it into false or nullopt.
 */
#include "support/screen_picture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stb_image_write.h>

#include <vector>

namespace velto::test {

namespace {

// The area's pixels as RGB rows; empty when the server refused them.
std::vector<unsigned char> grab(const std::string& display, int x, int y, int width, int height) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return {};
    // An area beyond the screen would end the process in the default error handler.
    const int screen = DefaultScreen(d);
    // The far edges may touch the screen's but not pass them: on a screen 1280 wide, x 1000 with
    // width 280 is accepted and 281 is refused.
    if (x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > DisplayWidth(d, screen) ||
        y + height > DisplayHeight(d, screen)) {
        XCloseDisplay(d);
        return {};
    }
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) {
        XCloseDisplay(d);
        return {};
    }
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    // Counts the zero bits below a channel's mask: 0xFF0000 gives 16, which brings red down to
    // 0..255. The test for a zero mask keeps the loop from running forever.
    const auto shift = [](unsigned long mask) {
        int s = 0;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            ++s;
        }
        return s;
    };
    const int rs = shift(image->red_mask), gs = shift(image->green_mask), bs = shift(image->blue_mask);
    std::size_t at = 0;
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            const unsigned long p = XGetPixel(image, col, row);
            rgb[at++] = static_cast<unsigned char>((p & image->red_mask) >> rs);
            rgb[at++] = static_cast<unsigned char>((p & image->green_mask) >> gs);
            rgb[at++] = static_cast<unsigned char>((p & image->blue_mask) >> bs);
        }
    }
    XDestroyImage(image);
    XCloseDisplay(d);
    return rgb;
}

}  // namespace

bool save_screen_picture(const std::string& display, int x, int y, int width, int height,
                         const std::filesystem::path& png) {
    const std::vector<unsigned char> rgb = grab(display, x, y, width, height);
    if (rgb.empty()) return false;
    // Pictures of a user interface are mostly flat colour; light compression keeps them quick.
    stbi_write_png_compression_level = 2;
    // The rows are packed without padding, so the stride is exactly three bytes per pixel.
    return stbi_write_png(png.c_str(), width, height, 3, rgb.data(), width * 3) != 0;
}

std::optional<std::uint64_t> screen_hash(const std::string& display, int x, int y, int width, int height) {
    const std::vector<unsigned char> rgb = grab(display, x, y, width, height);
    if (rgb.empty()) return std::nullopt;
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    // Unsigned overflow wraps, as the hash needs. Width and height are not mixed in, so only
    // hashes of areas of the same shape can be compared.
    for (unsigned char c : rgb) h = (h ^ c) * 1099511628211ull;
    return h;
}

std::optional<std::uint32_t> screen_pixel(const std::string& display, int x, int y) {
    const std::vector<unsigned char> rgb = grab(display, x, y, 1, 1);
    if (rgb.empty()) return std::nullopt;
    // Red 0x12, green 0x34 and blue 0x56 give 0x123456.
    return static_cast<std::uint32_t>(rgb[0]) << 16 | static_cast<std::uint32_t>(rgb[1]) << 8 | rgb[2];
}

std::optional<bool> screen_is_flat(const std::string& display, int x, int y, int width, int height) {
    const std::vector<unsigned char> rgb = grab(display, x, y, width, height);
    if (rgb.empty()) return std::nullopt;
    // Each byte is held against the same channel of the first pixel: byte 7, the green of the
    // third pixel, against byte 1. A single pixel skips the loop and counts as flat.
    for (std::size_t i = 3; i < rgb.size(); ++i) {
        if (rgb[i] != rgb[i % 3]) return false;
    }
    return true;
}

}  // namespace velto::test

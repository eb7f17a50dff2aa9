#include "support/typed_characters.h"

#include <X11/Xlib.h>

#include <map>
#include <stdexcept>
#include <vector>

namespace velto::test {

namespace {

// Keys that had no symbol when this process first looked, and so are ours to reuse.
std::map<std::string, std::vector<int>> g_spare_keys;

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = length == 1 ? c : c & (0x7F >> length);
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
        if (cp >= 0x80) {
            bool seen = false;
            for (char32_t o : out) seen = seen || o == cp;
            if (!seen) out.push_back(cp);
        }
        i += length;
    }
    return out;
}

}  // namespace

void map_typed_characters(const std::string& display, std::string_view text) {
    const std::vector<char32_t> wanted = code_points(text);
    if (wanted.empty()) return;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) throw std::runtime_error("cannot open " + display);
    int min = 0, max = 0;
    XDisplayKeycodes(d, &min, &max);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<int>& spare = g_spare_keys[display];
    if (spare.empty()) {
        // The lowest key code is left alone: some clients treat it specially.
        for (int k = min + 1; k <= max; ++k) {
            bool empty = true;
            for (int c = 0; c < per; ++c) empty = empty && map[(k - min) * per + c] == NoSymbol;
            if (empty) spare.push_back(k);
        }
    }
    XFree(map);
    if (wanted.size() > spare.size()) {
        XCloseDisplay(d);
        throw std::runtime_error("too few spare keys for the characters to type");
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        // The same symbol with and without Shift, so the modifier state never changes it.
        std::vector<KeySym> row(static_cast<std::size_t>(per), NoSymbol);
        row[0] = row[1] = 0x01000000 + wanted[i];
        XChangeKeyboardMapping(d, spare[i], per, row.data(), 1);
    }
    XSync(d, False);
    XCloseDisplay(d);
}

}  // namespace velto::test

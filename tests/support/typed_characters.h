#pragma once
// xdotool types a character the keyboard map lacks by mapping a spare key to it for the moment of
// the press and putting the key back at once; a window that reads the press after the key went
// back sees nothing, so on a busy machine Chinese text loses characters. Mapping them for good
// first, each to a key of its own, lets xdotool press keys that stay what they are.
#include <string>
#include <string_view>

namespace velto::test {

// Maps every character of `text` above ASCII to a key of the X server `display` that has no
// symbol yet (replacing what an earlier call mapped there). Throws when there are too few keys.
void map_typed_characters(const std::string& display, std::string_view text);

}  // namespace velto::test

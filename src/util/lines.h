#pragma once
// Text split into lines the way git ends them. No git here: any text with "\n" line ends.
#include <cstddef>
#include <string_view>

namespace velto {

// Calls `f` with every line of `text`, empty ones too. A line ends at "\n"; a "\r" right before it
// goes with the line end, any other "\r" stays. A last line without "\n" counts, and a "\n" at the
// very end starts no further line.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        f(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

}  // namespace velto

#pragma once
// The one parser of unified-diff hunk headers. The diff view numbers its lines with it, and the
// hunk patches find and count hunks with it, so both always agree on where a hunk starts.
#include <charconv>
#include <cstddef>
#include <optional>
#include <string_view>

namespace velto::native_diff_view {

struct HunkRange {
    std::size_t start = 0;
    std::size_t count = 0;
    bool operator==(const HunkRange&) const = default;
};

struct HunkHeader {
    std::size_t old_start = 0;
    std::size_t old_count = 0;
    std::size_t new_start = 0;
    std::size_t new_count = 0;
    bool operator==(const HunkHeader&) const = default;
};

// "@@ -a[,b] +c[,d] @@" with anything after the closing "@@"; combined "@@@" headers and
// malformed numbers give nothing.
std::optional<HunkHeader> hunk_header(std::string_view line);

// One side of a header ("-12,3" or "+4"): the word must begin with `sign`; a missing count is 1.
std::optional<HunkRange> range(std::string_view token, char sign);

// An unsigned decimal as git writes it, with an optional leading "+"; empty text, other signs,
// trailing bytes and values that do not fit give nothing.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace velto::native_diff_view

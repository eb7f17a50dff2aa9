/*
 * Decodes, checks, repairs and transforms UTF-8 held in plain byte strings, without using the
 * locale. One strict decoder underlies validation, trimming, control detection and full
 * lower-casing, so they agree on where a character ends and what counts as invalid. Callers walk a
 * text by passing a byte position that the decoder moves forward, past bad bytes too, which is
 * what lets their loops end. Lower-casing beyond ASCII relies on the included tables, whose row
 * types are declared here.
 */
#include "util/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace velto::unicode {

namespace {

// Maps every `stride`-th code point from `first` to `last` by adding `delta`. With first 0x100,
// last 0x12E, delta 1 and stride 2, 0x102 becomes 0x103 while 0x101 is left alone. The lookup in
// `to_lower` needs the runs sorted by `first` and not overlapping.
struct LowerRun {
    char32_t first;
    char32_t last;
    std::int32_t delta;
    std::int32_t stride;
};
// A code point whose lower case is a sequence; only the first `count` entries of `lower` are used.
struct LowerMulti {
    char32_t cp;
    char32_t lower[3];
    int count;
};
#include "util/unicode_lower_table.inc"

// Length of the valid sequence starting at `pos`, or 0 with `bad` set to the length of the
// maximal invalid subpart.
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& bad, char32_t& cp) {
    // `pos` must lie inside `s`. For E2 82 AC the value grows from 0x2 to 0x82 to 0x20AC and the
    // result is 3.
    auto b0 = static_cast<unsigned char>(s[pos]);
    bad = 1;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t need;
    char32_t value;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte sequences start at C2. Stray
    // continuation bytes and anything above F4 fall through to the last branch as one bad byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0F;
        // After E0 a lower second byte would be an overlong form; after ED a higher one would
        // encode a surrogate.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07;
        // The same for four bytes: F0 needs 90 or more to reach 0x10000, and F4 at most 8F to stay
        // within 0x10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (pos + i >= s.size()) return 0;
        auto b = static_cast<unsigned char>(s[pos + i]);
        // Only the first continuation byte has the narrowed range.
        unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
        value = (value << 6) | (b & 0x3F);
        // Counts the bytes accepted so far. E2 82 41 fails at 41 with `bad` 2, so the next decode
        // starts at 41 and the letter survives; ED A0 fails at once with `bad` 1.
        bad = i + 1;
    }
    cp = value;
    return need + 1;
}

}  // namespace

// Needs `pos` below the text's size and moves it by at least one byte. A bad subpart yields a
// single kReplacement, however many bytes it spans.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
    std::size_t bad;
    char32_t cp;
    std::size_t len = sequence_length(text, pos, bad, cp);
    if (len == 0) {
        pos += bad;
        return kReplacement;
    }
    pos += len;
    return cp;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0, bad;
    char32_t cp;
    while (pos < bytes.size()) {
        std::size_t len = sequence_length(bytes, pos, bad, cp);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    // Surrogates and values past the Unicode range have no UTF-8 form; replacing them keeps the
    // appended bytes valid.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string from_utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t start = pos;
        char32_t cp = next_code_point(bytes, pos);
        // kReplacement comes back for bad bytes and for a replacement character really in the
        // text. Length alone cannot tell them apart: a cut-off F0 9F 98 is three bytes too.
        if (cp == kReplacement && !(pos - start == 3 && bytes.substr(start, 3) == "\xEF\xBF\xBD")) {
            append_utf8(out, kReplacement);
        } else {
            out.append(bytes.substr(start, pos - start));
        }
    }
    return out;
}

bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Tests code points, not bytes: 0x85 as a continuation byte is no control, while U+0085 is. Tab
// and line breaks count as controls.
bool has_control(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (is_control(next_code_point(text, pos))) return true;
    }
    return false;
}

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Decoding moves a trial position, so `pos` still points at the first character to keep
        // when the loop breaks.
        std::size_t next = pos;
        if (!is_white_space(next_code_point(text, next))) break;
        pos = next;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    // Walk forward once and remember where the last non-space code point ended: UTF-8 cannot be
    // decoded backwards safely when it may hold invalid bytes.
    std::size_t pos = 0, end = 0;
    while (pos < text.size()) {
        char32_t cp = next_code_point(text, pos);
        // For "a b  " `end` stops at 3, keeping the inner space; a text of white space alone
        // leaves it 0 and gives an empty view.
        if (!is_white_space(cp)) end = pos;
    }
    return text.substr(0, end);
}

// The result is a view into the caller's bytes and must not outlive them.
std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes of multi-byte characters lie outside A to Z, so UTF-8 passes through unchanged.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        char32_t cp = next_code_point(text, pos);
        if (cp < 0x80) {
            out.push_back(cp >= 'A' && cp <= 'Z' ? static_cast<char>(cp + 32) : static_cast<char>(cp));
            continue;
        }
        // Looked up before the runs, so a sequence wins over a single mapping for the same code
        // point.
        auto multi = std::find_if(std::begin(kLowerMulti), std::end(kLowerMulti),
                                  [cp](const LowerMulti& m) { return m.cp == cp; });
        if (multi != std::end(kLowerMulti)) {
            for (int i = 0; i < multi->count; ++i) append_utf8(out, multi->lower[i]);
            continue;
        }
        // Finds the first run starting after `cp`; the one before it is the only run that can hold
        // `cp`, and there is none if this is already the first.
        auto run = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                                    [](char32_t c, const LowerRun& r) { return c < r.first; });
        if (run != std::begin(kLowerRuns)) {
            --run;
            if (cp <= run->last && (cp - run->first) % run->stride == 0) {
                append_utf8(out, static_cast<char32_t>(static_cast<std::int32_t>(cp) + run->delta));
                continue;
            }
        }
        // Without a mapping the original bytes are copied, so invalid input stays as it was
        // instead of becoming a replacement character.
        out.append(text.substr(start, pos - start));
    }
    return out;
}

// Compares bytes, so case matters. An empty key matches any text, and an empty list matches none.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        if (text.find(key) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace velto::unicode

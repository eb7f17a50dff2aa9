#pragma once
// UTF-8 text helpers. Every rule here works on code points, never on the C locale, because the
// text comes from users, file names and git output in any language.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velto::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

bool is_valid_utf8(std::string_view bytes);

// Each maximal invalid subsequence becomes one U+FFFD, as the Unicode standard recommends.
std::string from_utf8_lossy(std::string_view bytes);

// Decodes the code point at `pos` and advances past it; an invalid sequence yields U+FFFD and
// advances by the length of its maximal subpart (at least one byte).
char32_t next_code_point(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);
// General category Cc: U+0000–U+001F and U+007F–U+009F.
bool is_control(char32_t cp);
bool has_control(std::string_view text);

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Full Unicode lower-casing (one code point may become several).
std::string to_lower(std::string_view text);
// Only "A"–"Z" change; byte positions stay where they were.
std::string ascii_lower(std::string_view text);

// Whether any of the keys occurs in the text, byte for byte.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> keys);

}  // namespace velto::unicode

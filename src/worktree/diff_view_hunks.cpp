/*
 * Recognises hunk-header lines of a unified diff and reads their line ranges. hunk_header checks
 * the opening marker, has the next three words cut out and passes two of them to range. A line
 * that fails any step yields no value, which build_document treats as an ordinary line.
 */
#include "worktree/diff_view_hunks.h"

#include <string>
#include <vector>

#include "util/unicode.h"

namespace velto::native_diff_view {

namespace {

// Words separated by Unicode white space, as a diff line may carry any of it after the numbers.
std::vector<std::string_view> words(std::string_view text, std::size_t limit) {
    // The results are views into `text` and must not outlive it.
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    std::size_t word_start = std::string_view::npos;
    while (pos < text.size() && out.size() < limit) {
        std::size_t at = pos;
        char32_t cp = unicode::next_code_point(text, pos);
        if (unicode::is_white_space(cp)) {
            if (word_start != std::string_view::npos) {
                out.push_back(text.substr(word_start, at - word_start));
                word_start = std::string_view::npos;
            }
        } else if (word_start == std::string_view::npos) {
            word_start = at;
        }
    }
    // The last word may end with the text instead of white space, so it is added here.
    if (word_start != std::string_view::npos && out.size() < limit) out.push_back(text.substr(word_start));
    return out;
}

}  // namespace

// "-12,3" gives start 12 and count 3. Without a comma the count is 1, so "+7" means one line at 7.
std::optional<HunkRange> range(std::string_view token, char sign) {
    if (token.empty() || token.front() != sign) return std::nullopt;
    token.remove_prefix(1);
    std::size_t comma = token.find(',');
    auto start = parse_decimal<std::size_t>(token.substr(0, comma));
    if (!start) return std::nullopt;
    if (comma == std::string_view::npos) return HunkRange{*start, 1};
    auto count = parse_decimal<std::size_t>(token.substr(comma + 1));
    if (!count) return std::nullopt;
    return HunkRange{*start, *count};
}

std::optional<HunkHeader> hunk_header(std::string_view line) {
    if (line.size() <= 2 || !line.starts_with("@@ ")) return std::nullopt;
    // Only three words matter; git's function context after them is never split.
    auto parts = words(line.substr(3), 3);
    // The closing marker must be a word of its own: "@@ -1 +1 @@ f()" passes, "@@ -1 +1 @@f()"
    // does not.
    if (parts.size() < 3 || parts[2] != "@@") return std::nullopt;
    auto old_side = range(parts[0], '-');
    auto new_side = range(parts[1], '+');
    if (!old_side || !new_side) return std::nullopt;
    return HunkHeader{old_side->start, old_side->count, new_side->start, new_side->count};
}

}  // namespace velto::native_diff_view

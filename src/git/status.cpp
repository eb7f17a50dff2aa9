/*
 * Cuts the NUL-separated output into pieces, then walks them once in order. Header pieces fill the
 * branch fields and entry pieces become RepoFiles, while pieces of other kinds are passed over. A
 * rename or copy takes two pieces, so the walk moves its own index forward past the second. The
 * helpers work on views into the caller's text; whatever goes into the result is copied, so the
 * result may outlive that text.
 */
#include "git/status.h"

#include <charconv>

#include "util/unicode.h"

namespace velto {

namespace {

// Splits at single spaces into at most `max_parts`; the last part keeps the rest with its spaces.
std::vector<std::string_view> split_parts(std::string_view piece, std::size_t max_parts) {
    std::vector<std::string_view> parts;
    // One place is held back for the rest, so a limit of 9 makes at most 8 cuts and a path such as
    // "my file.txt" in the ninth part stays whole.
    while (parts.size() + 1 < max_parts) {
        std::size_t space = piece.find(' ');
        if (space == std::string_view::npos) break;
        parts.push_back(piece.substr(0, space));
        piece.remove_prefix(space + 1);
    }
    parts.push_back(piece);
    return parts;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos, next = pos;
        if (unicode::is_white_space(unicode::next_code_point(text, next))) {
            pos = next;
            continue;
        }
        // Stops with `pos` on the blank that ended the word, which the outer loop then skips; so
        // runs of blanks never give an empty word.
        while (pos < text.size()) {
            next = pos;
            if (unicode::is_white_space(unicode::next_code_point(text, next))) break;
            pos = next;
        }
        words.push_back(text.substr(start, pos - start));
    }
    return words;
}

// Strips the sign, then wants digits to the very end: "+3" with '+' gives 3, while "+", "3x" and a
// number too large for 32 bits all give 0.
std::uint32_t count_after(std::string_view word, char sign) {
    while (!word.empty() && word.front() == sign) word.remove_prefix(1);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || end != word.data() + word.size() || word.empty()) return 0;
    return value;
}

// The order of the tests decides when the two columns differ: "AD" gives "a", "RD" gives "d" and
// "RM" gives "r". A copy has no letter of its own and falls through to "m".
std::string status_letter(std::string_view xy) {
    if (xy.find('A') != std::string_view::npos) return "a";
    if (xy.find('D') != std::string_view::npos) return "d";
    if (xy.find('R') != std::string_view::npos) return "r";
    return "m";
}

// A header's value as git wrote it. Only ASCII blanks go: a branch may end in a character that
// Unicode calls white space (U+0085), and a name trimmed of it names another branch.
std::string header_value(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return std::string(value);
}

RepoFile with_display(RepoFile file) {
    // decoded_path is filled only for invalid bytes; left empty, it makes display() fall back to
    // `path`.
    if (!unicode::is_valid_utf8(file.path)) file.decoded_path = unicode::from_utf8_lossy(file.path);
    return file;
}

}  // namespace

ParsedStatus parse_status(std::string_view text) {
    ParsedStatus result;
    std::vector<std::string_view> pieces;
    for (std::size_t pos = 0; pos <= text.size();) {
        std::size_t nul = text.find('\0', pos);
        if (nul == std::string_view::npos) nul = text.size();
        // Empty pieces, such as the one after the final NUL, are dropped here, so the loop below
        // can call piece.front() without a check.
        if (nul > pos) pieces.push_back(text.substr(pos, nul - pos));
        pos = nul + 1;
    }

    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string_view piece = pieces[i];
        if (piece.size() > 13 && piece.starts_with("# branch.head ")) {
            result.branch = header_value(piece.substr(14));
        } else if (piece.size() >= 18 && piece.starts_with("# branch.upstream ")) {
            result.upstream = header_value(piece.substr(18));
        } else if (piece.size() >= 12 && piece.starts_with("# branch.ab ")) {
            auto words = split_white_space(piece.substr(12));
            // "+2 -5" gives ahead 2 and behind 5; with any other number of words both counts stay
            // 0.
            if (words.size() == 2) {
                result.ahead = count_after(words[0], '+');
                result.behind = count_after(words[1], '-');
            }
        } else if (piece.starts_with("? ")) {
            result.files.push_back(with_display({std::string(piece.substr(2)), "a", false, true, std::nullopt}));
        } else if (piece.front() == '1' || piece.front() == '2' || piece.front() == 'u') {
            const char kind = piece.front();
            std::optional<std::string> orig;
            // The source path of a rename or copy is a piece of its own: consume it here so it is
            // never read as an entry, whatever happens to this one.
            if (kind == '2' && i + 1 < pieces.size()) orig = std::string(pieces[++i]);
            // An ordinary entry has nine fields and an unmerged one eleven, path last. A rename
            // has ten but is also cut into nine, so its last part holds the score and the path
            // together, as in "R100 new name.txt".
            auto parts = split_parts(piece, kind == 'u' ? 11 : 9);
            if (parts.size() < 8) continue;
            std::string path;
            if (kind == '1') {
                path = std::string(parts.back());
            } else if (kind == '2') {
                if (parts.size() >= 9) {
                    // Cuts only at the first space, after the score: "R100 new name.txt" gives
                    // "new name.txt".
                    std::size_t space = parts[8].find(' ');
                    if (space != std::string_view::npos) path = std::string(parts[8].substr(space + 1));
                }
            } else if (parts.size() >= 11) {
                path = std::string(parts[10]);
            }
            RepoFile file;
            file.path = std::move(path);
            if (kind == 'u') {
                // A conflict is reported as unstaged whatever its two letters say, and `staged`
                // keeps its default of false.
                file.status = std::string(1, 'c');
                file.unstaged = true;
            } else {
                std::string_view xy = parts[1];
                file.status = status_letter(xy);
                // The first letter is the index side and the second the work tree side, with '.'
                // for unchanged: ".M" is unstaged only, "M." staged only, and "MM" sets both
                // flags.
                file.staged = !xy.empty() && xy[0] != '.';
                file.unstaged = xy.size() > 1 && xy[1] != '.';
                if (kind == '2') file.orig_path = std::move(orig);
            }
            result.files.push_back(with_display(std::move(file)));
        }
    }
    return result;
}

}  // namespace velto

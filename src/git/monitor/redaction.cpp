// `native_monitor`'s redaction: the one pass every git text takes before a user sees it.
#include "git/monitor/redaction.h"

#include <algorithm>
#include <array>

#include "util/unicode.h"

namespace velto::native_monitor {

namespace {

// ASCII letters, digits, "+", "-" and "." only, so the walk back from "://" stops at a space, a
// bracket or any byte of a multi-byte character.
bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// Where the address that starts at `from` ends: white space, a quote, "<", ">" or a backquote.
std::size_t address_end(std::string_view text, std::size_t from) {
    // Steps by whole code points, so white space outside ASCII ends an address too and `pos` never
    // lands inside a character.
    std::size_t pos = from;
    while (pos < text.size()) {
        char c = text[pos];
        if (c == '"' || c == '\'' || c == '<' || c == '>' || c == '`') return pos;
        std::size_t next = pos;
        if (unicode::is_white_space(unicode::next_code_point(text, next))) return pos;
        pos = next;
    }
    return text.size();
}

std::string redact_addresses(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t rest = 0;
    for (;;) {
        std::size_t sep = text.find("://", rest);
        if (sep == std::string_view::npos) {
            out.append(text.substr(rest));
            return out;
        }
        // The walk back stops at `rest`, so text already copied to `out` is not taken twice.
        std::size_t scheme = sep;
        while (scheme > rest && is_scheme_char(text[scheme - 1])) --scheme;
        out.append(text.substr(rest, scheme - rest));
        std::size_t authority = sep + 3;
        std::size_t end = address_end(text, authority);
        std::string_view address = text.substr(authority, end - authority);
        std::size_t authority_len = std::min(address.find_first_of("/?#"), address.size());
        std::size_t at = address.substr(0, authority_len).rfind('@');
        std::size_t host = at == std::string_view::npos ? 0 : at + 1;
        out.append(text.substr(scheme, authority - scheme));
        std::size_t hidden = address.find_first_of("?#", host);
        if (hidden == std::string_view::npos) {
            out.append(address.substr(host));
        } else {
            out.append(address.substr(host, hidden - host));
            out.append("[参数已隐藏]");
        }
        // The character that ended the address is left for the next round, which copies it with
        // the text that follows.
        rest = end;
    }
}

constexpr std::array<std::string_view, 5> kKeywords = {"authorization:", "password=", "password:", "token=",
                                                       "token:"};

// Keeps the line up to and including the keyword that ends first and drops all after it:
// "Token=abc password=x" becomes "Token=[凭据已隐藏]". Offsets found in `lowered` hold in `line`
// because ASCII lowering keeps every byte's place.
std::string redact_line(std::string_view line) {
    std::string lowered = unicode::ascii_lower(line);
    std::size_t cut = std::string_view::npos;
    for (auto keyword : kKeywords) {
        std::size_t at = lowered.find(keyword);
        if (at != std::string::npos) cut = std::min(cut, at + keyword.size());
    }
    if (cut == std::string_view::npos) return std::string(line);
    return std::string(line.substr(0, cut)) + "[凭据已隐藏]";
}

}  // namespace

std::string safe_error(std::string_view text) {
    std::string addresses = redact_addresses(text);
    std::string_view rest(addresses);
    std::string out;
    out.reserve(addresses.size());
    bool first = true;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        // Only a "\r" that stands before a "\n" is dropped.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Newlines go between lines, so blank lines inside the text survive, while one final
        // newline is lost: "a\n" gives "a".
        if (!first) out.push_back('\n');
        first = false;
        out.append(redact_line(line));
    }
    return out;
}

}  // namespace velto::native_monitor

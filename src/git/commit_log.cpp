#include "git/commit_log.h"

#include <cstring>

#include "util/unicode.h"

namespace velto {

namespace {

bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Where the first byte that is not UTF-8 stands, from `pos` on, or npos. Mostly ASCII text is
// checked eight bytes at a time; this runs over every byte of a huge log.
std::size_t first_invalid_utf8(std::string_view text, std::size_t pos) {
    const std::size_t n = text.size();
    while (pos < n) {
        if (pos + 8 <= n) {
            std::uint64_t chunk;
            std::memcpy(&chunk, text.data() + pos, 8);
            if ((chunk & 0x8080808080808080ull) == 0) {
                pos += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        std::size_t start = pos;
        if (unicode::next_code_point(text, pos) == unicode::kReplacement &&
            text.substr(start, pos - start) != "\xEF\xBF\xBD") {
            return start;
        }
    }
    return std::string_view::npos;
}

// White space trimming for text already known to be valid UTF-8, touching only the ends.
std::string_view trim_valid(std::string_view text) {
    while (!text.empty()) {
        auto c = static_cast<unsigned char>(text.front());
        if (c < 0x80) {
            if (!ascii_space(c)) break;
            text.remove_prefix(1);
            continue;
        }
        std::size_t next = 0;
        if (!unicode::is_white_space(unicode::next_code_point(text, next))) break;
        text.remove_prefix(next);
    }
    while (!text.empty()) {
        auto c = static_cast<unsigned char>(text.back());
        if (c < 0x80) {
            if (!ascii_space(c)) break;
            text.remove_suffix(1);
            continue;
        }
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t next = start;
        if (!unicode::is_white_space(unicode::next_code_point(text, next))) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

}  // namespace

void ParentIds::iterator::advance() {
    std::size_t pos = 0;
    while (pos < rest_.size() && ascii_space(static_cast<unsigned char>(rest_[pos]))) ++pos;
    if (pos == rest_.size()) {
        word_ = {};
        at_end_ = true;
        return;
    }
    std::size_t end = pos;
    while (end < rest_.size() && !ascii_space(static_cast<unsigned char>(rest_[end]))) ++end;
    word_ = rest_.substr(pos, end - pos);
    rest_.remove_prefix(end);
    at_end_ = false;
}

CommitList CommitList::parse(std::string log_output) {
    auto data = std::make_shared<Data>();
    data->text = std::move(log_output);
    const std::string_view text = data->text;

    // A record with bytes that are not UTF-8 (an author name written in Latin-1) gets a repaired
    // copy of its own; the rest of the log is used as it was read, so one such byte costs its
    // record and not a second copy of the whole log. The separators are ASCII and never part of a
    // broken sequence, so repairing record by record gives what repairing the whole text would.
    struct Repaired {
        std::size_t begin;  // the record in `text`
        std::size_t at;     // its repair in `repaired`
        std::size_t size;
    };
    std::vector<Repaired> repairs;
    for (std::size_t bad = first_invalid_utf8(text, 0); bad != std::string_view::npos;) {
        const std::size_t sep = text.rfind('\x1e', bad);
        const std::size_t begin = sep == std::string_view::npos ? 0 : sep + 1;
        const std::size_t end = std::min(text.find('\x1e', bad), text.size());
        const std::string fixed = unicode::from_utf8_lossy(text.substr(begin, end - begin));
        repairs.push_back({begin, data->repaired.size(), fixed.size()});
        data->repaired += fixed;
        bad = end < text.size() ? first_invalid_utf8(text, end) : std::string_view::npos;
    }
    const std::string_view repaired = data->repaired;
    data->commits.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\x1e')));

    std::size_t pos = 0;
    std::size_t next_repair = 0;
    while (pos < text.size()) {
        const char* sep = static_cast<const char*>(std::memchr(text.data() + pos, '\x1e', text.size() - pos));
        std::size_t end = sep ? static_cast<std::size_t>(sep - text.data()) : text.size();
        std::string_view raw = text.substr(pos, end - pos);
        if (next_repair < repairs.size() && repairs[next_repair].begin == pos) {
            raw = repaired.substr(repairs[next_repair].at, repairs[next_repair].size);
            ++next_repair;
        }
        std::string_view record = trim_valid(raw);
        pos = end + 1;

        std::string_view fields[4];
        bool complete = true;
        for (auto& field : fields) {
            std::size_t unit = record.find('\x1f');
            if (unit == std::string_view::npos) {
                complete = false;
                break;
            }
            field = record.substr(0, unit);
            record.remove_prefix(unit + 1);
        }
        // Whatever follows the fourth separator is the subject, further separators included.
        if (!complete || fields[0].empty()) continue;
        data->commits.push_back({fields[0], ParentIds(fields[1]), record, fields[2], fields[3]});
    }
    CommitList list;
    list.data_ = std::move(data);
    return list;
}

}  // namespace velto

#include "git/commit_log.h"

#include <cstring>

#include "util/unicode.h"

namespace velto {

namespace {

bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Mostly ASCII text is checked eight bytes at a time; this runs over every byte of a huge log.
bool valid_utf8_fast(std::string_view text) {
    std::size_t pos = 0;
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
            return false;
        }
    }
    return true;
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
    if (valid_utf8_fast(log_output)) {
        data->text = std::move(log_output);
    } else {
        data->text = unicode::from_utf8_lossy(log_output);
        std::string().swap(log_output);
    }
    std::string_view text = data->text;
    data->commits.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\x1e')));

    std::size_t pos = 0;
    while (pos < text.size()) {
        const char* sep = static_cast<const char*>(std::memchr(text.data() + pos, '\x1e', text.size() - pos));
        std::size_t end = sep ? static_cast<std::size_t>(sep - text.data()) : text.size();
        std::string_view record = trim_valid(text.substr(pos, end - pos));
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

CommitList CommitList::copy_of(std::span<const Commit> commits) {
    auto data = std::make_shared<Data>();
    std::size_t total = 0;
    for (const auto& c : commits) {
        total += c.hash.size() + c.parents.text().size() + c.subject.size() + c.author.size() + c.date.size();
    }
    data->text.reserve(total);  // no reallocation below, so the views stay valid
    auto keep = [&](std::string_view field) {
        std::size_t at = data->text.size();
        data->text.append(field);
        return std::string_view(data->text).substr(at, field.size());
    };
    data->commits.reserve(commits.size());
    for (const auto& c : commits) {
        std::string_view hash = keep(c.hash);
        ParentIds parents(keep(c.parents.text()));
        std::string_view subject = keep(c.subject);
        std::string_view author = keep(c.author);
        data->commits.push_back({hash, parents, subject, author, keep(c.date)});
    }
    CommitList list;
    list.data_ = std::move(data);
    return list;
}

}  // namespace velto

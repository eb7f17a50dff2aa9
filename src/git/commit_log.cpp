#include "git/commit_log.h"

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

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

namespace {

// The records of one piece of the log (whole records: it starts at a record's first byte), into
// `out`, which has room for every record the piece holds; how many were written. `repaired` is
// the piece's own: pieces are parsed side by side.
std::size_t parse_piece(std::string_view text, std::string& repaired_bytes, Commit* out) {
    // A record with bytes that are not UTF-8 (an author name written in Latin-1) gets a repaired
    // copy of its own; the rest of the log is used as it was read, so one such byte costs its
    // record and not a second copy of the whole log. The separators are ASCII and never part of a
    // broken sequence, so repairing record by record gives what repairing the whole text would.
    struct Repaired {
        std::size_t begin;  // the record in `text`
        std::size_t at;     // its repair in `repaired_bytes`
        std::size_t size;
    };
    std::vector<Repaired> repairs;
    for (std::size_t bad = first_invalid_utf8(text, 0); bad != std::string_view::npos;) {
        const std::size_t sep = text.rfind('\x1e', bad);
        const std::size_t begin = sep == std::string_view::npos ? 0 : sep + 1;
        const std::size_t end = std::min(text.find('\x1e', bad), text.size());
        const std::string fixed = unicode::from_utf8_lossy(text.substr(begin, end - begin));
        repairs.push_back({begin, repaired_bytes.size(), fixed.size()});
        repaired_bytes += fixed;
        bad = end < text.size() ? first_invalid_utf8(text, end) : std::string_view::npos;
    }
    const std::string_view repaired = repaired_bytes;

    std::size_t written = 0;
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
        std::construct_at(out + written++, Commit{fields[0], ParentIds(fields[1]), record, fields[2], fields[3]});
    }
    return written;
}

// A large history is hundreds of megabytes, and the window shows nothing before its last record
// is read: the pieces are parsed side by side. A thread is worth it only for a piece this large.
constexpr std::size_t kPieceBytes = std::size_t(2) << 20;
constexpr std::size_t kMostPieces = 8;

// Where each piece begins, and the text's end last: every piece but the last ends just after a
// record separator.
std::vector<std::size_t> piece_bounds(std::string_view text) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t pieces = std::clamp<std::size_t>(text.size() / kPieceBytes, 1, std::min(cores, kMostPieces));
    std::vector<std::size_t> bounds{0};
    for (std::size_t k = 1; k < pieces; ++k) {
        const std::size_t from = std::max(bounds.back(), k * (text.size() / pieces));
        const void* sep = from < text.size() ? std::memchr(text.data() + from, '\x1e', text.size() - from) : nullptr;
        const std::size_t at = sep ? static_cast<std::size_t>(static_cast<const char*>(sep) - text.data()) + 1 : text.size();
        if (at < text.size()) bounds.push_back(at);
    }
    bounds.push_back(text.size());
    return bounds;
}

// Runs `task(k)` for every k below `n`, side by side; a thread the system refuses runs its task
// here instead. What a task throws is thrown here, once all have ended.
template <typename Task>
void side_by_side(std::size_t n, const Task& task) {
    std::vector<std::exception_ptr> errors(n);
    auto guarded = [&](std::size_t k) {
        try {
            task(k);
        } catch (...) {
            errors[k] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(n);
    std::vector<std::size_t> here{0};
    for (std::size_t k = 1; k < n; ++k) {
        try {
            threads.emplace_back(guarded, k);
        } catch (const std::system_error&) {
            here.push_back(k);
        }
    }
    for (std::size_t k : here) guarded(k);
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

}  // namespace

CommitList CommitList::parse(std::string log_output) {
    auto data = std::make_shared<Data>();
    data->text = std::move(log_output);
    const std::string_view text = data->text;

    const std::vector<std::size_t> bounds = piece_bounds(text);
    const std::size_t pieces = bounds.size() - 1;
    auto piece = [&](std::size_t k) { return text.substr(bounds[k], bounds[k + 1] - bounds[k]); };

    // Each piece gets a slot for every record it can hold (one a separator, and one unended
    // record at the end), so that the pieces write straight into the list; the slots of records
    // that are skipped are closed up afterwards.
    std::vector<std::size_t> slots(pieces + 1, 0);
    side_by_side(pieces, [&](std::size_t k) {
        const std::string_view p = piece(k);
        slots[k + 1] = static_cast<std::size_t>(std::count(p.begin(), p.end(), '\x1e')) + 1;
    });
    for (std::size_t k = 0; k < pieces; ++k) slots[k + 1] += slots[k];
    data->commits.reset(static_cast<Commit*>(::operator new(slots[pieces] * sizeof(Commit))));
    data->repaired.resize(pieces);
    std::vector<std::size_t> written(pieces, 0);
    side_by_side(pieces, [&](std::size_t k) {
        written[k] = parse_piece(piece(k), data->repaired[k], data->commits.get() + slots[k]);
    });
    Commit* const commits = data->commits.get();
    std::size_t count = written[0];
    for (std::size_t k = 1; k < pieces; ++k) {
        const Commit* from = commits + slots[k];
        if (from != commits + count) std::copy(from, from + written[k], commits + count);  // down: ranges may overlap
        count += written[k];
    }
    data->count = count;
    CommitList list;
    list.data_ = std::move(data);
    return list;
}

}  // namespace velto

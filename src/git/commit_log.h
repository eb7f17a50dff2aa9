#pragma once
// The commit log of a snapshot. A log of 10^6 commits is a few hundred megabytes of text, so the
// commits do not own copies of their fields: every text is a view into the log output, which the
// list keeps alive. Copying a list (or the snapshot holding it) shares that buffer.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace velto {

// The first 7 characters of a commit id, the way lists and messages show it; a view into `id`.
inline std::string_view short_id(std::string_view id) { return id.substr(0, 7); }

// The parent ids of a commit as git prints them for "%P": ids separated by white space.
class ParentIds {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string_view*;
        using reference = std::string_view;
        iterator() = default;
        iterator(std::string_view rest) : rest_(rest) { advance(); }
        std::string_view operator*() const { return word_; }
        iterator& operator++() {
            advance();
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            advance();
            return old;
        }
        bool operator==(const iterator& o) const { return word_.data() == o.word_.data() && at_end_ == o.at_end_; }

    private:
        void advance();
        std::string_view rest_, word_;
        bool at_end_ = true;
    };

    ParentIds() = default;
    explicit ParentIds(std::string_view text) : text_(text) {}
    iterator begin() const { return iterator(text_); }
    iterator end() const { return iterator(); }
    bool empty() const { return begin() == end(); }
    std::size_t size() const { return static_cast<std::size_t>(std::distance(begin(), end())); }
    std::string_view operator[](std::size_t i) const { return *std::next(begin(), static_cast<std::ptrdiff_t>(i)); }
    std::string_view front() const { return *begin(); }
    std::vector<std::string> to_vector() const { return {begin(), end()}; }
    std::string_view text() const { return text_; }
    bool operator==(const ParentIds& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }

private:
    std::string_view text_;
};

// One log entry. The texts live as long as the CommitList (or Snapshot) they came from.
struct Commit {
    std::string_view hash;     // full id
    ParentIds parents;         // first parent first; empty for a root commit
    std::string_view subject;
    std::string_view author;   // "%an <%ae>"
    std::string_view date;     // strict ISO 8601 author date ("%aI")

    bool operator==(const Commit&) const = default;
};

// An immutable list of commits in log order that owns the text its commits point into.
class CommitList {
public:
    CommitList() = default;

    // Parses "log" output in the snapshot's format (fields separated by 0x1f, records ended by
    // 0x1e), taking ownership of the bytes. A record holding bytes that are not UTF-8 is read
    // from a repaired copy of that record.
    static CommitList parse(std::string log_output);

    std::size_t size() const { return data_ ? data_->count : 0; }
    bool empty() const { return size() == 0; }
    const Commit& operator[](std::size_t i) const { return data_->commits.get()[i]; }
    const Commit* begin() const { return data_ ? data_->commits.get() : nullptr; }
    const Commit* end() const { return begin() + size(); }
    const Commit& front() const { return (*this)[0]; }
    const Commit& back() const { return (*this)[size() - 1]; }
    std::span<const Commit> span() const { return {begin(), size()}; }
    operator std::span<const Commit>() const { return span(); }
    // Whether both lists share the same parsed data (a reused log).
    bool same_data(const CommitList& o) const { return data_ == o.data_; }

private:
    struct Data {
        std::string text;
        std::vector<std::string> repaired;  // by piece of `text`: its records that were not UTF-8, repaired
        // Room taken whole and filled by the threads that parse the pieces of the log: a vector
        // would clear all of it first, on one thread, and the pages of 10^6 commits are found and
        // cleared one at a time.
        struct Free {
            void operator()(Commit* commits) const { ::operator delete(commits); }
        };
        std::unique_ptr<Commit, Free> commits;
        std::size_t count = 0;
    };
    std::shared_ptr<const Data> data_;
};

}  // namespace velto

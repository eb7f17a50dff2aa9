#pragma once
// A list that counts its changes. Every change draws a new revision from one counter of the
// process, so two lists of a type that show the same revision hold the same entries: a reader
// that keeps the revision it last saw knows whether anything changed without comparing a long
// list every frame. Reading goes through the const interface (or the plain vector it converts
// to); every way of changing the list raises the revision, `edit` included.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace velto {

namespace detail {
inline std::atomic<std::uint64_t> list_revisions{0};
}  // namespace detail

template <class T>
class RevisionedList {
public:
    using value_type = T;
    using size_type = std::size_t;
    using const_iterator = typename std::vector<T>::const_iterator;
    using iterator = const_iterator;
    using const_reference = const T&;
    using reference = const T&;

    RevisionedList() = default;
    explicit RevisionedList(std::vector<T> items) : items_(std::move(items)), revision_(next()) {}
    RevisionedList(const RevisionedList&) = default;
    RevisionedList& operator=(const RevisionedList&) = default;
    // The emptied source gets a revision of its own.
    RevisionedList(RevisionedList&& other) noexcept
        : items_(std::move(other.items_)), revision_(std::exchange(other.revision_, next())) {
        other.items_.clear();
    }
    RevisionedList& operator=(RevisionedList&& other) noexcept {
        if (this == &other) return *this;
        items_ = std::move(other.items_);
        revision_ = std::exchange(other.revision_, next());
        other.items_.clear();
        return *this;
    }
    RevisionedList& operator=(std::vector<T> items) {
        items_ = std::move(items);
        revision_ = next();
        return *this;
    }

    std::uint64_t revision() const { return revision_; }
    const std::vector<T>& items() const { return items_; }
    operator const std::vector<T>&() const { return items_; }

    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    size_type size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const T& operator[](size_type i) const { return items_[i]; }
    const T& front() const { return items_.front(); }
    const T& back() const { return items_.back(); }

    // The entries to change in place; the revision is raised now, before the change.
    std::vector<T>& edit() {
        revision_ = next();
        return items_;
    }
    void push_back(T item) { edit().push_back(std::move(item)); }
    void clear() { edit().clear(); }
    const_iterator erase(const_iterator at) { return edit().erase(at); }
    const_iterator insert(const_iterator at, T item) { return edit().insert(at, std::move(item)); }

    friend bool operator==(const RevisionedList& a, const RevisionedList& b) { return a.items_ == b.items_; }
    friend bool operator==(const RevisionedList& a, const std::vector<T>& b) { return a.items_ == b; }

private:
    static std::uint64_t next() { return ++detail::list_revisions; }

    std::vector<T> items_;
    std::uint64_t revision_ = next();
};

}  // namespace velto

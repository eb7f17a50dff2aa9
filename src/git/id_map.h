#pragma once
// Flat hash tables keyed by commit ids. A history of 10^6 commits is looked up by id millions of
// times while its lanes and branch walks are computed, so the tables probe linearly in one array
// and hash only the ends of an id (commit ids are hexadecimal digests; their first and last bytes
// already differ between commits).
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "git/commit_log.h"

namespace velto {

inline std::uint64_t id_hash(std::string_view id) {
    std::uint64_t a = 0, b = 0;
    const std::size_t n = id.size();
    if (n >= 8) {
        std::memcpy(&a, id.data(), 8);
        std::memcpy(&b, id.data() + n - 8, 8);
    } else if (n > 0) {
        std::memcpy(&a, id.data(), n);
    }
    std::uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ull) ^ n) * 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 31);
}

// A small map from id to value that grows and shrinks as entries come and go (the open lanes of a
// layout). The ids are views: their text must outlive the map.
template <class V>
class IdMap {
public:
    explicit IdMap(std::size_t expected = 8) { rehash(std::bit_ceil(std::max<std::size_t>(16, expected * 2))); }

    std::size_t size() const { return size_; }

    const V* find(std::string_view id) const {
        for (std::size_t i = home(id_hash(id));; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (!s.used) return nullptr;
            if (s.key == id) return &s.value;
        }
    }

    // False (and nothing changes) when the id is already there.
    bool insert(std::string_view id, V value) {
        if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
        const std::uint64_t h = id_hash(id);
        for (std::size_t i = home(h);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (!s.used) {
                s = {id, value, h, true};
                ++size_;
                return true;
            }
            if (s.key == id) return false;
        }
    }

    // Removes the id; answers whether it was there, and its value in `out`.
    bool take(std::string_view id, V& out) {
        std::size_t i = home(id_hash(id));
        for (;; i = (i + 1) & mask_) {
            if (!slots_[i].used) return false;
            if (slots_[i].key == id) break;
        }
        out = slots_[i].value;
        // Backward shift: later entries of the same probe run move up, so no tombstones pile up.
        for (std::size_t j = (i + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
            const std::size_t k = home(slots_[j].hash);
            const bool movable = i <= j ? (k <= i || k > j) : (k <= i && k > j);
            if (movable) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i].used = false;
        --size_;
        return true;
    }

private:
    struct Slot {
        std::string_view key;
        V value{};
        std::uint64_t hash = 0;
        bool used = false;
    };
    std::size_t home(std::uint64_t h) const { return static_cast<std::size_t>(h) & mask_; }
    void rehash(std::size_t capacity) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        size_ = 0;
        for (const Slot& s : old) {
            if (!s.used) continue;
            std::size_t i = home(s.hash);
            while (slots_[i].used) i = (i + 1) & mask_;
            slots_[i] = s;
            ++size_;
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

// The position of every commit of a list by its id, in four bytes a slot. Built once per list;
// the commits must outlive it. A repeated id answers its first position.
class CommitIndex {
public:
    static constexpr std::uint32_t npos = std::numeric_limits<std::uint32_t>::max();

    CommitIndex() = default;
    explicit CommitIndex(std::span<const Commit> commits) : commits_(commits) {
        const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, commits.size() * 2));
        slots_.assign(capacity, npos);
        mask_ = capacity - 1;
        for (std::size_t c = 0; c < commits.size(); ++c) {
            std::size_t i = static_cast<std::size_t>(id_hash(commits[c].hash)) & mask_;
            for (;; i = (i + 1) & mask_) {
                if (slots_[i] == npos) {
                    slots_[i] = static_cast<std::uint32_t>(c);
                    break;
                }
                if (commits_[slots_[i]].hash == commits[c].hash) break;
            }
        }
    }

    std::uint32_t find(std::string_view id) const {
        if (slots_.empty()) return npos;
        for (std::size_t i = static_cast<std::size_t>(id_hash(id)) & mask_;; i = (i + 1) & mask_) {
            const std::uint32_t c = slots_[i];
            if (c == npos || commits_[c].hash == id) return c;
        }
    }

    std::size_t bytes() const { return slots_.capacity() * sizeof(std::uint32_t); }

private:
    std::span<const Commit> commits_;
    std::vector<std::uint32_t> slots_;
    std::size_t mask_ = 0;
};

}  // namespace velto

#pragma once
// A small thread-safe cache whose every entry carries the stamp it was read under: a lookup names
// the stamp the caller holds now, and only an entry read under exactly that stamp answers. So an
// entry can never outlive what it depends on, whoever asks. At most `bound` keys are kept, the
// least recently used going first. Callers store only what succeeded; a stamp that cannot be
// trusted is not looked up or stored at all.
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

namespace velto {

template <class Key, class Stamp, class Value>
class StampedCache {
public:
    explicit StampedCache(std::size_t bound) : bound_(bound) {}

    // The value kept for `key` when it was stored under `stamp`; none otherwise. A hit makes the
    // key the most recently used; a stale entry stays where it is until its key is stored again.
    std::optional<Value> find(const Key& key, const Stamp& stamp) {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->key != key) continue;
            if (it->stamp != stamp) return std::nullopt;
            entries_.splice(entries_.begin(), entries_, it);
            return it->value;
        }
        return std::nullopt;
    }

    // Keeps `value` for `key` under `stamp`, in place of whatever the key held, as the most
    // recently used key. False when the key already held this very stamp: a caller that must act
    // once per stamp learns it in the same step as it records it.
    bool store(Key key, Stamp stamp, Value value) {
        std::lock_guard lock(mutex_);
        bool fresh = true;
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->key != key) continue;
            fresh = it->stamp != stamp;
            entries_.erase(it);
            break;
        }
        entries_.push_front({std::move(key), std::move(stamp), std::move(value)});
        if (entries_.size() > bound_) entries_.pop_back();
        return fresh;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    struct Entry {
        Key key;
        Stamp stamp;
        Value value;
    };

    std::mutex mutex_;
    std::list<Entry> entries_;  // most recently used first, one entry per key
    const std::size_t bound_;
};

}  // namespace velto

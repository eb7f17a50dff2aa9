#pragma once
// Schedulers and timers take their time from a Clock so tests can move time by hand.
#include <chrono>
#include <mutex>

namespace velto {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};

class SteadyClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
};

// Process-wide real clock for code that is not handed one.
const Clock& steady_clock();

class ManualClock final : public Clock {
public:
    explicit ManualClock(Instant start = Instant{} + std::chrono::hours(1)) : now_(start) {}
    Instant now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void advance(Duration d) {
        std::lock_guard lock(mutex_);
        now_ += d;
    }
    void set(Instant t) {
        std::lock_guard lock(mutex_);
        now_ = t;
    }

private:
    mutable std::mutex mutex_;
    Instant now_;
};

}  // namespace velto

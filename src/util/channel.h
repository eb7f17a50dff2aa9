#pragma once
// One-way channel between threads. Background threads only send; the GUI thread polls with
// try_recv once per frame, so it never blocks on a result. Dropping the receiving end is how the
// GUI thread says a result is no longer wanted: from then on `send` answers false, and a thread
// with more work queued for that receiver stops there.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace velto {

// Called after every send, from the sending thread: the window uses it to wake its event loop.
// Setting another (or none) returns only once no call of the one before is still running.
void set_channel_wakeup(void (*wake)());
void channel_wakeup();

enum class RecvStatus { Value, Empty, Disconnected };

template <class T>
struct RecvResult {
    RecvStatus status = RecvStatus::Empty;
    std::optional<T> value;
    explicit operator bool() const { return status == RecvStatus::Value; }
};

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::deque<T> queue;
    int senders = 0;
    int receivers = 0;
};
}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)), quiet_(other.quiet_) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        std::swap(quiet_, other.quiet_);
        return *this;
    }
    ~Sender() { detach(); }

    // False when no receiving end is left: the value is dropped and nobody will ask again.
    // Callers with nothing more to do may ignore the answer.
    bool send(T value) const {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receivers == 0) return false;
            state_->queue.push_back(std::move(value));
        }
        channel_wakeup();
        return true;
    }

    // As `send`, but the window is not woken, now or when this sender goes: an answer that changes
    // nothing on screen waits for the next frame that comes anyway.
    bool send_quietly(T value) {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) return false;
        state_->queue.push_back(std::move(value));
        quiet_ = true;
        return true;
    }

private:
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            --state_->senders;
        }
        state_.reset();
        if (!quiet_) channel_wakeup();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
    bool quiet_ = false;  // it delivered quietly, and goes quietly
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }
    Receiver(const Receiver& other) : state_(other.state_) { attach(); }
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Receiver() { detach(); }

    // A queued value comes out even after every sender is gone; only then is the channel disconnected.
    RecvResult<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) {
            RecvResult<T> r{RecvStatus::Value, std::move(state_->queue.front())};
            state_->queue.pop_front();
            return r;
        }
        return {state_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty, std::nullopt};
    }

    // Whether try_recv would answer other than Empty, without taking anything.
    bool ready() const {
        std::lock_guard lock(state_->mutex);
        return !state_->queue.empty() || state_->senders == 0;
    }

private:
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
    }
    void detach() {
        if (!state_) return;
        std::deque<T> unread;
        {
            std::lock_guard lock(state_->mutex);
            // What nobody will read goes now rather than with the last sender (outside the lock).
            if (--state_->receivers == 0) unread.swap(state_->queue);
        }
        state_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace velto

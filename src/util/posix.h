// Small pieces of POSIX shared by the modules that talk to the kernel directly.
#pragma once

#include <string>
#include <utility>

namespace velto {

// Owns one file descriptor; closes it when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

// The system's text for an errno value; thread-safe, unlike strerror.
std::string system_error_text(int code);

}  // namespace velto

// Small pieces of POSIX shared by the modules that talk to the kernel directly.
#pragma once

#include <spawn.h>

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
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

// The bytes of `file` (its target, when it is a link) when it is a regular file of at most `limit`
// bytes; none when it does not exist. Opened without blocking, so a FIFO or a device in its place
// answers at once: with EINVAL, as a file larger than `limit` answers EFBIG and a failed read its
// errno. Files that other programs own (git's) are read through this, never with a stream that
// would wait on a FIFO or read /dev/zero until memory runs out.
std::expected<std::optional<std::string>, int> read_regular_file(const std::filesystem::path& file, std::size_t limit);

// Spawn attributes for a child in a process group of its own (so it is ended with everything it
// starts) with no signal blocked, since the program blocks its stop signals for the thread that
// takes them, and each of `at_default` back at its default action. Destroyed by the caller.
void init_group_spawn_attr(posix_spawnattr_t& attr, std::initializer_list<int> at_default);

}  // namespace velto

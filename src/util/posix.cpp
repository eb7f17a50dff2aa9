/*
 * Wraps the kernel calls where a forgotten detail leaks a descriptor, hangs a read or hands a
 * child the wrong signal state. The bounded read leaves closing to `Fd` on each way out, and hands
 * errors back as plain errno values that `system_error_text` can turn into words.
 */
#include "util/posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstring>

namespace velto {

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    // Marked empty so that a second reset or the destructor cannot close a number the kernel has
    // since given to another file.
    fd_ = -1;
}

std::string system_error_text(int code) {
    char buffer[256];
    // This strerror_r returns the text, which may lie outside `buffer`, so the return value is
    // used.
    return std::string(strerror_r(code, buffer, sizeof buffer));
}

std::expected<std::optional<std::string>, int> read_regular_file(const std::filesystem::path& file, std::size_t limit) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        // ENOTDIR means a parent in the path is no folder, so the file cannot exist either.
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
        return std::unexpected(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(EFBIG);
    // The size is only a hint: the file may grow while it is read, so the limit holds on the read.
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        // One byte beyond the size lets an unchanged file reach its end without growing the
        // buffer. With limit 10 and a 4-byte file the buffer goes 5, 10, 11 if the file keeps
        // growing; a full 11 proves it too large.
        if (got == bytes.size()) {
            if (bytes.size() > limit) return std::unexpected(EFBIG);
            bytes.resize(std::min(limit + 1, bytes.size() * 2));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > limit) return std::unexpected(EFBIG);
    bytes.resize(got);
    return std::optional<std::string>(std::move(bytes));
}

void init_group_spawn_attr(posix_spawnattr_t& attr, std::initializer_list<int> at_default) {
    posix_spawnattr_init(&attr);
    sigset_t no_signals, default_signals;
    sigemptyset(&no_signals);
    sigemptyset(&default_signals);
    for (int signal : at_default) sigaddset(&default_signals, signal);
    posix_spawnattr_setsigmask(&attr, &no_signals);
    posix_spawnattr_setsigdefault(&attr, &default_signals);
    // Group 0 makes the child the leader of a new group whose id is its own pid.
    posix_spawnattr_setpgroup(&attr, 0);
    // Without its flag here, each setting above would be ignored at the spawn.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace velto

/*
 * Replaces and reads whole files through POSIX calls, handing failures back as values. A write
 * runs in a fixed order: folder, temporary, flush, rename, folder flush; the target is not touched
 * before the rename, and a failure up to there removes the temporary and names the step. Errors
 * travel through errno, so each is captured before any clean-up call can overwrite it.
 */
#include "util/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velto::atomic_file {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::expected<void, std::error_code> write_temporary(const fs::path& temp, std::string_view bytes,
                                                     TempMode mode) {
    // O_NOFOLLOW makes a symbolic link under the temporary's name an error instead of writing
    // through it.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    flags |= mode == TempMode::Exclusive ? O_EXCL : O_TRUNC;
    int fd = ::open(temp.c_str(), flags, 0600);
    if (fd < 0) return std::unexpected(last_error());
    // A stale temporary keeps its old mode through O_TRUNC; set it before any byte goes in.
    bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0;
    // The chain stops at its first failure, so errno still belongs to that call; closing could
    // change it.
    std::error_code error = ok ? std::error_code() : last_error();
    // A failed close can mean lost data, so it fails the write, but it does not replace an earlier
    // error.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = last_error();
    }
    if (!ok) return std::unexpected(error);
    return {};
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // If 4 of 10 bytes went out, the next round offers the remaining 6. Empty input makes no
        // call and succeeds.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

std::expected<std::string, std::error_code> read_file(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::error_code error = last_error();
            ::close(fd);
            return std::unexpected(error);
        }
        // Zero bytes read is the end of the file, so an empty file gives an empty string, not an
        // error.
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::expected<bool, std::error_code> file_exists(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0) return true;
    // stat follows links, so a link to a missing file also counts as absent, as does a file in a
    // missing folder.
    if (errno == ENOENT) return false;
    return std::unexpected(last_error());
}

fs::path folder_of(const fs::path& target) {
    fs::path parent = target.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

std::expected<void, WriteError> write(const fs::path& target, std::string_view bytes,
                                      const fs::path& temp, TempMode mode) {
    fs::path folder = folder_of(target);
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The error code decides, because a folder that already exists is no failure.
    if (ec) return std::unexpected(WriteError{WriteError::Step::Folder, folder, ec});

    if (auto written = write_temporary(temp, bytes, mode); !written) {
        // Also removes a stale file that blocked exclusive creation, so the next save can go on.
        ::unlink(temp.c_str());
        return std::unexpected(WriteError{WriteError::Step::Temporary, temp, written.error()});
    }
    // Rename replaces the target in one step only within one file system, hence the temporary in
    // the same folder.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        std::error_code error = last_error();
        ::unlink(temp.c_str());
        return std::unexpected(WriteError{WriteError::Step::Rename, target, error});
    }
    sync_folder(folder);
    return {};
}

}  // namespace velto::atomic_file

/*
 * Ties a folder to a file inside it by writing the folder's device and inode there, and later
 * recognises the folder by recomputing that text and comparing. Creation and check build the line
 * with the same function, so a change to its format makes folders marked earlier unrecognisable.
 * Everything works on an open folder descriptor, so renaming the folder's path between calls does
 * not redirect them. The age test and the listing give a caller what it needs to decide about
 * leftovers.
 */
#include "util/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "util/atomic_file.h"
#include "util/format.h"

namespace velto::private_folder {

namespace {

// What the proof of the folder `st` says: a line no file of a user's holds by chance.
std::string proof_line(const struct stat& st) {
    // The closing newline matters because `proof` compares by prefix: without it inode 12 would
    // also match a line written for inode 123.
    return format("velto private folder {} {}\n", static_cast<std::uint64_t>(st.st_dev),
                  static_cast<std::uint64_t>(st.st_ino));
}

}  // namespace

std::expected<Fd, int> mark(int dir, const char* name) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) return std::unexpected(errno);
    Fd file(::openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return std::unexpected(errno);
    if (!atomic_file::write_all(file.get(), proof_line(st))) {
        // Saved first, since unlinkat may overwrite errno.
        const int error = errno;
        ::unlinkat(dir, name, 0);
        return std::unexpected(error);
    }
    return file;
}

std::optional<Proof> proof(int dir, const char* name) {
    struct stat folder {};
    if (::fstat(dir, &folder) != 0 || !S_ISDIR(folder.st_mode)) return std::nullopt;
    Fd file(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return std::nullopt;
    struct stat st {};
    // Checked before the buffer is allocated, so its size is bounded by kMaxProof.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxProof) {
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        // Reading at explicit offsets leaves the descriptor's own position at the start for
        // whoever receives it in `Proof`.
        const ssize_t n = ::pread(file.get(), bytes.data() + got, bytes.size() - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file became shorter after fstat; the buffer is then cut to what arrived.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    const std::string line = proof_line(folder);
    if (!bytes.starts_with(line)) return std::nullopt;
    return Proof{std::move(file), bytes.substr(line.size())};
}

bool older_than(int dir, std::chrono::seconds age) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) return false;
    using namespace std::chrono;
    // A folder's modification time moves when entries are added, removed or renamed, not when a
    // file already in it is written to.
    const system_clock::time_point changed(
        duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
    return system_clock::now() - changed >= age;
}

// An empty result can also mean that the folder could not be listed.
std::vector<std::string> entries_of(int dir) {
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it gets and closedir closes it, so a duplicate is handed
    // over and `dir` stays open for the caller.
    const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return names;
    }
    // The copy shares the reading position of `dir`, which an earlier listing left at the end.
    ::rewinddir(d);
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    return names;
}

}  // namespace velto::private_folder

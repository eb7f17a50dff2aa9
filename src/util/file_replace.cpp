#include "util/file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "util/atomic_file.h"

namespace velto::file_replace {

namespace fs = std::filesystem;

namespace {

std::mutex g_hook_mutex;
std::function<void(file_replace_testing::Moment, const fs::path&)> g_hold;  // tests only
std::optional<std::size_t> g_write_limit;                                   // tests only

void hold(file_replace_testing::Moment moment, const fs::path& path) {
    std::function<void(file_replace_testing::Moment, const fs::path&)> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_hold;
    }
    if (hook) hook(moment, path);
}

std::optional<std::size_t> write_limit() {
    std::lock_guard lock(g_hook_mutex);
    return g_write_limit;
}

// Where a rename can go: the same device, and the same mount where the kernel tells it (a bind
// mount of the same file system refuses a rename from outside it).
struct Place {
    dev_t dev = 0;
    std::optional<std::uint64_t> mount;
};

std::optional<Place> place_of(const fs::path& folder) {
    struct statx sx {};
    if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) return std::nullopt;
    Place p;
    p.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    if (sx.stx_mask & STATX_MNT_ID) p.mount = sx.stx_mnt_id;
    return p;
}

bool same_place(const fs::path& a, const fs::path& b) {
    auto pa = place_of(a), pb = place_of(b);
    if (!pa || !pb || pa->dev != pb->dev) return false;
    return !pa->mount || !pb->mount || *pa->mount == *pb->mount;
}

bool private_name(std::string_view name) { return name.starts_with(kPrefix) || name.starts_with(kBesidePrefix); }

// Whether the folder open in `dir` was left by a program that ended; its lock, taken here, stays
// with `dir` while it is removed.
bool stray(int dir) {
    struct stat st {};
    if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    using namespace std::chrono;
    const system_clock::time_point changed(
        duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
    if (system_clock::now() - changed < kStrayAge) return false;  // a time ahead of the clock too
    return ::flock(dir, LOCK_EX | LOCK_NB) == 0;
}

// Gives the open file `fd` the permission bits and, where the process may, the owner and group
// of `like`. The owner goes first: a change of owner clears the set-user-id bits.
std::expected<void, int> keep_owner_and_mode(int fd, const struct stat& like) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return std::unexpected(errno);
    if (now.st_uid != like.st_uid || now.st_gid != like.st_gid) {
        if (::fchown(fd, like.st_uid, like.st_gid) != 0) {
            if (errno != EPERM) return std::unexpected(errno);
            // Not the owner, then at least the group, where the user belongs to it.
            (void)::fchown(fd, static_cast<uid_t>(-1), like.st_gid);
        }
    }
    if (::fchmod(fd, like.st_mode & 07777) != 0) return std::unexpected(errno);
    return {};
}

// Writes `part` (which begins at `offset` of the whole) within the test's limit.
bool write_part(int fd, std::string_view part, std::size_t offset) {
    if (auto limit = write_limit(); limit && offset + part.size() > *limit) {
        const std::size_t room = *limit > offset ? *limit - offset : 0;
        (void)atomic_file::write_all(fd, part.substr(0, room));
        errno = ENOSPC;
        return false;
    }
    return atomic_file::write_all(fd, part);
}

}  // namespace

Scratch::Scratch(Scratch&& other) noexcept : path_(std::move(other.path_)), lock_(std::move(other.lock_)) {
    other.path_.clear();
}

Scratch::~Scratch() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::expected<Scratch, int> Scratch::make_in(const fs::path& parent, std::string_view prefix) {
    remove_strays(parent);
    std::string name = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(name.data())) return std::unexpected(errno);
    Fd dir(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        const int error = errno;
        ::rmdir(name.c_str());
        return std::unexpected(error);
    }
    // A file system without locks cannot say the folder is in use; nobody takes it for a stray
    // there either.
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::rmdir(name.c_str());
        return std::unexpected(EWOULDBLOCK);
    }
    return Scratch(fs::path(name), std::move(dir));
}

std::expected<Scratch, int> Scratch::make(const fs::path& preferred, const fs::path& folder) {
    if (!preferred.empty() && same_place(preferred, folder)) {
        auto made = make_in(preferred, kPrefix);
        // A git folder that takes no new entry (read-only, say) still leaves the file's own; a full
        // disk is the same disk there.
        if (made || disk_full(made.error())) return made;
    }
    return make_in(folder, kBesidePrefix);
}

void remove_strays(const fs::path& parent) {
    Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;
    std::vector<std::string> candidates;
    if (DIR* d = ::fdopendir(::dup(dir.get()))) {
        while (dirent* e = ::readdir(d)) {
            if (private_name(e->d_name)) candidates.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    for (const std::string& name : candidates) {
        // O_NOFOLLOW with O_DIRECTORY: a link of that name is never entered.
        Fd folder(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder || !stray(folder.get())) continue;
        std::error_code ignored;
        fs::remove_all(parent / name, ignored);
    }
}

std::expected<void, int> write_new(const fs::path& file, std::string_view bytes, const struct stat* like) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, like ? 0600 : 0666);
    if (fd < 0) return std::unexpected(errno);
    int error = 0;
    if (like) {
        if (auto kept = keep_owner_and_mode(fd, *like); !kept) error = kept.error();
    }
    const std::size_t half = bytes.size() / 2;
    if (error == 0 && !write_part(fd, bytes.substr(0, half), 0)) error = errno;
    if (error == 0) {
        hold(file_replace_testing::Moment::Writing, file);
        if (!write_part(fd, bytes.substr(half), half)) error = errno;
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(file.c_str());
        return std::unexpected(error);
    }
    return {};
}

std::expected<void, int> settle(const fs::path& file, const struct stat& like) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    if (auto kept = keep_owner_and_mode(fd.get(), like); !kept) return std::unexpected(kept.error());
    if (::fsync(fd.get()) != 0) return std::unexpected(errno);
    return {};
}

std::expected<Placed, int> put_in_place(const fs::path& finished, const fs::path& target, bool target_absent,
                                        const std::function<bool()>& unchanged) {
    hold(file_replace_testing::Moment::Finished, finished);
    if (!unchanged()) return Placed::Changed;
    if (!target_absent) {
        if (::rename(finished.c_str(), target.c_str()) != 0) return std::unexpected(errno);
    } else if (::renameat2(AT_FDCWD, finished.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return Placed::Changed;
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return std::unexpected(errno);
        // A file system without the exclusive rename: a hard link claims the name just as surely.
        if (::link(finished.c_str(), target.c_str()) == 0) {
            ::unlink(finished.c_str());
        } else {
            if (errno == EEXIST) return Placed::Changed;
            if (errno != EPERM && errno != ENOTSUP) return std::unexpected(errno);
            // Neither: the name is looked at once more, as close before the rename as can be.
            struct stat st {};
            if (::lstat(target.c_str(), &st) == 0) return Placed::Changed;
            if (errno != ENOENT) return std::unexpected(errno);
            if (::rename(finished.c_str(), target.c_str()) != 0) return std::unexpected(errno);
        }
    }
    atomic_file::sync_folder(atomic_file::folder_of(target));
    return Placed::Done;
}

bool disk_full(int error) { return error == ENOSPC || error == EDQUOT; }

std::string reason(int error) {
    if (error == ENOSPC) return "磁盘空间不足";
    if (error == EDQUOT) return "磁盘配额已用完";
    return system_error_text(error);
}

}  // namespace velto::file_replace

namespace velto::file_replace_testing {
void set_hold(std::function<void(Moment, const std::filesystem::path&)> hook) {
    std::lock_guard lock(file_replace::g_hook_mutex);
    file_replace::g_hold = std::move(hook);
}
void set_write_limit(std::optional<std::size_t> bytes) {
    std::lock_guard lock(file_replace::g_hook_mutex);
    file_replace::g_write_limit = bytes;
}
}  // namespace velto::file_replace_testing

#include "repos/delete/delete_fs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace velto::native_repo_delete::detail {

bool Reading::is_dir() const { return S_ISDIR(mode); }
bool Reading::is_regular() const { return S_ISREG(mode); }

bool Reading::same_state(const Reading& o) const {
    return identity == o.identity && is_dir() == o.is_dir() && size == o.size && created == o.created &&
           modified == o.modified && changed == o.changed;
}

namespace {

WallTime wall(const struct statx_timestamp& t) {
    return {static_cast<std::int64_t>(t.tv_sec), t.tv_nsec};
}

}  // namespace

std::expected<Reading, int> read_at(int dirfd, const char* name) {
    struct statx sx;
    const unsigned mask = STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID;
    int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT;
    if (*name == '\0') flags |= AT_EMPTY_PATH;
    if (::statx(dirfd, name, flags, mask, &sx) != 0) return std::unexpected(errno);
    Reading r;
    r.mode = sx.stx_mode;
    r.uid = sx.stx_uid;
    r.identity = {static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)), sx.stx_ino};
    r.size = sx.stx_size;
    if (sx.stx_mask & STATX_BTIME) r.created = wall(sx.stx_btime);
    if (sx.stx_mask & STATX_MTIME) r.modified = wall(sx.stx_mtime);
    r.changed = wall(sx.stx_ctime);
    if (sx.stx_mask & STATX_MNT_ID) r.mount_id = sx.stx_mnt_id;
    if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) r.mount_root = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    constexpr std::uint64_t kFlags = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    if ((sx.stx_attributes_mask & kFlags) == kFlags) r.flagged = (sx.stx_attributes & kFlags) != 0;
    return r;
}

std::expected<Fd, int> open_at(int dirfd, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(dirfd, name, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    return Fd(fd);
}

namespace {

std::expected<PathHandle, int> handle_of(std::expected<Fd, int> fd) {
    if (!fd) return std::unexpected(fd.error());
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(errno);
    return PathHandle{std::move(*fd), st.st_mode,
                      {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                      static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

std::expected<PathHandle, int> path_handle_at(int dirfd, const char* name) {
    return handle_of(open_at(dirfd, name, O_PATH | O_NOFOLLOW));
}

std::expected<Fd, int> open_folder(const PathHandle& handle) {
    if (!S_ISDIR(handle.mode)) return std::unexpected(ENOTDIR);
    return open_at(handle.fd.get(), ".", O_RDONLY | O_DIRECTORY);
}

std::expected<Fd, int> open_file(const PathHandle& handle, int dirfd, const char* name) {
    if (!S_ISREG(handle.mode)) return std::unexpected(EINVAL);
    const std::string magic = "/proc/self/fd/" + std::to_string(handle.fd.get());
    auto fd = open_at(AT_FDCWD, magic.c_str(), O_RDONLY | O_NOCTTY);
    if (fd || fd.error() != ENOENT) return fd;
    // No /proc: the name is opened again, and only a regular file of the same identity is kept.
    fd = open_at(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd) return fd;
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode) ||
        FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} != handle.identity) {
        return std::unexpected(ESTALE);
    }
    return fd;
}

namespace {

// From "/" down, each component opened below the one before with O_PATH|O_NOFOLLOW and `flags`;
// the identity of each level goes to `chain` when given.
std::expected<Fd, int> walk(std::string_view abs_path, int flags, std::vector<FileIdentity>* chain) {
    if (abs_path.empty() || abs_path.front() != '/') return std::unexpected(EINVAL);
    auto current = open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
    auto note = [&]() -> bool {
        if (!chain) return true;
        struct stat st;
        if (::fstat(current->get(), &st) != 0) return false;
        chain->push_back({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
        return true;
    };
    if (!current) return current;
    if (!note()) return std::unexpected(errno);
    for (std::string_view part : components(abs_path)) {
        if (part == "..") return std::unexpected(EINVAL);
        std::string name(part);
        auto next = open_at(current->get(), name.c_str(), O_PATH | O_NOFOLLOW | flags);
        if (!next) return next;
        current = std::move(next);
        if (!note()) return std::unexpected(errno);
    }
    return current;
}

}  // namespace

std::expected<Fd, int> walk_to_folder(std::string_view abs_path) { return walk(abs_path, O_DIRECTORY, nullptr); }

std::expected<std::vector<FileIdentity>, int> identity_chain(std::string_view abs_path, Fd* end) {
    // Without O_DIRECTORY the last component may be a file; a file or a link on the way still
    // ends the walk (ENOTDIR), as nothing can be opened below it.
    std::vector<FileIdentity> chain;
    auto entry = walk(abs_path, 0, &chain);
    if (!entry) return std::unexpected(entry.error());
    if (end) *end = std::move(*entry);
    return chain;
}

std::optional<std::string> canonical(const std::string& path) {
    if (path.empty()) return std::nullopt;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    ::free(resolved);
    return out;
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        if (!part.empty() && part != ".") out.push_back(part);
        pos = end + 1;
    }
    return out;
}

std::string normalised(std::string_view path) {
    std::string out;
    for (std::string_view part : components(path)) {
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

bool path_inside(std::string_view inner, std::string_view outer) {
    if (outer == "/") return !inner.empty() && inner.front() == '/';
    if (!inner.starts_with(outer)) return false;
    return inner.size() == outer.size() || inner[outer.size()] == '/';
}

bool path_less(std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        if (a[i] == '/') return true;
        if (b[i] == '/') return false;
        return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
}

bool undeletable_flags(int fd) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
    return (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

bool sticky_forbids(const Reading& folder, const Reading& child, uid_t euid) {
    // The superuser passes (CAP_FOWNER); otherwise only the owner of the entry or of the folder
    // may unlink from a sticky folder.
    if (!(folder.mode & S_ISVTX) || euid == 0) return false;
    return child.uid != euid && folder.uid != euid;
}

namespace {

std::string decode_mount_field(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            auto octal = [](char c) { return c >= '0' && c <= '7'; };
            if (octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
                out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

}  // namespace

std::expected<std::vector<MountEntry>, int> read_mount_table(const fs::path& mountinfo) {
    std::ifstream in(mountinfo);
    if (!in.is_open()) return std::unexpected(errno ? errno : ENOENT);
    std::vector<MountEntry> out;
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional fields] - type source super-options
        std::vector<std::string_view> fields;
        std::string_view rest = line;
        while (!rest.empty()) {
            std::size_t end = rest.find(' ');
            fields.push_back(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        if (fields.size() < 5) continue;
        MountEntry entry;
        // A line cut short still names its mount point; its id and type then match nothing.
        std::uint64_t id = 0;
        auto [end, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), id);
        if (ec == std::errc() && end == fields[0].data() + fields[0].size()) entry.id = id;
        entry.root = decode_mount_field(fields[3]);
        entry.point = decode_mount_field(fields[4]);
        auto separator = std::find(fields.begin() + std::min<std::size_t>(fields.size(), 6), fields.end(), "-");
        if (fields.end() - separator >= 4) {
            entry.type = decode_mount_field(separator[1]);
            entry.source = decode_mount_field(separator[2]);
            entry.options = std::string(separator[3]);
        }
        out.push_back(std::move(entry));
    }
    if (in.bad()) return std::unexpected(EIO);
    return out;
}

std::vector<std::string> mount_points_below(const fs::path& mountinfo, std::string_view root) {
    std::vector<std::string> out;
    auto table = read_mount_table(mountinfo);
    if (!table) return out;
    for (MountEntry& entry : *table) {
        if (path_inside(entry.point, root)) out.push_back(std::move(entry.point));
    }
    return out;
}

std::string join(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

}  // namespace velto::native_repo_delete::detail

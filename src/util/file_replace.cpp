#include "util/file_replace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "util/atomic_file.h"
#include "util/private_folder.h"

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

// The entries of a private folder that are the program's own; what the caller makes goes below
// kContent.
constexpr const char* kProofName = "velto-write";
constexpr const char* kIgnoreName = ".gitignore";
constexpr const char* kContent = "new";
constexpr const char* kAclName = "system.posix_acl_access";

// Whether `rel` names an entry below a folder and nothing else: relative, no "." or "..".
bool below(const fs::path& rel) {
    if (rel.empty() || rel.is_absolute()) return false;
    for (const fs::path& part : rel) {
        if (part.empty() || part == "." || part == "..") return false;
    }
    return true;
}

// Removes the entry `name` of the folder open at `dir`: a folder only when empty, anything else
// (a link itself, never what it points to) as it is.
void remove_entry(int dir, const char* name) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    ::unlinkat(dir, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
}

// Removes the claimed entry `rel` below the folder open at `content`, reached through real
// folders only.
void remove_claimed(int content, const fs::path& rel) {
    if (!below(rel)) return;
    Fd at;
    int folder = content;
    for (auto part = rel.begin(); std::next(part) != rel.end(); ++part) {
        at = Fd(::openat(folder, part->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!at) return;
        folder = at.get();
    }
    remove_entry(folder, rel.filename().c_str());
}

// Removes what the program made in its private folder `name` of `parent`, open at `dir`: the
// claims (the last first, so that a folder's entries go before it), then, where nothing else is
// left, its own files and the folder. Anything else found there (a file someone put in it, one
// git left under a name nobody claimed) keeps the folder with its proof: still ignored by git,
// and looked at again by the next write.
void remove_private(int parent, const char* name, int dir, const std::vector<std::string>& claims) {
    if (Fd content{::openat(dir, kContent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)}) {
        for (auto claim = claims.rbegin(); claim != claims.rend(); ++claim) remove_claimed(content.get(), *claim);
    }
    remove_entry(dir, kContent);
    for (const std::string& entry : private_folder::entries_of(dir)) {
        if (entry != kProofName && entry != kIgnoreName) return;
    }
    // The name may have been given to another folder meanwhile.
    struct stat mine {}, named {};
    if (::fstat(dir, &mine) != 0 || ::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (mine.st_dev != named.st_dev || mine.st_ino != named.st_ino) return;
    remove_entry(dir, kIgnoreName);
    remove_entry(dir, kProofName);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

// The claims a proof lists after itself, each ended by a NUL; one cut short by the end of its
// program was never made.
std::vector<std::string> claims_in(std::string_view listed) {
    std::vector<std::string> out;
    for (std::size_t end; (end = listed.find('\0')) != std::string_view::npos; listed.remove_prefix(end + 1)) {
        out.emplace_back(listed.substr(0, end));
    }
    return out;
}

// Whether the folder open at `dir` is one of the program's, left by a program that ended; its lock,
// taken here, stays with `dir` while it is removed. Its claims come into `claims`.
bool stray(int dir, std::vector<std::string>& claims) {
    if (!private_folder::older_than(dir, kStrayAge)) return false;
    auto proof = private_folder::proof(dir, kProofName);
    if (!proof || ::flock(dir, LOCK_EX | LOCK_NB) != 0) return false;
    claims = claims_in(proof->rest);
    return true;
}

// The file's access ACL; none where it has none or its file system keeps none.
std::expected<std::optional<std::string>, int> acl_of(int fd) {
    for (;;) {
        const ssize_t size = ::fgetxattr(fd, kAclName, nullptr, 0);
        std::string value(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
        const ssize_t got = size < 0 ? size : ::fgetxattr(fd, kAclName, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return value;
        }
        if (errno == ERANGE) continue;  // it grew between the two looks
        if (errno == ENODATA || errno == ENOTSUP) return std::nullopt;
        return std::unexpected(errno);
    }
}

// Gives the open file `fd` the access and, where the process may, the owner and group of `like`.
// The owner goes first: a change of owner clears the set-user-id bits. The ACL comes before the
// mode, which then sets the ACL's mask, and the bits no ACL holds (set-user-id, sticky), as they
// were. A file system that takes no ACL where the old file had one fails the write: without it
// the mode's group bits, the old mask, would be the group's own entry.
std::expected<void, int> keep_access(int fd, const Access& like) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return std::unexpected(errno);
    if (now.st_uid != like.st.st_uid || now.st_gid != like.st.st_gid) {
        if (::fchown(fd, like.st.st_uid, like.st.st_gid) != 0) {
            if (errno != EPERM) return std::unexpected(errno);
            // Not the owner, then at least the group, where the user belongs to it.
            (void)::fchown(fd, static_cast<uid_t>(-1), like.st.st_gid);
        }
    }
    if (like.acl) {
        if (::fsetxattr(fd, kAclName, like.acl->data(), like.acl->size(), 0) != 0) return std::unexpected(errno);
    } else if (::fremovexattr(fd, kAclName) != 0 && errno != ENODATA && errno != ENOTSUP) {
        // The folder's default ACL gave the new file one the old file did not have.
        return std::unexpected(errno);
    }
    if (::fchmod(fd, like.st.st_mode & 07777) != 0) return std::unexpected(errno);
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

std::expected<Access, int> access_of(int fd) {
    Access access;
    if (::fstat(fd, &access.st) != 0) return std::unexpected(errno);
    auto acl = acl_of(fd);
    if (!acl) return std::unexpected(acl.error());
    access.acl = std::move(*acl);
    return access;
}

Scratch::Scratch(Scratch&& other) noexcept
    : path_(std::move(other.path_)),
      content_(std::move(other.content_)),
      dir_(std::move(other.dir_)),
      proof_(std::move(other.proof_)),
      claims_(std::move(other.claims_)) {
    other.path_.clear();
}

Scratch::~Scratch() {
    if (path_.empty() || !dir_) return;
    Fd parent(::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent) remove_private(parent.get(), path_.filename().c_str(), dir_.get(), claims_);
}

std::expected<void, int> Scratch::claim(const fs::path& rel) {
    std::string listed = rel.string();
    if (!below(rel) || listed.find('\0') != std::string::npos) return std::unexpected(EINVAL);
    listed += '\0';
    if (!atomic_file::write_all(proof_.get(), listed)) return std::unexpected(errno);
    claims_.push_back(rel.string());
    return {};
}

std::expected<void, int> Scratch::make_folder(const fs::path& rel) {
    if (auto claimed = claim(rel); !claimed) return claimed;
    if (::mkdir((content_ / rel).c_str(), 0700) != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, int> Scratch::write(const fs::path& rel, std::string_view bytes, const Access* like) {
    if (auto claimed = claim(rel); !claimed) return claimed;
    return write_new(content_ / rel, bytes, like);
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
    auto proof = private_folder::mark(dir.get(), kProofName);
    if (!proof) {
        ::rmdir(name.c_str());
        return std::unexpected(proof.error());
    }
    // From here on the destructor removes what was made.
    Scratch scratch(fs::path(name), std::move(dir), std::move(*proof));
    // git ignores the folder and all it holds once this is on disk: a program ended in the middle
    // of a write leaves nothing that a status lists or an add takes.
    Fd ignore(::openat(scratch.dir_.get(), kIgnoreName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!ignore) return std::unexpected(errno);
    if (!atomic_file::write_all(ignore.get(), "*\n") || ::fsync(ignore.get()) != 0) return std::unexpected(errno);
    if (::mkdirat(scratch.dir_.get(), kContent, 0700) != 0) return std::unexpected(errno);
    return scratch;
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
    for (const std::string& name : private_folder::entries_of(dir.get())) {
        if (!private_name(name)) continue;
        // O_NOFOLLOW with O_DIRECTORY: a link of that name is never entered.
        Fd folder(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        std::vector<std::string> claims;
        if (!folder || !stray(folder.get(), claims)) continue;
        remove_private(dir.get(), name.c_str(), folder.get(), claims);
    }
}

std::expected<void, int> write_new(const fs::path& file, std::string_view bytes, const Access* like) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, like ? 0600 : 0666);
    if (fd < 0) return std::unexpected(errno);
    int error = 0;
    if (like) {
        if (auto kept = keep_access(fd, *like); !kept) error = kept.error();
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

std::expected<void, int> settle(const fs::path& file, const Access& like) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    if (auto kept = keep_access(fd.get(), like); !kept) return std::unexpected(kept.error());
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

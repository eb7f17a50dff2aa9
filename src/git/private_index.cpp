#include "git/private_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "util/format.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCopyName = "index";
constexpr const char* kOwnerName = "owner";
// The checksum git ends an index with: 20 bytes of SHA-1 or 32 of SHA-256; the last 32 bytes
// hold it either way.
constexpr std::size_t kTrailerBytes = 32;

constexpr const char* kLostCopy = "无法写入暂存区：暂存区的临时副本已丢失或被替换，暂存区保持原样，请重试。";

std::string copy_failure(int code) { return "无法复制暂存区：" + system_error_text(code); }

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Removes one folder's entries, never following a link, then the folder; anything that is not a
// plain entry of ours (a folder inside) stays, and so does the folder then.
void remove_folder(int parent, const char* name, int dir) {
    std::vector<std::string> names;
    if (DIR* d = ::fdopendir(::dup(dir))) {
        while (dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    for (const std::string& entry : names) ::unlinkat(dir, entry.c_str(), 0);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

// Whether the folder was left by a program that ended; its owner file, if any, stays locked in
// `owner` while it is removed. Its age comes first: the owner file is made and locked a moment
// after the folder, and a folder that young may be one being set up, its lock still free. Then its
// owner's lock, which a live copy holds and the kernel drops with the process. A folder whose owner
// file never came (a program killed between making the folder and the file) was left behind too.
bool stray(int dir, Fd& owner) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) return false;
    using namespace std::chrono;
    const system_clock::time_point changed(
        duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
    if (system_clock::now() - changed < kStrayAge) return false;  // a time ahead of the clock too
    owner = Fd(::openat(dir, kOwnerName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!owner) return errno == ENOENT;
    if (::fstat(owner.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::flock(owner.get(), LOCK_EX | LOCK_NB) == 0;
}

std::mutex g_hook_mutex;
std::function<void(const fs::path&)> g_before_owner_lock;  // tests only

void before_owner_lock(const fs::path& folder) {
    std::function<void(const fs::path&)> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_before_owner_lock;
    }
    if (hook) hook(folder);
}

}  // namespace

bool PrivateIndex::Stamp::operator==(const Stamp& o) const {
    if (exists != o.exists) return false;
    if (!exists) return true;
    return dev == o.dev && ino == o.ino && size == o.size && same_time(mtime, o.mtime) && same_time(ctime, o.ctime) &&
           trailer == o.trailer;
}

void remove_stray_private_indexes(const fs::path& index) {
    const fs::path parent = index.parent_path();
    Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;
    std::vector<std::string> candidates;
    if (DIR* d = ::fdopendir(::dup(dir.get()))) {
        while (dirent* e = ::readdir(d)) {
            if (std::string_view(e->d_name).starts_with(kPrivateIndexPrefix)) candidates.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    for (const std::string& name : candidates) {
        // O_NOFOLLOW with O_DIRECTORY: a link of that name, to a folder or not, is never entered.
        Fd folder(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        Fd owner;
        if (!folder || !stray(folder.get(), owner)) continue;
        remove_folder(dir.get(), name.c_str(), folder.get());
    }
}

std::optional<PrivateIndex::Stamp> PrivateIndex::stamp_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    Stamp s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    const std::size_t tail = static_cast<std::size_t>(std::min<off_t>(st.st_size, kTrailerBytes));
    s.trailer.resize(tail);
    std::size_t got = 0;
    while (got < tail) {
        const ssize_t n = ::pread(fd, s.trailer.data() + got, tail - got, st.st_size - off_t(tail) + off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return s;
}

std::optional<PrivateIndex::Stamp> PrivateIndex::index_now() const {
    Fd fd(::open(index_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return Stamp{};
        return std::nullopt;
    }
    return stamp_of(fd.get());
}

Result<PrivateIndex> PrivateIndex::copy_of(const fs::path& index) {
    remove_stray_private_indexes(index);
    std::string name = (index.parent_path() / (std::string(kPrivateIndexPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(name.data())) return fail(copy_failure(errno));
    const fs::path folder(name);
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        const int code = errno;
        ::rmdir(folder.c_str());
        return fail(copy_failure(code));
    }
    Fd owner(::openat(dir.get(), kOwnerName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // From here on the destructor removes the folder, whatever fails.
    PrivateIndex copy(index, folder, std::move(dir), Fd());
    if (!owner) return fail(copy_failure(errno));
    before_owner_lock(folder);
    // A file system without locks (some network mounts) cannot say the folder is in use; nobody
    // else can take it then either, so nobody removes it as a stray. A lock someone else holds, or
    // an owner file no longer in the folder, means a cleaner that does not wait for the folder's
    // age (an older program) took it meanwhile: it is not ours to use.
    if (::flock(owner.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return fail(copy_failure(EWOULDBLOCK));
    struct stat mine {}, named {};
    if (::fstat(owner.get(), &mine) != 0) return fail(copy_failure(errno));
    if (::fstatat(copy.dir_.get(), kOwnerName, &named, AT_SYMLINK_NOFOLLOW) != 0) return fail(copy_failure(errno));
    if (named.st_ino != mine.st_ino || named.st_dev != mine.st_dev) return fail(copy_failure(EEXIST));
    copy.owner_ = std::move(owner);

    Fd source(::open(index.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!source) {
        if (errno == ENOENT) return copy;  // no index yet: the copy starts missing too
        return fail(copy_failure(errno));
    }
    auto stamp = stamp_of(source.get());
    if (!stamp) return fail("无法复制暂存区：暂存区不是普通文件。");
    copy.source_ = *stamp;

    Fd target(::openat(copy.dir_.get(), kCopyName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!target) return fail(copy_failure(errno));
    // The descriptor reads the file as it was opened: git replaces the index by renaming, never
    // by writing into it, so these bytes are the stamped ones.
    off_t offset = 0;
    while (offset < stamp->size) {
        const ssize_t n = ::sendfile(target.get(), source.get(), &offset, static_cast<std::size_t>(stamp->size - offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(copy_failure(errno));
        if (n == 0) return fail(copy_failure(EIO));  // shorter than it said
    }
    const timespec times[2] = {stamp->mtime, stamp->mtime};
    if (::futimens(target.get(), times) != 0) return fail(copy_failure(errno));
    if (::fstat(target.get(), &copy.copy_) != 0) return fail(copy_failure(errno));
    copy.copy_exists_ = true;
    return copy;
}

PrivateIndex::PrivateIndex(PrivateIndex&& other) noexcept
    : index_(std::move(other.index_)),
      folder_(std::move(other.folder_)),
      dir_(std::move(other.dir_)),
      owner_(std::move(other.owner_)),
      source_(std::move(other.source_)),
      copy_(other.copy_),
      copy_exists_(other.copy_exists_) {
    other.folder_.clear();
}

PrivateIndex::~PrivateIndex() {
    if (folder_.empty() || !dir_) return;
    const fs::path parent = folder_.parent_path();
    Fd up(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up) return;
    remove_folder(up.get(), folder_.filename().c_str(), dir_.get());
}

EnvPairs PrivateIndex::env() const { return {{"GIT_INDEX_FILE", (folder_ / kCopyName).string()}}; }

PrivateIndex::Copy PrivateIndex::state() const {
    struct stat st {};
    if (::fstatat(dir_.get(), kCopyName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT && !copy_exists_ ? Copy::AsMade : Copy::Lost;
    }
    if (!S_ISREG(st.st_mode)) return Copy::Lost;
    if (!copy_exists_) return Copy::Written;
    const bool same = st.st_ino == copy_.st_ino && st.st_size == copy_.st_size && same_time(st.st_mtim, copy_.st_mtim) &&
                      same_time(st.st_ctim, copy_.st_ctim);
    return same ? Copy::AsMade : Copy::Written;
}

Result<PrivateIndex::Swap> PrivateIndex::swap_in() {
    switch (state()) {
        case Copy::AsMade: return Swap::Done;
        case Copy::Lost: return fail(kLostCopy);
        case Copy::Written: break;
    }
    fs::path lock = index_;
    lock += ".lock";
    // The rename claims index.lock only where no git holds it, with the new index already in it.
    if (::renameat2(dir_.get(), kCopyName, AT_FDCWD, lock.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return Swap::Locked;
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail("无法写入暂存区：" + system_error_text(errno));
        // A file system that cannot rename without replacing: a new hard link claims as exclusively.
        if (::linkat(dir_.get(), kCopyName, AT_FDCWD, lock.c_str(), 0) != 0) {
            if (errno == EEXIST) return Swap::Locked;
            return fail("无法写入暂存区：" + system_error_text(errno));
        }
        ::unlinkat(dir_.get(), kCopyName, 0);
    }
    const auto now = index_now();
    if (!now || !(*now == source_)) {
        ::unlink(lock.c_str());
        return Swap::IndexMoved;
    }
    if (::rename(lock.c_str(), index_.c_str()) != 0) {
        const int code = errno;
        ::unlink(lock.c_str());
        return fail("无法写入暂存区：" + system_error_text(code));
    }
    return Swap::Done;
}

namespace private_index_testing {
void before_owner_lock(std::function<void(const fs::path& folder)> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_before_owner_lock = std::move(hook);
}
}  // namespace private_index_testing

}  // namespace velto

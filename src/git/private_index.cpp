#include "git/private_index.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "git/repo_files.h"
#include "util/format.h"
#include "util/private_folder.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCopyName = "index";
// git's lock file for the copy, which a git run ended with the program may leave behind.
constexpr const char* kCopyLockName = "index.lock";
// The folder's proof (util/private_folder.h), and the file whose lock says it is in use.
constexpr const char* kOwnerName = "owner";
// The checksum git ends an index with: 20 bytes of SHA-1 or 32 of SHA-256; the last 32 bytes
// hold it either way.
constexpr std::size_t kTrailerBytes = 32;
// git 2.40 and later write the checksum as zeros where index.skipHash is on (feature.manyFiles
// turns it on), and read such an index as carrying none. The last 20 bytes are zero for either
// hash then; a real checksum that ends in 20 zero bytes is one in 2^160, and taking it for none
// costs only a comparison of the bytes.
constexpr std::size_t kZeroChecksumBytes = 20;

constexpr const char* kLostCopy = "无法写入暂存区：暂存区的临时副本已丢失或被替换，暂存区保持原样，请重试。";

std::string copy_failure(int code) { return "无法复制暂存区：" + system_error_text(code); }

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool without_checksum(std::string_view trailer) {
    return trailer.size() >= kZeroChecksumBytes &&
           std::all_of(trailer.end() - kZeroChecksumBytes, trailer.end(), [](char c) { return c == 0; });
}

// Reads exactly `size` bytes from the start of `fd`; false where it holds fewer or cannot be read.
bool read_all(int fd, char* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, out + got, size - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Whether the file open at `fd` holds `bytes` and nothing after them, read in pieces: the index
// may be large, and a difference usually shows early (the entries git changed).
bool holds_exactly(int fd, std::string_view bytes) {
    constexpr std::size_t kPiece = 1 << 20;
    std::vector<char> piece(std::min(bytes.size(), kPiece) + 1);
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t want = std::min(bytes.size() - at, kPiece);
        const ssize_t n = ::pread(fd, piece.data(), want, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (std::memcmp(piece.data(), bytes.data() + at, static_cast<std::size_t>(n)) != 0) return false;
        at += static_cast<std::size_t>(n);
    }
    for (;;) {
        const ssize_t n = ::pread(fd, piece.data(), 1, off_t(bytes.size()));
        if (n < 0 && errno == EINTR) continue;
        return n == 0;
    }
}

// The name a FUSE file system gives a file unlinked while it is still open, until the daemon has
// seen its last close (which reaches the daemon after close() has returned).
constexpr std::string_view kFuseHidden = ".fuse_hidden";

// Removes the entries the program and its git runs make in one folder (the copy and git's lock for
// it), never following a link, then its owner file and the folder; anything else found in it (a
// file someone put there) stays, and so does the folder then. `owner` is closed before its file is
// unlinked, and a FUSE daemon that has not yet seen that close (or a git run's) keeps the file as
// ".fuse_hidden…" and the folder from going: the removal waits for it a while.
void remove_folder(int parent, const char* name, int dir, Fd owner) {
    // unlinkat never follows a link, and takes no folder.
    for (const char* entry : {kCopyName, kCopyLockName}) ::unlinkat(dir, entry, 0);
    if (std::ranges::any_of(private_folder::entries_of(dir), [](const std::string& entry) {
            return entry != kOwnerName && !entry.starts_with(kFuseHidden);
        })) {
        return;
    }
    owner = Fd();
    ::unlinkat(dir, kOwnerName, 0);
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(5);
    auto pause = milliseconds(1);
    while (::unlinkat(parent, name, AT_REMOVEDIR) != 0) {
        if (errno != ENOTEMPTY && errno != EEXIST) return;
        const std::vector<std::string> left = private_folder::entries_of(dir);
        const auto hidden = [](const std::string& entry) { return entry.starts_with(kFuseHidden); };
        if (!std::all_of(left.begin(), left.end(), hidden) || steady_clock::now() > deadline) return;
        std::this_thread::sleep_for(pause);
        pause = std::min(2 * pause, milliseconds(50));
    }
}

// Whether the folder is one of the program's, left by a program that ended; its owner file stays
// locked in `owner` while it is removed. Its age comes first: the owner file is made and locked a
// moment after the folder, and a folder that young may be one being set up, its lock still free.
// Then the owner file's proof that the program made the folder (its name proves nothing: a folder
// without one stays, even one a program killed before it made the file left), and its lock, which
// a live copy holds and the kernel drops with the process.
bool stray(int dir, Fd& owner) {
    if (!private_folder::older_than(dir, kStrayAge)) return false;
    auto proof = private_folder::proof(dir, kOwnerName);
    if (!proof) return false;
    owner = std::move(proof->file);
    return ::flock(owner.get(), LOCK_EX | LOCK_NB) == 0;
}

std::mutex g_hook_mutex;
std::function<void(const fs::path&)> g_before_owner_lock, g_before_claim;  // tests only
std::atomic<bool> g_refuse_exclusive_rename{false}, g_refuse_hard_link{false};  // tests only

int exclusive_rename(int dir, const char* name, const fs::path& to) {
    if (g_refuse_exclusive_rename.load()) {
        errno = EINVAL;
        return -1;
    }
    return ::renameat2(dir, name, AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

int hard_link(int dir, const char* name, const fs::path& to) {
    if (g_refuse_hard_link.load()) {
        errno = EPERM;
        return -1;
    }
    return ::linkat(dir, name, AT_FDCWD, to.c_str(), 0);
}

void call_hook(const std::function<void(const fs::path&)>& slot, const fs::path& at) {
    std::function<void(const fs::path&)> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = slot;
    }
    if (hook) hook(at);
}

}  // namespace

bool PrivateIndex::Stamp::operator==(const Stamp& o) const {
    if (exists != o.exists) return false;
    if (!exists) return true;
    return dev == o.dev && ino == o.ino && size == o.size && same_time(mtime, o.mtime) && same_time(ctime, o.ctime) &&
           trailer == o.trailer;
}

fs::path git_lock_target(const fs::path& path) {
    std::string at = path.string();
    for (int depth = 0; depth < 5; ++depth) {
        std::error_code ec;
        const std::string link = fs::read_symlink(at, ec).string();
        if (ec) break;
        if (link.starts_with('/')) {
            at = link;
        } else {
            // The link's own name goes (with any slashes after it), its folder stays.
            std::size_t cut = at.size();
            while (cut > 0 && at[cut - 1] == '/') --cut;
            while (cut > 0 && at[cut - 1] != '/') --cut;
            at = at.substr(0, cut) + link;
        }
    }
    return at;
}

void remove_stray_private_indexes(const fs::path& index) {
    const fs::path parent = index.parent_path();
    Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;
    for (const std::string& name : private_folder::entries_of(dir.get())) {
        if (!name.starts_with(kPrivateIndexPrefix)) continue;
        // O_NOFOLLOW with O_DIRECTORY: a link of that name, to a folder or not, is never entered.
        Fd folder(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        Fd owner;
        if (!folder || !stray(folder.get(), owner)) continue;
        remove_folder(dir.get(), name.c_str(), folder.get(), std::move(owner));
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

bool PrivateIndex::index_unchanged() const {
    Fd fd(::open(target_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return errno == ENOENT && !source_.exists;
    const auto now = stamp_of(fd.get());
    if (!now || !(*now == source_)) return false;
    // Without a checksum, inode, size and times are all another git's writes may change: on a
    // file system with whole-second times, two writes within one second can end on the inode the
    // first one freed, with the same size, and leave all of them as they were. Its bytes cannot.
    return !unsummed_ || holds_exactly(fd.get(), *unsummed_);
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
    // From here on the destructor removes the folder, whatever fails (closing the owner file
    // before it goes).
    PrivateIndex copy(index, folder, std::move(dir));
    auto owner_file = private_folder::mark(copy.dir_.get(), kOwnerName);
    if (!owner_file) return fail(copy_failure(owner_file.error()));
    copy.owner_ = std::move(*owner_file);
    const int owner = copy.owner_.get();
    call_hook(g_before_owner_lock, folder);
    // A file system without locks (some network mounts) cannot say the folder is in use; nobody
    // else can take it then either, so nobody removes it as a stray. A lock someone else holds, or
    // an owner file no longer in the folder, means a cleaner that does not wait for the folder's
    // age (an older program) took it meanwhile: it is not ours to use.
    if (::flock(owner, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return fail(copy_failure(EWOULDBLOCK));
    struct stat mine {}, named {};
    if (::fstat(owner, &mine) != 0) return fail(copy_failure(errno));
    if (::fstatat(copy.dir_.get(), kOwnerName, &named, AT_SYMLINK_NOFOLLOW) != 0) return fail(copy_failure(errno));
    if (named.st_ino != mine.st_ino || named.st_dev != mine.st_dev) return fail(copy_failure(EEXIST));

    Fd source(::open(copy.target_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!source) {
        if (errno == ENOENT) return copy;  // no index yet: the copy starts missing too
        return fail(copy_failure(errno));
    }
    auto stamp = stamp_of(source.get());
    if (!stamp) return fail("无法复制暂存区：暂存区不是普通文件。");
    copy.source_ = *stamp;
    // The shared index a split one names lives in the git folder, beside every other: a run on a
    // copy that writes a new one expires the others by the user's settings, the one the index
    // needs among them. These bytes are the ones copied: an index split since anyone looked is
    // never copied either.
    if (auto split = index_is_split(source.get()); split != false) {
        return fail(split.has_value() ? "无法复制暂存区：暂存区是拆分的索引。" : "无法复制暂存区：无法读取暂存区。");
    }

    Fd target(::openat(copy.dir_.get(), kCopyName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!target) return fail(copy_failure(errno));
    // The descriptor reads the file as it was opened: git replaces the index by renaming, never
    // by writing into it, so these bytes are the stamped ones. An index without a checksum is
    // read into memory on the way, for the swap to compare it with.
    if (without_checksum(stamp->trailer)) {
        std::string bytes(static_cast<std::size_t>(stamp->size), '\0');
        if (!read_all(source.get(), bytes.data(), bytes.size())) return fail(copy_failure(EIO));
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::write(target.get(), bytes.data() + at, bytes.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(copy_failure(errno));
            at += static_cast<std::size_t>(n);
        }
        copy.unsummed_ = std::move(bytes);
    } else {
        off_t offset = 0;
        while (offset < stamp->size) {
            const ssize_t n =
                ::sendfile(target.get(), source.get(), &offset, static_cast<std::size_t>(stamp->size - offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(copy_failure(errno));
            if (n == 0) return fail(copy_failure(EIO));  // shorter than it said
        }
    }
    const timespec times[2] = {stamp->mtime, stamp->mtime};
    if (::futimens(target.get(), times) != 0) return fail(copy_failure(errno));
    if (::fstat(target.get(), &copy.copy_) != 0) return fail(copy_failure(errno));
    copy.copy_exists_ = true;
    copy.made_ = std::move(target);
    return copy;
}

PrivateIndex::PrivateIndex(PrivateIndex&& other) noexcept
    : index_(std::move(other.index_)),
      target_(std::move(other.target_)),
      folder_(std::move(other.folder_)),
      dir_(std::move(other.dir_)),
      owner_(std::move(other.owner_)),
      source_(std::move(other.source_)),
      unsummed_(std::move(other.unsummed_)),
      copy_(other.copy_),
      copy_exists_(other.copy_exists_),
      made_(std::move(other.made_)) {
    other.folder_.clear();
}

PrivateIndex::~PrivateIndex() {
    made_ = Fd();  // before the folder goes: a FUSE mount keeps an open file that was replaced
    if (folder_.empty() || !dir_) return;
    const fs::path parent = folder_.parent_path();
    Fd up(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up) return;
    remove_folder(up.get(), folder_.filename().c_str(), dir_.get(), std::move(owner_));
}

EnvPairs PrivateIndex::env() const {
    // The copy is never split (copy_of) and stays so, whatever the user's settings would make of
    // it: its runs write no shared index and so expire none; nor would they, were one written.
    return {{"GIT_INDEX_FILE", (folder_ / kCopyName).string()},
            {"GIT_CONFIG_COUNT", "2"},
            {"GIT_CONFIG_KEY_0", "core.splitIndex"},
            {"GIT_CONFIG_VALUE_0", "false"},
            {"GIT_CONFIG_KEY_1", "splitIndex.sharedIndexExpire"},
            {"GIT_CONFIG_VALUE_1", "never"}};
}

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
    call_hook(g_before_claim, index_);
    // git's lock file follows the index's links afresh each time: once they name another file,
    // the copy is of an index that is no longer the one git uses.
    if (git_lock_target(index_) != target_) return Swap::IndexMoved;
    fs::path lock = target_;
    lock += ".lock";
    // The rename claims the lock only where no git holds it, with the new index already in it. A
    // file system that cannot rename without replacing (FUSE, 9p) may still make a new hard link,
    // which claims as exclusively. Neither (or a lock on another file system than the copy's, for
    // an index linked elsewhere) leaves everything as it was.
    if (exclusive_rename(dir_.get(), kCopyName, lock) != 0) {
        if (errno == EEXIST) return Swap::Locked;
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return Swap::CannotClaim;
        if (hard_link(dir_.get(), kCopyName, lock) != 0) return errno == EEXIST ? Swap::Locked : Swap::CannotClaim;
        ::unlinkat(dir_.get(), kCopyName, 0);
    }
    if (!index_unchanged()) {
        ::unlink(lock.c_str());
        return Swap::IndexMoved;
    }
    if (::rename(lock.c_str(), target_.c_str()) != 0) {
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
void before_claim(std::function<void(const fs::path& index)> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_before_claim = std::move(hook);
}
void refuse(bool exclusive_rename, bool hard_link) {
    g_refuse_exclusive_rename = exclusive_rename;
    g_refuse_hard_link = hard_link;
}
}  // namespace private_index_testing

}  // namespace velto

#include "git/repo_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "git/private_index.h"
#include "util/posix.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

// The largest of git's small files read here (HEAD, a ref, ".git", commondir): git's own refs are
// one line, and anything longer is not a file these functions understand.
constexpr std::size_t kLineFileLimit = 64 << 10;
// The shallow boundary and the grafts: one line per commit, read whole into the log's key.
constexpr std::size_t kListFileLimit = 64 << 20;

// The first line of one of git's small files, without its line end; none when it is missing or
// cannot be read as a small regular file.
std::optional<std::string> first_line(const fs::path& file) {
    auto bytes = read_regular_file(file, kLineFileLimit);
    if (!bytes || !*bytes) return std::nullopt;
    std::string line = std::move(**bytes);
    line.resize(std::min(line.size(), line.find('\n')));
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

template <class T>
void put(std::string& out, const T& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

std::int64_t nanoseconds(const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// How far apart two writes can lie and still leave the same time. A time without a fraction finer
// than a hundredth of a second comes from a file system that keeps none (whole seconds, or two
// for FAT); the others take their times from the kernel's tick, a few milliseconds.
std::int64_t granule_ns(const timespec& t) { return t.tv_nsec % 10'000'000 == 0 ? 2'000'000'000 : 20'000'000; }

// Deeper than any ref name git writes; a tree deeper still is not one these functions read.
constexpr int kTreeDepth = 32;

// Builds one fingerprint. The moment is taken before the first stamp: a write after it gets a
// time at or after the moment, which differs from every stamp that was already a granule old.
class Stamper {
public:
    Stamper() { ::clock_gettime(CLOCK_REALTIME, &now_); }

    // Identity, size and both times of one file, through a link to its target (a shared
    // packed-refs of a second work folder made of links, a dotfile manager's HEAD): a ref written
    // by git always gets a new file (lock file renamed over the old one), an appended reflog grows.
    void file(const fs::path& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            out_ += '-';
            return;
        }
        out_ += '+';
        put(out_, st.st_dev);
        put(out_, st.st_ino);
        put(out_, st.st_mode);
        put(out_, st.st_size);
        put(out_, st.st_mtim.tv_sec);
        put(out_, st.st_mtim.tv_nsec);
        put(out_, st.st_ctim.tv_sec);
        put(out_, st.st_ctim.tv_nsec);
        for (const timespec& t : {st.st_mtim, st.st_ctim}) {
            if (nanoseconds(t) + granule_ns(t) > nanoseconds(now_)) fresh_ = true;
        }
    }

    void text(std::string_view bytes) {
        put(out_, bytes.size());
        out_.append(bytes);
    }

    // `dir` and everything below it, folders by their listing and files by their stamps, in the
    // order the folders list them (stable while nothing changes, which is all a fingerprint
    // needs). A folder gains a new time with every name written, renamed or removed in it; a file
    // written in place gets new times of its own. Links are stamped through, never walked.
    void tree(const fs::path& dir, int depth = 0) {
        file(dir);
        if (depth > kTreeDepth) return doubt();
        DIR* d = ::opendir(dir.c_str());
        if (!d) {
            // A folder that is not there is stamped as missing; one that cannot be listed is doubt.
            if (errno != ENOENT && errno != ENOTDIR) doubt();
            return;
        }
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            const fs::path child = dir / e->d_name;
            text(name);
            bool folder = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                struct stat st {};
                folder = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            if (folder) {
                tree(child, depth + 1);
            } else {
                file(child);
            }
        }
        ::closedir(d);
    }

    // What these files cannot answer for sure: the caller goes to git.
    void doubt() { doubt_ = true; }

    std::optional<std::string> take() && {
        if (fresh_ || doubt_) return std::nullopt;
        return std::move(out_);
    }

private:
    std::string out_;
    timespec now_{};
    bool fresh_ = false;
    bool doubt_ = false;
};

// HEAD, the branch file it names, packed-refs and HEAD's reflog; doubt for a HEAD this file
// reading does not follow (a symbolic ref that names another symbolic ref).
void stamp_head(Stamper& s, const GitDirs& dirs) {
    auto head = first_line(dirs.git_dir / "HEAD");
    if (!head) return s.doubt();
    s.text(*head);
    s.file(dirs.git_dir / "HEAD");
    if (head->starts_with("ref: ")) {
        const std::string ref = head->substr(5);
        if (ref.find("..") != std::string::npos) return s.doubt();
        const fs::path file = dirs.common_dir / ref;
        if (auto target = first_line(file); target && target->starts_with("ref:")) return s.doubt();
        s.file(file);
        // Refs of a linked work tree's own namespace live in its own folder.
        if (dirs.git_dir != dirs.common_dir) s.file(dirs.git_dir / ref);
    }
    s.file(dirs.common_dir / "packed-refs");
    s.file(dirs.git_dir / "logs" / "HEAD");
}

// Every work tree's HEAD file: the main one and those of the linked work trees.
std::vector<fs::path> work_tree_heads(const GitDirs& dirs) {
    std::vector<fs::path> heads{dirs.common_dir / "HEAD"};
    std::error_code ec;
    for (fs::directory_iterator it(dirs.common_dir / "worktrees", ec), end; !ec && it != end; it.increment(ec)) {
        heads.push_back(it->path() / "HEAD");
    }
    std::sort(heads.begin() + 1, heads.end());
    return heads;
}

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

constexpr std::size_t kStatBytes = 40;  // ctime, mtime (seconds, nanoseconds), dev, ino, mode, uid, gid, size

// The recorded modification second and size of each entry, read from an index whose object ids
// are `hash_bytes` long; false when the bytes are not such an index.
struct Entry {
    std::uint32_t mtime_sec;
    std::uint32_t mode;
    std::uint32_t size;
    const unsigned char* oid;
    bool skipped;  // not in the work tree (sparse checkout)
};

// An index read front to back through a window of bounded size, so that memory stays small
// whatever the file claims to be; the window only ever holds the entry being read and what the
// last read brought after it.
class IndexStream {
public:
    IndexStream(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    // The next `n` bytes, which must lie before `limit`; null past it or when they cannot be read.
    const unsigned char* need(std::size_t n, std::uint64_t limit) {
        if (n > kWindow || offset_ + n > limit) return nullptr;
        if (end_ - pos_ < n && !fill(n)) return nullptr;
        return buffer_.data() + pos_;
    }
    // The length of the NUL-terminated text starting `from` bytes ahead, ending before `limit`.
    std::optional<std::size_t> text_length(std::size_t from, std::uint64_t limit) {
        for (std::size_t scanned = from;;) {
            const unsigned char* base = need(scanned + 1, limit);  // at least one byte not yet looked at
            if (!base) return std::nullopt;
            const std::size_t available = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - pos_, limit - offset_));
            if (const void* nul = std::memchr(base + scanned, 0, available - scanned)) {
                return static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - base) - from;
            }
            scanned = available;
        }
    }
    void skip(std::size_t n) {
        pos_ += n;
        offset_ += n;
    }
    std::uint64_t offset() const { return offset_; }

private:
    // No path git writes is near this long; an entry that would need more is no index entry.
    static constexpr std::size_t kWindow = 1 << 20;

    bool fill(std::size_t n) {
        if (buffer_.empty()) buffer_.resize(2 * kWindow);
        std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
        while (end_ < n) {
            const std::uint64_t file_left = size_ - (offset_ + end_);
            if (file_left == 0) return false;
            const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - end_, file_left));
            const ssize_t got = ::read(fd_, buffer_.data() + end_, room);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            end_ += static_cast<std::size_t>(got);
        }
        return true;
    }

    int fd_;
    std::uint64_t size_;
    std::vector<unsigned char> buffer_;
    std::size_t pos_ = 0, end_ = 0;  // the window's unread part
    std::uint64_t offset_ = 0;       // the file offset of pos_
};

// Calls `f` for each entry; `entries_end`, if given, gets the offset where the entries end and the
// extensions begin.
template <class F>
bool for_each_entry(int fd, std::uint64_t size, std::size_t hash_bytes, F&& f, std::uint64_t* entries_end = nullptr) {
    if (size < 12 + hash_bytes || ::lseek(fd, 0, SEEK_SET) != 0) return false;
    IndexStream in(fd, size);
    const std::uint64_t end = size - hash_bytes;  // the trailing checksum
    const unsigned char* header = in.need(12, end);
    if (!header || std::memcmp(header, "DIRC", 4) != 0) return false;
    const std::uint32_t version = be32(header + 4);
    if (version < 2 || version > 4) return false;
    const std::uint32_t count = be32(header + 8);
    in.skip(12);
    const std::size_t fixed = kStatBytes + hash_bytes + 2;
    // Every entry takes at least its fixed part and a NUL: a count the file cannot hold is no index.
    if (std::uint64_t(count) * (fixed + 1) > end - 12) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        const unsigned char* st = in.need(fixed, end);
        if (!st) return false;
        const std::uint32_t flags = (std::uint32_t(st[fixed - 2]) << 8) | st[fixed - 1];
        std::size_t head = fixed;
        bool skipped = false;
        if (flags & 0x4000) {  // extended flags (version 3 and later)
            if (version < 3) return false;
            st = in.need(fixed + 2, end);
            if (!st) return false;
            skipped = (((std::uint32_t(st[fixed]) << 8) | st[fixed + 1]) & 0x4000) != 0;
            head += 2;
        }
        std::size_t entry_bytes = 0;
        if (version == 4) {
            // A prefix length to strip (git's offset varint), then the rest of the path and a NUL.
            for (int k = 0;; ++k) {
                const unsigned char* p = in.need(head + 1, end);
                if (!p || k > 9) return false;
                if (!(p[head++] & 0x80)) break;
            }
            auto length = in.text_length(head, end);
            if (!length) return false;
            entry_bytes = head + *length + 1;
        } else {
            std::size_t length = flags & 0xFFF;
            if (length == 0xFFF) {
                auto found = in.text_length(head, end);
                if (!found) return false;
                length = *found;
            }
            // Entries are padded with NULs to a multiple of eight bytes.
            entry_bytes = (head + length + 8) & ~std::size_t(7);
            const unsigned char* p = in.need(entry_bytes, end);
            if (!p || p[head + length] != 0) return false;
        }
        st = in.need(entry_bytes, end);
        if (!st) return false;
        f(Entry{be32(st + 8), be32(st + 24), be32(st + 36), st + kStatBytes, skipped});
        in.skip(entry_bytes);
    }
    if (entries_end) *entries_end = in.offset();
    return true;
}

constexpr std::array<unsigned char, 20> kEmptyBlobSha1 = {0xe6, 0x9d, 0xe2, 0x9b, 0xb2, 0xd1, 0xd6, 0x43, 0x4b, 0x8b,
                                                          0x29, 0xae, 0x77, 0x5a, 0xd8, 0xc2, 0xe4, 0x8c, 0x53, 0x91};
constexpr std::array<unsigned char, 32> kEmptyBlobSha256 = {
    0x47, 0x3a, 0x0f, 0x4c, 0x3b, 0xe8, 0xa9, 0x36, 0x81, 0xa2, 0x67, 0xe3, 0xb1, 0xe9, 0xa7, 0xdc,
    0xda, 0x11, 0x85, 0x43, 0x6f, 0xe1, 0x41, 0xf7, 0x74, 0x91, 0x20, 0xa3, 0x03, 0x72, 0x18, 0x13};

}  // namespace

std::optional<GitDirs> git_dirs(const fs::path& root) {
    const fs::path dot_git = root / ".git";
    std::error_code ec;
    GitDirs dirs;
    if (fs::is_directory(dot_git, ec)) {
        dirs.git_dir = dot_git;
    } else {
        auto line = first_line(dot_git);
        if (!line || !line->starts_with("gitdir: ")) return std::nullopt;
        fs::path target = line->substr(8);
        dirs.git_dir = target.is_absolute() ? target : root / target;
    }
    dirs.common_dir = dirs.git_dir;
    if (auto common = first_line(dirs.git_dir / "commondir")) {
        fs::path target = *common;
        dirs.common_dir = target.is_absolute() ? target : dirs.git_dir / target;
    }
    // reftable keeps refs in tables these functions do not read.
    if (fs::exists(dirs.common_dir / "reftable", ec)) return std::nullopt;
    return dirs;
}

std::optional<std::string> head_fingerprint(const fs::path& root) {
    auto dirs = git_dirs(root);
    if (!dirs) return std::nullopt;
    Stamper s;
    stamp_head(s, *dirs);
    return std::move(s).take();
}

std::optional<std::string> refs_fingerprint(const fs::path& root) {
    auto dirs = git_dirs(root);
    if (!dirs) return std::nullopt;
    Stamper s;
    s.tree(dirs->common_dir / "refs");
    // A linked work tree keeps its own refs (bisect, worktree, rewritten) in its own folder.
    if (dirs->git_dir != dirs->common_dir) s.tree(dirs->git_dir / "refs");
    s.file(dirs->common_dir / "packed-refs");
    return std::move(s).take();
}

std::optional<std::string> log_inputs(const fs::path& root) {
    auto dirs = git_dirs(root);
    if (!dirs) return std::nullopt;
    std::string out;
    bool readable = true;
    const auto add = [&](const fs::path& file, std::size_t limit) {
        auto text = read_regular_file(file, limit);
        if (!text) {
            readable = false;
            return;
        }
        out += *text ? '+' : '-';
        if (!*text) return;
        put(out, (*text)->size());
        out += **text;
    };
    // `log --all` starts from every work tree's HEAD: a commit on a linked work tree's detached
    // HEAD moves no ref.
    for (const fs::path& head : work_tree_heads(*dirs)) add(head, kLineFileLimit);
    add(dirs->common_dir / "shallow", kListFileLimit);
    add(dirs->common_dir / "info" / "grafts", kListFileLimit);
    if (!readable) return std::nullopt;
    return out;
}

std::optional<std::string> index_fingerprint(const fs::path& root) {
    auto dirs = git_dirs(root);
    if (!dirs) return std::nullopt;
    struct stat st {};
    if (::stat((dirs->git_dir / "index").c_str(), &st) != 0) return std::nullopt;
    std::string out;
    put(out, st.st_dev);
    put(out, st.st_ino);
    put(out, st.st_size);
    for (const timespec& t : {st.st_mtim, st.st_ctim}) put(out, nanoseconds(t));
    return out;
}

std::optional<std::string> index_at_rest(const fs::path& root, std::chrono::nanoseconds rest) {
    auto dirs = git_dirs(root);
    if (!dirs) return std::nullopt;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct stat st {};
    // The lock first: a user's git that has just taken it may be about to replace the index. For a
    // linked index git takes it beside the file at the links' end, and none beside the link.
    fs::path lock = git_lock_target(dirs->git_dir / "index");
    lock += ".lock";
    if (::lstat(lock.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
    if (::stat((dirs->git_dir / "index").c_str(), &st) != 0) return std::nullopt;
    for (const timespec& t : {st.st_mtim, st.st_ctim}) {
        if (nanoseconds(t) + rest.count() > nanoseconds(now)) return std::nullopt;
    }
    return index_fingerprint(root);
}

bool index_has_racy_entries(const fs::path& index_file) {
    Fd fd(::open(index_file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
    const auto size = static_cast<std::uint64_t>(st.st_size);

    // A few racy entries cost a few reads per status; rewriting the index for them is not worth
    // the moment its lock is held. Many entries, or much content, is what a fresh checkout leaves.
    constexpr std::size_t kEntries = 32;
    constexpr std::uint64_t kBytes = 1 << 20;
    constexpr std::uint64_t kBlankedGuess = 16 << 10;  // a blanked entry's real size is unknown
    const std::int64_t index_sec = st.st_mtim.tv_sec;
    for (std::size_t hash_bytes : {std::size_t(20), std::size_t(32)}) {
        std::size_t racy = 0;
        std::uint64_t racy_bytes = 0;
        const unsigned char* empty = hash_bytes == 20 ? kEmptyBlobSha1.data() : kEmptyBlobSha256.data();
        const bool read = for_each_entry(fd.get(), size, hash_bytes, [&](const Entry& e) {
            const std::uint32_t type = e.mode & 0170000;
            if (e.skipped || (type != 0100000 && type != 0120000)) return;  // submodules, sparse folders
            if (static_cast<std::int64_t>(e.mtime_sec) >= index_sec) {
                ++racy;
                racy_bytes += e.size;
            } else if (e.size == 0 && std::memcmp(e.oid, empty, hash_bytes) != 0) {
                ++racy;
                racy_bytes += kBlankedGuess;
            }
        });
        if (read) return racy >= kEntries || racy_bytes >= kBytes;
    }
    return false;
}

std::optional<bool> index_is_split(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    for (std::size_t hash_bytes : {std::size_t(20), std::size_t(32)}) {
        std::uint64_t at = 0;
        if (!for_each_entry(fd, size, hash_bytes, [](const Entry&) {}, &at)) continue;
        // Each extension: a four-byte signature, its length, its bytes; together they reach the
        // checksum exactly, or these are not the extensions of an index with such ids.
        const std::uint64_t end = size - hash_bytes;
        bool split = false;
        while (at < end) {
            unsigned char head[8];
            if (end - at < sizeof head || ::pread(fd, head, sizeof head, off_t(at)) != ssize_t(sizeof head)) break;
            const std::uint64_t length = be32(head + 4);
            if (length > end - at - sizeof head) break;
            split = split || std::memcmp(head, "link", 4) == 0;
            at += sizeof head + length;
        }
        if (at == end) return split;
    }
    return std::nullopt;
}

}  // namespace velto

#include "git/repo_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "util/posix.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

// The first line of a small file, without its line end; none when it cannot be read.
std::optional<std::string> first_line(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

template <class T>
void put(std::string& out, const T& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Identity, size and both times of one file or folder: a ref written by git always gets a new
// file (lock file renamed over the old one), an appended reflog grows, a folder that gained or
// lost an entry has a new modification time.
void stamp(std::string& out, const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        out += '-';
        return;
    }
    out += '+';
    put(out, st.st_dev);
    put(out, st.st_ino);
    put(out, st.st_mode);
    put(out, st.st_size);
    put(out, st.st_mtim.tv_sec);
    put(out, st.st_mtim.tv_nsec);
    put(out, st.st_ctim.tv_sec);
    put(out, st.st_ctim.tv_nsec);
}

// Every folder and loose ref below `dir`, in the order the folders list them (stable while
// nothing changes, which is all a fingerprint needs).
void stamp_tree(std::string& out, const fs::path& dir, int depth) {
    stamp(out, dir);
    if (depth > 32) return;  // a link loop or a pathological tree: the folder's own stamp must do
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        const fs::path child = dir / e->d_name;
        out.append(name);
        out += '\0';
        if (e->d_type == DT_DIR) {
            stamp_tree(out, child, depth + 1);
        } else {
            stamp(out, child);
        }
    }
    ::closedir(d);
}

// HEAD, the branch file it names, packed-refs and HEAD's reflog; false for a HEAD this file
// reading does not follow (a symbolic ref that names another symbolic ref).
bool stamp_head(std::string& out, const GitDirs& dirs) {
    auto head = first_line(dirs.git_dir / "HEAD");
    if (!head) return false;
    out += *head;
    out += '\0';
    stamp(out, dirs.git_dir / "HEAD");
    if (head->starts_with("ref: ")) {
        const std::string ref = head->substr(5);
        if (ref.find("..") != std::string::npos) return false;
        const fs::path file = dirs.common_dir / ref;
        if (auto target = first_line(file); target && target->starts_with("ref:")) return false;
        stamp(out, file);
        // Refs of a linked work tree's own namespace live in its own folder.
        if (dirs.git_dir != dirs.common_dir) stamp(out, dirs.git_dir / ref);
    }
    stamp(out, dirs.common_dir / "packed-refs");
    stamp(out, dirs.git_dir / "logs" / "HEAD");
    return true;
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

template <class F>
bool for_each_entry(std::string_view bytes, std::size_t hash_bytes, F&& f) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    if (size < 12 + hash_bytes || std::memcmp(data, "DIRC", 4) != 0) return false;
    const std::uint32_t version = be32(data + 4);
    if (version < 2 || version > 4) return false;
    const std::uint32_t count = be32(data + 8);
    const std::size_t end = size - hash_bytes;  // the trailing checksum
    std::size_t at = 12;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t start = at;
        if (at + kStatBytes + hash_bytes + 2 > end) return false;
        const unsigned char* st = data + at;
        Entry entry{be32(st + 8), be32(st + 24), be32(st + 36), st + kStatBytes, false};
        at += kStatBytes + hash_bytes;
        const std::uint32_t flags = (std::uint32_t(data[at]) << 8) | data[at + 1];
        at += 2;
        if (flags & 0x4000) {  // extended flags (version 3 and later)
            if (version < 3 || at + 2 > end) return false;
            const std::uint32_t extended = (std::uint32_t(data[at]) << 8) | data[at + 1];
            entry.skipped = (extended & 0x4000) != 0;
            at += 2;
        }
        if (version == 4) {
            // A prefix length to strip (git's offset varint), then the rest of the path and a NUL.
            for (int k = 0;; ++k) {
                if (at >= end || k > 9) return false;
                if (!(data[at++] & 0x80)) break;
            }
            const void* nul = std::memchr(data + at, 0, end - at);
            if (!nul) return false;
            at = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - data) + 1;
        } else {
            std::size_t length = flags & 0xFFF;
            if (length == 0xFFF) {
                const void* nul = std::memchr(data + at, 0, end - at);
                if (!nul) return false;
                length = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - (data + at));
            }
            if (at + length >= end || data[at + length] != 0) return false;
            // Entries are padded with NULs to a multiple of eight bytes.
            at = start + ((at - start + length + 8) & ~std::size_t(7));
            if (at > end) return false;
        }
        f(entry);
    }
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
    std::string out;
    if (!stamp_head(out, *dirs)) return std::nullopt;
    return out;
}

std::optional<std::string> refs_fingerprint(const fs::path& root) {
    auto dirs = git_dirs(root);
    if (!dirs) return std::nullopt;
    std::string out;
    if (!stamp_head(out, *dirs)) return std::nullopt;
    stamp_tree(out, dirs->common_dir / "refs", 0);
    if (dirs->git_dir != dirs->common_dir) stamp_tree(out, dirs->git_dir / "refs", 0);
    stamp(out, dirs->common_dir / "config");
    stamp(out, dirs->git_dir / "config.worktree");
    return out;
}

std::optional<std::string> index_fingerprint(const fs::path& root) {
    auto dirs = git_dirs(root);
    if (!dirs) return std::nullopt;
    std::string out;
    stamp(out, dirs->git_dir / "index");
    if (out == "-") return std::nullopt;
    return out;
}

bool index_has_racy_entries(const fs::path& index_file) {
    Fd fd(::open(index_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_size <= 0) return false;
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }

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
        const bool read = for_each_entry(bytes, hash_bytes, [&](const Entry& e) {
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

}  // namespace velto

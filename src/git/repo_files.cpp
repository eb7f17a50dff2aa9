#include "git/repo_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "util/posix.h"
#include "util/unicode.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_whole_seconds{false};
std::atomic<bool> g_untyped_listings{false};

// A small file read whole; none when it cannot be read.
std::optional<std::string> read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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

std::int64_t nanoseconds(const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// How far apart two writes can lie and still leave the same time. A time without a fraction finer
// than a hundredth of a second comes from a file system that keeps none (whole seconds, or two
// for FAT); the others take their times from the kernel's tick, a few milliseconds.
std::int64_t granule_ns(const timespec& t) { return t.tv_nsec % 10'000'000 == 0 ? 2'000'000'000 : 20'000'000; }

// Builds one fingerprint. The moment is taken before the first stamp: a write after it gets a
// time at or after the moment, which differs from every stamp that was already a granule old.
class Stamper {
public:
    Stamper() { ::clock_gettime(CLOCK_REALTIME, &now_); }

    // Identity, size and both times of one file or folder: a ref written by git always gets a new
    // file (lock file renamed over the old one), an appended reflog grows, a folder that gained or
    // lost an entry has a new modification time.
    void file(const fs::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            out_ += '-';
            return;
        }
        if (g_whole_seconds.load(std::memory_order_relaxed)) st.st_mtim.tv_nsec = st.st_ctim.tv_nsec = 0;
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

    // Every folder and loose ref below `dir`, in the order the folders list them (stable while
    // nothing changes, which is all a fingerprint needs).
    void tree(const fs::path& dir, int depth = 0) {
        file(dir);
        if (depth > 32) return;  // a link loop or a pathological tree: the folder's own stamp must do
        DIR* d = ::opendir(dir.c_str());
        if (!d) return;
        while (dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            const fs::path child = dir / e->d_name;
            out_.append(name);
            out_ += '\0';
            bool folder = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN || g_untyped_listings.load(std::memory_order_relaxed)) {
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

    void text(std::string_view bytes) {
        put(out_, bytes.size());
        out_.append(bytes);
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

// ---------------------------------------------------------------------------------------------
// Configuration. Upstreams (branch.*.remote, branch.*.merge, remote.*.fetch) may be set in any
// file git reads, and a file may include others (include.path, includeIf.<condition>.path, whose
// conditions are not evaluated here: every file that can be included is stamped). A line this
// reader cannot take apart for sure makes the fingerprint none.

constexpr int kIncludeDepth = 10;  // git's own limit

bool env_true(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return false;
    const std::string v = unicode::ascii_lower(value);
    return !(v.empty() || v == "0" || v == "false" || v == "no" || v == "off");
}

std::string_view trim_ascii(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool is_key_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; }

// Whether a variable's value goes on in the next line: a backslash ends it outside a comment.
bool value_continues(std::string_view value) {
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\') {
            if (i + 1 == value.size()) return true;
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == '#' || c == ';')) {
            return false;
        }
    }
    return false;
}

// The value of a "path = value" line: quotes dropped, a comment cut off, blanks outside quotes
// trimmed at both ends; none for escapes, which this reader does not follow.
std::optional<std::string> include_value(std::string_view rest) {
    std::string value;
    bool quoted = false;
    std::size_t kept = 0;  // up to the last character that stays (inside quotes or not blank)
    for (char c : trim_ascii(rest)) {
        if (c == '\\') return std::nullopt;
        if (c == '"') {
            quoted = !quoted;
            kept = value.size();
            continue;
        }
        if (!quoted && (c == '#' || c == ';')) break;
        value += c;
        if (quoted || (c != ' ' && c != '\t')) kept = value.size();
    }
    if (quoted) return std::nullopt;
    value.resize(kept);
    return value;
}

// The files `config` includes, as paths; none when the file holds what this reader cannot follow.
std::optional<std::vector<fs::path>> included_files(const fs::path& config, std::string_view text) {
    std::vector<fs::path> files;
    bool in_include = false;
    bool continued = false;  // the line before ended its value in a backslash: this one goes on with it
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view s = trim_ascii(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (continued) {
            if (in_include) return std::nullopt;
            continued = value_continues(s);
            continue;
        }
        if (s.starts_with('[')) {
            const std::size_t name_end = s.find_first_of(" \t]");
            if (name_end == std::string_view::npos) return std::nullopt;
            const std::string name = unicode::ascii_lower(s.substr(1, name_end - 1));
            std::size_t close = name_end;
            const bool sub = s[name_end] != ']';
            if (sub) {
                const std::size_t open = s.find_first_not_of(" \t", name_end);
                const std::size_t end = open == std::string_view::npos ? open : s.find('"', open + 1);
                if (end == std::string_view::npos || s[open] != '"') return std::nullopt;
                if (s.substr(open, end - open).find('\\') != std::string_view::npos) return std::nullopt;
                close = s.find_first_not_of(" \t", end + 1);
                if (close == std::string_view::npos || s[close] != ']') return std::nullopt;
            }
            in_include = (name == "include" && !sub) || (name == "includeif" && sub);
            s = trim_ascii(s.substr(close + 1));  // a variable may follow on the same line
        }
        if (s.empty() || s.front() == '#' || s.front() == ';') continue;
        std::size_t key_end = 0;
        while (key_end < s.size() && is_key_char(s[key_end])) ++key_end;
        std::string_view rest = trim_ascii(s.substr(key_end));
        continued = value_continues(rest);
        if (!in_include || unicode::ascii_lower(s.substr(0, key_end)) != "path") continue;
        if (!rest.starts_with('=')) return std::nullopt;
        auto value = include_value(rest.substr(1));
        if (!value) return std::nullopt;
        if (value->empty()) continue;
        if (value->starts_with("~/")) {
            const char* home = std::getenv("HOME");
            if (!home) return std::nullopt;
            files.push_back(fs::path(home) / value->substr(2));
        } else if (value->starts_with('~') || value->starts_with("%(")) {
            return std::nullopt;
        } else {
            const fs::path target(*value);
            files.push_back(target.is_absolute() ? target : config.parent_path() / target);
        }
    }
    return files;
}

void stamp_config(Stamper& s, const fs::path& config, int depth) {
    s.file(config);
    auto text = read_whole(config);
    if (!text) return;
    auto included = included_files(config, *text);
    if (!included) return s.doubt();
    if (!included->empty() && depth >= kIncludeDepth) return s.doubt();
    for (const fs::path& file : *included) stamp_config(s, file, depth + 1);
}

// The files git reads its configuration from besides the repository's own, as it finds them.
std::vector<fs::path> outside_configs() {
    std::vector<fs::path> files;
    if (const char* global = std::getenv("GIT_CONFIG_GLOBAL")) {
        files.emplace_back(global);
    } else {
        const char* home = std::getenv("HOME");
        const char* xdg = std::getenv("XDG_CONFIG_HOME");
        if (xdg && *xdg) {
            files.push_back(fs::path(xdg) / "git" / "config");
        } else if (home) {
            files.push_back(fs::path(home) / ".config" / "git" / "config");
        }
        if (home) files.push_back(fs::path(home) / ".gitconfig");
    }
    if (!env_true("GIT_CONFIG_NOSYSTEM")) {
        const char* system = std::getenv("GIT_CONFIG_SYSTEM");
        files.emplace_back(system ? system : "/etc/gitconfig");
    }
    return files;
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
    Stamper s;
    stamp_head(s, *dirs);
    return std::move(s).take();
}

std::optional<std::string> refs_fingerprint(const fs::path& root) {
    auto dirs = git_dirs(root);
    if (!dirs) return std::nullopt;
    Stamper s;
    stamp_head(s, *dirs);
    s.tree(dirs->common_dir / "refs");
    if (dirs->git_dir != dirs->common_dir) s.tree(dirs->git_dir / "refs");
    // A deepened or unshallowed history changes what the sync marks count.
    s.file(dirs->common_dir / "shallow");
    stamp_config(s, dirs->common_dir / "config", 0);
    stamp_config(s, dirs->git_dir / "config.worktree", 0);
    for (const fs::path& config : outside_configs()) stamp_config(s, config, 0);
    return std::move(s).take();
}

std::optional<std::string> log_inputs(const fs::path& root) {
    auto dirs = git_dirs(root);
    if (!dirs) return std::nullopt;
    std::string out;
    const auto add = [&](const fs::path& file) {
        auto text = read_whole(file);
        out += text ? '+' : '-';
        if (text) put(out, text->size());
        if (text) out += *text;
    };
    // `log --all` starts from every work tree's HEAD: a commit on a linked work tree's detached
    // HEAD moves no ref.
    for (const fs::path& head : work_tree_heads(*dirs)) add(head);
    add(dirs->common_dir / "shallow");
    add(dirs->common_dir / "info" / "grafts");
    return out;
}

std::optional<std::string> index_fingerprint(const fs::path& root) {
    auto dirs = git_dirs(root);
    if (!dirs) return std::nullopt;
    struct stat st {};
    if (::lstat((dirs->git_dir / "index").c_str(), &st) != 0) return std::nullopt;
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
    // The lock first: a user's git that has just taken it may be about to replace the index.
    if (::lstat((dirs->git_dir / "index.lock").c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
    if (::lstat((dirs->git_dir / "index").c_str(), &st) != 0) return std::nullopt;
    for (const timespec& t : {st.st_mtim, st.st_ctim}) {
        if (nanoseconds(t) + rest.count() > nanoseconds(now)) return std::nullopt;
    }
    return index_fingerprint(root);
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

namespace velto::repo_files_testing {
void set_whole_second_times(bool on) { g_whole_seconds = on; }
void set_untyped_listings(bool on) { g_untyped_listings = on; }
}  // namespace velto::repo_files_testing

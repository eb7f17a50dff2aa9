#include "git/untracked_diff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "util/format.h"
#include "util/posix.h"
#include "util/unicode.h"

namespace velto {

namespace {

// The name as messages show it: a name that is not UTF-8 is read by its bytes but shown decoded.
std::string shown(const std::string& rel) { return unicode::from_utf8_lossy(rel); }

Result<std::string> unreadable(const std::string& rel, int code) {
    return fail(velto::format("无法读取未跟踪文件 {}：{}", shown(rel), system_error_text(code)));
}

// Only regular files are opened: opening a FIFO blocks until a writer comes, and opening a device
// can have effects of its own.
const char* special_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "命名管道";
    if (S_ISSOCK(mode)) return "套接字";
    if (S_ISCHR(mode)) return "字符设备";
    if (S_ISBLK(mode)) return "块设备";
    return nullptr;
}

std::string special_text(const std::string& rel, const char* kind) {
    return velto::format("未跟踪文件 {} 是{}，不是普通文件，不显示内容。", shown(rel), kind);
}

// git lists a folder on its own, with -uall, only when it is the work tree of another repository.
std::string nested_repository_text(const std::string& rel) {
    return velto::format("未跟踪文件夹 {} 是一个嵌套的 Git 仓库：它的文件由它自己的仓库管理，这里不显示内容。", shown(rel));
}

std::string too_large_text(const std::string& rel, std::uint64_t size) {
    return velto::format("未跟踪文件 {} 过大（{} 字节），超过 {} 字节的文件不显示内容。", shown(rel), size,
                         kUntrackedDiffLimit);
}

// A path in a diff header as git writes it with core.quotePath off: as it is, unless it holds a
// control character, a double quote or a backslash; then C-quoted as a whole, prefix included.
// Without this a name holding a line break would split the header across lines.
std::string header_path(std::string_view prefix, std::string_view path) {
    auto needs_quote = [](unsigned char c) { return c < 0x20 || c == 0x7f || c == '"' || c == '\\'; };
    if (std::none_of(path.begin(), path.end(), needs_quote)) return std::string(prefix) + std::string(path);
    std::string out = "\"";
    out += prefix;
    for (unsigned char c : path) {
        switch (c) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\v': out += "\\v"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += velto::format("\\{}{}{}", c >> 6, (c >> 3) & 7, c & 7);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// The lines keep the file's bytes, as git's diff of the file would: the diff view decodes what it
// draws. The name is git's too: a backslash is an ordinary byte of a name here (a GBK character can
// end in one), so it is quoted as git quotes it, never read as a folder separator.
std::string new_file_diff(const std::string& rel, std::string_view content, const char* mode) {
    std::vector<std::string_view> lines;
    std::string_view rest = content;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    const std::string b_path = header_path("b/", rel);
    std::string out = velto::format("diff --git {} {}\nnew file mode {}\n--- /dev/null\n+++ {}\n",
                                    header_path("a/", rel), b_path, mode, b_path);
    out += velto::format("@@ -0,0 +1,{} @@\n", static_cast<std::uint32_t>(lines.size()));
    out.reserve(out.size() + content.size() + lines.size() * 2);
    for (auto line : lines) {
        out += '+';
        out.append(line);
        out += '\n';
    }
    if (content.empty()) out += "(empty file)\n";
    return out;
}

}  // namespace

Result<std::string> untracked_diff(const std::filesystem::path& root, const std::string& rel) {
    const std::string file = (root / rel).string();
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0) return unreadable(rel, errno);
    if (S_ISLNK(st.st_mode)) {
        // Git records a link as its target text, and shows that as the file's content.
        std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        for (;;) {
            ssize_t n = ::readlink(file.c_str(), target.data(), target.size());
            if (n < 0) return unreadable(rel, errno);
            if (static_cast<std::size_t>(n) < target.size()) {
                return new_file_diff(rel, std::string_view(target.data(), static_cast<std::size_t>(n)), "120000");
            }
            target.resize(target.size() * 2);
        }
    }
    if (const char* kind = special_kind(st.st_mode)) return special_text(rel, kind);
    if (S_ISDIR(st.st_mode)) {
        struct stat dot_git;
        if (::lstat((root / rel / ".git").c_str(), &dot_git) == 0) return nested_repository_text(rel);
        return unreadable(rel, EISDIR);
    }

    // O_NONBLOCK and the second look through the open descriptor cover a file swapped for a FIFO
    // or device after lstat.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return unreadable(rel, errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0) return unreadable(rel, errno);
    if (const char* kind = special_kind(st.st_mode)) return special_text(rel, kind);
    if (!S_ISREG(st.st_mode)) return unreadable(rel, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if (static_cast<std::uint64_t>(st.st_size) > kUntrackedDiffLimit) return too_large_text(rel, st.st_size);

    std::string content;
    content.resize(static_cast<std::size_t>(st.st_size));
    std::size_t filled = 0;
    for (;;) {
        if (filled == content.size()) {
            // The file may grow while it is read; never beyond the limit.
            if (content.size() > kUntrackedDiffLimit) return too_large_text(rel, content.size());
            content.resize(content.size() + 4096);
        }
        ssize_t n = ::read(fd, content.data() + filled, content.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unreadable(rel, errno);
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    content.resize(filled);

    if (content.find('\0') != std::string::npos) {
        return velto::format("未跟踪二进制文件：{}（{} 字节）", shown(rel), static_cast<std::uint64_t>(content.size()));
    }
    return new_file_diff(rel, content, "100644");
}

}  // namespace velto

#include "worktree/gitignore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "git/local_writes.h"
#include "git/runner.h"
#include "util/format.h"
#include "util/posix.h"
#include "util/unicode.h"

namespace velto::native_gitignore {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotRegular = "仓库根目录的 .gitignore 不是普通文件，已拒绝写入。";

// Well under the system's limit for a whole command line, which the environment shares.
constexpr std::size_t kBatchBudget = 256 * 1024;
// Each literal pathspec is compared with every entry git walks, so many of them cost the product
// of both (8,000 paths against 100,000 untracked files: seconds); beyond this many paths one
// listing of every untracked file, looked up in a set, is the cheaper way to the same answer.
constexpr std::size_t kPathspecLimit = 200;

std::function<void()> g_after_inspect;
std::optional<std::size_t> g_write_limit;
std::optional<std::size_t> g_batch_budget;

// Appends the whole text, or stops at the first failure (errno set); answers the bytes written.
std::size_t write_all(int fd, std::string_view text, bool& ok) {
    std::size_t written = 0;
    ok = true;
    while (written < text.size()) {
        std::size_t chunk = text.size() - written;
        if (g_write_limit) {
            if (written >= *g_write_limit) {
                errno = ENOSPC;
                ok = false;
                break;
            }
            chunk = std::min(chunk, *g_write_limit - written);
        }
        ssize_t n = ::write(fd, text.data() + written, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            ok = false;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    return written;
}

Result<std::string> read_through(int fd) {
    std::string content;
    char buffer[1 << 16];
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(format("无法读取 .gitignore：{}", system_error_text(errno)));
        if (n == 0) return content;
        content.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

// A cut rule is live ("/sub/secret.txt" cut to "/sub" ignores the whole folder): after a failed
// write or flush the file goes back to its old size, unless someone else appended meanwhile.
void take_back(int fd, off_t old_size, std::size_t written) {
    struct stat st {};
    if (written == 0 || ::fstat(fd, &st) != 0) return;
    if (st.st_size == old_size + static_cast<off_t>(written) && ::ftruncate(fd, old_size) == 0) ::fsync(fd);
}

// Appends to the file open in `fd`, whose content before is `content`.
Result<void> append_to(int fd, std::string_view content, const std::vector<std::string>& rules) {
    const std::string text = appended_text(content, rules);
    const auto old_size = static_cast<off_t>(content.size());
    bool ok = false;
    const std::size_t written = write_all(fd, text, ok);
    if (!ok) {
        const int error = errno;
        take_back(fd, old_size, written);
        return fail(format("无法写入 .gitignore：{}", system_error_text(error)));
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        take_back(fd, old_size, written);
        return fail(format("无法保存 .gitignore：{}", system_error_text(error)));
    }
    return {};
}

// Inspects root/.gitignore, opens it through one descriptor and appends. Whatever is found at the
// name when it is opened is what gets checked and written: a link or another file put there after
// the inspection is never followed or appended to blindly.
Result<void> append_rules(const fs::path& root, const std::vector<std::string>& rules) {
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(format("无法检查 .gitignore：{}", system_error_text(errno)));
    // A second look when the name changed between the inspection and the opening.
    for (int attempt = 0;; ++attempt) {
        const bool last = attempt > 0;
        struct stat seen {};
        if (::fstatat(dir.get(), ".gitignore", &seen, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return fail(format("无法检查 .gitignore：{}", system_error_text(errno)));
            if (g_after_inspect) g_after_inspect();
            Fd file(::openat(dir.get(), ".gitignore", O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             0666));
            if (!file) {
                if (errno == EEXIST && !last) continue;
                return fail(format("无法打开 .gitignore：{}", system_error_text(errno)));
            }
            if (auto done = append_to(file.get(), "", rules); !done) return done;
            // The new name itself must survive a crash as well as the bytes.
            if (::fsync(dir.get()) != 0) return fail(format("无法保存 .gitignore：{}", system_error_text(errno)));
            return {};
        }
        if (!S_ISREG(seen.st_mode)) return fail(kNotRegular);
        if (g_after_inspect) g_after_inspect();
        // Non-blocking, so that a FIFO put there cannot hang the job before it is recognised.
        Fd file(::openat(dir.get(), ".gitignore", O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file) {
            if (errno == ELOOP) return fail(kNotRegular);
            if (errno == ENOENT && !last) continue;
            return fail(format("无法打开 .gitignore：{}", system_error_text(errno)));
        }
        struct stat opened {};
        if (::fstat(file.get(), &opened) != 0) return fail(format("无法检查 .gitignore：{}", system_error_text(errno)));
        if (!S_ISREG(opened.st_mode)) return fail(kNotRegular);
        if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
            if (!last) continue;
            return fail(format("无法检查 .gitignore：{}", "检查期间文件被替换"));
        }
        auto content = read_through(file.get());
        if (!content) return fail(content.error());
        if (!unicode::is_valid_utf8(*content)) return fail(".gitignore 不是 UTF-8 文件，已拒绝写入以免损坏内容。");
        return append_to(file.get(), *content, rules);
    }
}

// Whether every path is untracked and not ignored, as git sees it now.
Result<bool> all_untracked(const fs::path& root, const std::vector<std::string>& paths) {
    const Args head = {"--literal-pathspecs", "ls-files", "--others", "--exclude-standard", "-z"};
    std::vector<std::vector<std::string>> runs;
    if (paths.size() <= kPathspecLimit) {
        runs = path_batches(paths, g_batch_budget.value_or(kBatchBudget));
    } else {
        runs.emplace_back();  // no pathspec: every untracked file
    }
    std::unordered_set<std::string> listed;
    for (const auto& batch : runs) {
        Args args = head;
        if (!batch.empty()) {
            args.push_back("--");
            args.insert(args.end(), batch.begin(), batch.end());
        }
        auto out = git_bytes(root, args);
        if (!out) return fail(out.error());
        std::size_t pos = 0;
        while (pos < out->size()) {
            std::size_t nul = out->find('\0', pos);
            if (nul == std::string::npos) nul = out->size();
            if (nul > pos) listed.emplace(out->substr(pos, nul - pos));
            pos = nul + 1;
        }
    }
    for (const auto& path : paths) {
        if (!listed.contains(path)) return false;
    }
    return true;
}

}  // namespace

Result<std::string> literal_rule(std::string_view path) {
    // git matches a rule's bytes, so the name's own bytes would work; but the file would no longer
    // be UTF-8 text, which an editor reading it as such may spoil on saving and which the next
    // append here refuses. gitignore has no escape that writes a byte as text.
    if (!unicode::is_valid_utf8(path)) {
        return fail(format("文件名 {} 不是 UTF-8 编码，写入后 .gitignore 将不再是 UTF-8 文本，已拒绝添加。",
                           unicode::from_utf8_lossy(path)));
    }
    auto refuse = [&] { return fail(format("不能安全地将此路径加入 .gitignore：{}", path)); };
    if (path.empty() || path == ".gitignore" || path.starts_with('/')) return refuse();
    if (path.find_first_of(std::string_view("\0\n\r\\", 4)) != std::string_view::npos) return refuse();
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return refuse();
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    std::string rule = "/";
    for (char c : path) {
        if (std::string_view(" !#*?[]").find(c) != std::string_view::npos) rule.push_back('\\');
        rule.push_back(c);
    }
    return rule;
}

std::string_view line_ending(std::string_view content) {
    return content.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

std::string appended_text(std::string_view content, const std::vector<std::string>& rules) {
    const std::string_view eol = line_ending(content);
    std::string text;
    if (!content.empty() && !content.ends_with('\n')) {
        // git strips one carriage return before a line feed: "rule\r" followed by "\r\n" would
        // leave the user's last rule with a carriage return that no file name has.
        text = content.ends_with('\r') ? "\n" : std::string(eol);
    }
    for (const auto& rule : rules) {
        text += rule;
        text += eol;
    }
    return text;
}

Result<SnapshotPtr> ignore_files(const std::string& repo, const std::vector<std::string>& paths) {
    if (paths.empty()) return fail("请选择未跟踪文件。");
    auto root = repo_root(repo);
    if (!root) return fail(root.error());
    std::vector<std::string> rules;
    rules.reserve(paths.size());
    for (const auto& path : paths) {
        auto rule = literal_rule(path);
        if (!rule) return fail(rule.error());
        rules.push_back(std::move(*rule));
    }
    // git itself reads the file for the check below and would wait forever on a FIFO there.
    struct stat seen {};
    if (::lstat((*root / ".gitignore").c_str(), &seen) == 0 && !S_ISREG(seen.st_mode)) return fail(kNotRegular);
    auto untracked = all_untracked(*root, paths);
    if (!untracked) return fail(untracked.error());
    if (!*untracked) return fail("所选文件已被跟踪、忽略或删除，请刷新列表后重试。");
    if (auto appended = append_rules(*root, rules); !appended) return fail(appended.error());
    return refresh_after_mutation(*root);
}

}  // namespace velto::native_gitignore

namespace velto::native_gitignore_testing {
void set_after_inspect(std::function<void()> hook) { native_gitignore::g_after_inspect = std::move(hook); }
void set_write_limit(std::optional<std::size_t> bytes) { native_gitignore::g_write_limit = bytes; }
void set_batch_budget(std::optional<std::size_t> bytes) { native_gitignore::g_batch_budget = bytes; }
}  // namespace velto::native_gitignore_testing

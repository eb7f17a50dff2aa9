#include "worktree/gitignore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "git/local_writes.h"
#include "git/rev_parse.h"
#include "git/runner.h"
#include "util/file_replace.h"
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
std::optional<std::size_t> g_batch_budget;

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

std::string unchanged_after(std::string_view step, int error) {
    return format("{}：{}。.gitignore 保持原样，没有被修改。", step, file_replace::reason(error));
}

// Whether the name still holds the file that was read, with the bytes that were read.
bool still_read(const fs::path& file, const struct stat& read, const std::string& content) {
    struct stat now {};
    if (::lstat(file.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) return false;
    if (now.st_dev != read.st_dev || now.st_ino != read.st_ino || now.st_size != read.st_size ||
        now.st_mtim.tv_sec != read.st_mtim.tv_sec || now.st_mtim.tv_nsec != read.st_mtim.tv_nsec) {
        return false;
    }
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    auto bytes = read_through(fd.get());
    return bytes && *bytes == content;
}

// Inspects root/.gitignore, reads it through one descriptor and puts the old content with the
// rules appended in its place, written whole beside it first: an append in place that a full disk
// or the program's end cuts leaves a live rule cut short ("/sub/secret.txt" cut to "/sub" ignores
// the whole folder). Whatever is found at the name when it is opened is what gets checked and
// read, a link or another file put there after the inspection is never followed, and a file that
// changed or appeared before the rename is read again rather than replaced.
Result<void> append_rules(const fs::path& root, const fs::path& git_dir, const std::vector<std::string>& rules) {
    const fs::path target = root / ".gitignore";
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(format("无法检查 .gitignore：{}", system_error_text(errno)));
    // A second look when the name changed between the inspection and the opening, and a third when
    // another program wrote the file while the new content was being written.
    for (int attempt = 0;; ++attempt) {
        const bool last = attempt >= 2;
        struct stat seen {};
        file_replace::Access access;         // who may use the file that was read
        std::optional<std::string> content;  // none: no file yet
        if (::fstatat(dir.get(), ".gitignore", &seen, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return fail(format("无法检查 .gitignore：{}", system_error_text(errno)));
            if (g_after_inspect) g_after_inspect();
        } else {
            if (!S_ISREG(seen.st_mode)) return fail(kNotRegular);
            if (g_after_inspect) g_after_inspect();
            // Non-blocking, so that a FIFO put there cannot hang the job before it is recognised.
            Fd file(::openat(dir.get(), ".gitignore", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!file) {
                if (errno == ELOOP) return fail(kNotRegular);
                if (errno == ENOENT && !last) continue;
                return fail(format("无法打开 .gitignore：{}", system_error_text(errno)));
            }
            auto opened_access = file_replace::access_of(file.get());
            if (!opened_access) return fail(format("无法检查 .gitignore：{}", system_error_text(opened_access.error())));
            const struct stat& opened = opened_access->st;
            if (!S_ISREG(opened.st_mode)) return fail(kNotRegular);
            if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
                if (!last) continue;
                return fail(format("无法检查 .gitignore：{}", "检查期间文件被替换"));
            }
            auto read = read_through(file.get());
            if (!read) return fail(read.error());
            if (!unicode::is_valid_utf8(*read)) return fail(".gitignore 不是 UTF-8 文件，已拒绝写入以免损坏内容。");
            content = std::move(*read);
            seen = opened;
            access = std::move(*opened_access);
        }
        const std::string old = content.value_or("");
        const std::string text = old + appended_text(old, rules);

        auto scratch = file_replace::Scratch::make(git_dir, root);
        if (!scratch) return fail(unchanged_after("无法写入 .gitignore", scratch.error()));
        const fs::path temp = scratch->path() / ".gitignore";
        // An existing file keeps its owner, mode and ACL; a new one gets what the folder gives a
        // new file (the usual 0666 under the mask).
        if (auto written = scratch->write(".gitignore", text, content ? &access : nullptr); !written) {
            return fail(unchanged_after("无法写入 .gitignore", written.error()));
        }
        auto placed = file_replace::put_in_place(temp, target, !content, [&] {
            return !content || still_read(target, seen, *content);
        });
        if (!placed) return fail(unchanged_after("无法保存 .gitignore", placed.error()));
        if (*placed == file_replace::Placed::Done) return {};
        if (last) return fail("无法写入 .gitignore：写入期间文件被其他程序修改。.gitignore 保持对方写入的内容，请稍后重试。");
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
    auto root = checked_root(repo);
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
    {
        // The end of the program waits for the rename rather than leaving the new content behind.
        auto live = LiveWork::enter(Work::Writes);
        if (!live) return fail(live.error());
        auto git_dir = absolute_git_dir(*root);
        if (!git_dir) return fail(git_dir.error());
        if (auto appended = append_rules(*root, *git_dir, rules); !appended) {
            return fail(appended.error());
        }
    }
    return refresh_after_mutation(*root);
}

}  // namespace velto::native_gitignore

namespace velto::native_gitignore_testing {
void set_after_inspect(std::function<void()> hook) { native_gitignore::g_after_inspect = std::move(hook); }
void set_write_limit(std::optional<std::size_t> bytes) { file_replace_testing::set_write_limit(bytes); }
void set_batch_budget(std::optional<std::size_t> bytes) { native_gitignore::g_batch_budget = bytes; }
}  // namespace velto::native_gitignore_testing

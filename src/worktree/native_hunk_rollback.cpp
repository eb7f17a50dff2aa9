/*
 * Splits a one-file diff into lines, cuts single hunks out of it as complete patches, and asks git
 * whether each could be reverted in a working tree. Cutting starts from one shared split, whose
 * string views point into the caller's diff text, so that text must outlive the split. A cut
 * succeeds only for a plain edit of one file, and its bytes then go into a temporary file that
 * lives as long as its owning object. The inspection joins these steps: split once, then cut,
 * write and check hunk by hunk.
 */
#include "worktree/native_hunk_rollback.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "git/runner.h"
#include "util/format.h"
#include "util/unicode.h"
#include "worktree/native_diff_view_hunks.h"

namespace velto::native_hunk_rollback {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnsafePrefixes[] = {
    "new file mode ", "deleted file mode ", "old mode ", "new mode ",   "rename from ",
    "rename to ",     "copy from ",         "copy to ",  "GIT binary patch", "Binary files ",
    // A submodule shown in one of git's other forms ("log", "diff") rather than as a file.
    "Submodule ",
};

// The "index a..b 160000" line of a gitlink: a submodule pointer, never a text file.
bool is_gitlink_index(std::string_view line) {
    // Git puts the mode at the end of this line when both sides share it. The line still carries
    // its newline here, so it has to be trimmed before the suffix test.
    if (!line.starts_with("index ")) return false;
    line = unicode::trim_end(line);
    return line.ends_with(" 160000");
}

std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// A diff cut into lines once: every hunk of it is then cut from these pieces.
struct SplitDiff {
    std::vector<std::string_view> lines;  // each with its ending
    std::vector<std::size_t> starts;      // indices of the hunk header lines
    std::size_t file_headers = 0;         // lines beginning "diff --git "
};

SplitDiff split_diff(std::string_view diff) {
    SplitDiff out;
    std::size_t pos = 0;
    while (pos < diff.size()) {
        std::size_t nl = diff.find('\n', pos);
        // A last line without a newline is kept too: "a\nb" gives "a\n" and then "b", so joining
        // the pieces restores the input exactly.
        std::size_t end = nl == std::string_view::npos ? diff.size() : nl + 1;
        std::string_view line = diff.substr(pos, end - pos);
        if (line.size() > 10 && line.starts_with("diff --git ")) ++out.file_headers;
        if (native_diff_view::hunk_header(without_line_end(line))) out.starts.push_back(out.lines.size());
        out.lines.push_back(line);
        pos = end;
    }
    return out;
}

Result<HunkPatch> cut_hunk(const SplitDiff& d, std::size_t index) {
    if (d.file_headers != 1) return fail("只能回滚单个普通文本文件的区块。");
    // This check also guards `starts[0]` below: a diff with no hunks fails here for every index.
    if (index >= d.starts.size()) return fail("所选区块已不存在，请重新选择。");
    std::vector<std::string_view> header(d.lines.begin(), d.lines.begin() + static_cast<std::ptrdiff_t>(d.starts[0]));
    if (!safe_file_header(header)) return fail("此区块涉及新增、删除、重命名、权限或二进制变更，暂不支持单独回滚。");
    std::size_t first = d.starts[index];
    std::size_t last = index + 1 < d.starts.size() ? d.starts[index + 1] : d.lines.size();
    bool changes = false;
    for (std::size_t i = first + 1; i < last && !changes; ++i) {
        std::string_view line = d.lines[i];
        changes = !line.empty() && (line.front() == '+' || line.front() == '-');
    }
    if (!changes) return fail("此区块没有可回滚的文本修改。");
    HunkPatch out;
    out.label = std::string(unicode::trim(d.lines[first]));
    for (auto line : header) out.patch.append(line);
    // Lines are copied with their original endings, since altered CRLF or a lost final newline
    // would change what git compares.
    for (std::size_t i = first; i < last; ++i) out.patch.append(d.lines[i]);
    return out;
}

std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// A write may take only part of the data, so the loop drops what was written and continues; an
// interrupted call is repeated. Empty content succeeds without a write.
bool write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Any error from the runner counts as a refusal, and its text is dropped.
bool git_accepts(const fs::path& root, const Args& args) {
    return git_owned(root, args).has_value();
}

}  // namespace

// Both sides must be named with the a/ and b/ prefixes. A side of /dev/null, or a path git puts in
// quotes, therefore fails even when no unsafe prefix appears.
bool safe_file_header(const std::vector<std::string_view>& lines) {
    bool old_side = false;
    bool new_side = false;
    for (auto line : lines) {
        old_side = old_side || line.starts_with("--- a/");
        new_side = new_side || line.starts_with("+++ b/");
        for (auto prefix : kUnsafePrefixes) {
            if (line.starts_with(prefix)) return false;
        }
        if (is_gitlink_index(line)) return false;
    }
    return old_side && new_side;
}

Result<HunkPatch> one_hunk(std::string_view diff, std::size_t index) { return cut_hunk(split_diff(diff), index); }

// ---- Temporary patch files ---------------------------------------------------------------

Result<TempPatch> TempPatch::create(std::string_view content) {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec);
    if (ec) return fail(format("无法创建临时补丁：{}", ec.message()));
    // A clock set before the epoch gives a negative count, which becomes 0; the process id and
    // counter still tell names apart.
    return create_at(folder, ns > 0 ? static_cast<std::uint64_t>(ns) : 0, content);
}

Result<TempPatch> TempPatch::create_at(const fs::path& folder, std::uint64_t nanos, std::string_view content) {
    // git runs in the repository root, so a relative temporary folder must not be read from there.
    std::error_code ec;
    fs::path base = fs::absolute(folder, ec);
    if (ec) return fail(format("无法创建临时补丁：{}", ec.message()));
    // Only a name that already exists leads to another try, with a fresh counter value; other
    // errors end the call at once.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::uint64_t counter = NEXT_PATCH.fetch_add(1);
        fs::path file = base / format("velto-hunk-{}-{}-{}.patch", static_cast<long long>(::getpid()), nanos, counter);
        // O_EXCL makes creation fail rather than reuse an existing file or follow a link, and 0600
        // limits access to the owner.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fail(format("无法创建临时补丁：{}", system_error_text(errno)));
        }
        TempPatch patch(file);  // from here on every exit removes the file
        bool written = write_all(fd, content);
        // Saved before close, which may overwrite errno. A close error is reported only if the
        // writes succeeded, so the first failure wins.
        int write_error = errno;
        if (::close(fd) != 0 && written) {
            written = false;
            write_error = errno;
        }
        if (!written) return fail(format("无法创建临时补丁：{}", system_error_text(write_error)));
        return patch;
    }
    return fail("无法创建唯一的临时补丁文件。");
}

// The source path is cleared explicitly because a moved-from path has no guaranteed value;
// otherwise both objects might remove the same file.
TempPatch::TempPatch(TempPatch&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempPatch& TempPatch::operator=(TempPatch&& other) noexcept {
    if (this != &other) {
        // The file held so far must go before its path is overwritten, or nothing would remove it.
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempPatch::~TempPatch() { remove(); }

// An empty path means nothing is owned. Removal errors are swallowed, as this runs in the
// destructor and in noexcept moves.
void TempPatch::remove() noexcept {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
    path_.clear();
}

// ---- Hunk states -------------------------------------------------------------------------

std::vector<HunkState> inspect_hunks(const fs::path& root, std::string_view diff) {
    // States are pushed in the order of `starts`, so position i in the result belongs to hunk
    // index i, failed cuts included.
    SplitDiff d = split_diff(diff);
    std::vector<HunkState> states;
    states.reserve(d.starts.size());
    for (std::size_t i = 0; i < d.starts.size(); ++i) {
        auto hunk = cut_hunk(d, i);
        if (!hunk) {
            states.push_back(HunkState::Mismatch);
            continue;
        }
        auto patch = TempPatch::create(hunk->patch);
        if (!patch) {
            states.push_back(HunkState::Mismatch);
            continue;
        }
        // Both runs only check: nothing is ever applied here.
        std::string file = patch->path().string();
        // Reverse is tried first, so a hunk that would pass both ways counts as available. The
        // patch file stays until the end of this iteration, covering both git runs.
        if (git_accepts(root, {"apply", "--check", "--reverse", "--whitespace=nowarn", file})) {
            states.push_back(HunkState::Available);
        } else if (git_accepts(root, {"apply", "--check", "--whitespace=nowarn", file})) {
            states.push_back(HunkState::RolledBack);
        } else {
            states.push_back(HunkState::Mismatch);
        }
    }
    return states;
}

}  // namespace velto::native_hunk_rollback

#include "worktree/hunk_rollback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include "git/rev_parse.h"
#include "git/runner.h"
#include "git/snapshot.h"
#include "git/status.h"
#include "util/file_replace.h"
#include "util/format.h"
#include "util/posix.h"
#include "util/unicode.h"
#include "worktree/diff_view_hunks.h"
#include "worktree/history_diff_loaders.h"

namespace velto::native_hunk_rollback {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnsafePrefixes[] = {
    "new file mode ", "deleted file mode ", "old mode ", "new mode ",   "rename from ",
    "rename to ",     "copy from ",         "copy to ",  "GIT binary patch", "Binary files ",
    // A submodule shown in one of git's other forms ("log", "diff") rather than as a file.
    "Submodule ",
};

// The "index a..b 160000" line of a gitlink (a submodule pointer) or "index a..b 120000" of a
// symbolic link: the "text" is a commit id or a link target, never the content of a file.
bool is_gitlink_index(std::string_view line) {
    if (!line.starts_with("index ")) return false;
    line = unicode::trim_end(line);
    return line.ends_with(" 160000") || line.ends_with(" 120000");
}

std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// A name in git's quoted form, as the diff header writes a name holding a tab, a line break, a
// double quote, a backslash or another control character: the text between double quotes with C
// escapes. None unless the whole of `text` is one such name (git puts a tab after a name that holds
// a space).
std::optional<std::string> unquoted_name(std::string_view text) {
    if (!text.starts_with('"')) return std::nullopt;
    std::string name;
    std::size_t i = 1;
    for (;;) {
        if (i >= text.size()) return std::nullopt;
        const char c = text[i++];
        if (c == '"') break;
        if (c != '\\') {
            name.push_back(c);
            continue;
        }
        if (i >= text.size()) return std::nullopt;
        const char e = text[i++];
        switch (e) {
            case 'a': name.push_back('\a'); break;
            case 'b': name.push_back('\b'); break;
            case 'f': name.push_back('\f'); break;
            case 'n': name.push_back('\n'); break;
            case 'r': name.push_back('\r'); break;
            case 't': name.push_back('\t'); break;
            case 'v': name.push_back('\v'); break;
            case '"': name.push_back('"'); break;
            case '\\': name.push_back('\\'); break;
            default: {
                // Three octal digits, the first at most 3: one byte.
                if (e < '0' || e > '3' || text.size() - i < 2) return std::nullopt;
                const char d1 = text[i], d2 = text[i + 1];
                if (d1 < '0' || d1 > '7' || d2 < '0' || d2 > '7') return std::nullopt;
                name.push_back(static_cast<char>(((e - '0') << 6) | ((d1 - '0') << 3) | (d2 - '0')));
                i += 2;
            }
        }
    }
    std::string_view rest = text.substr(i);
    if (!rest.empty() && rest != "\t") return std::nullopt;
    return name;
}

enum class SideName { None, Plain, Quoted, Unreadable };

// How a "--- " or "+++ " line names its side of a plain edit: "a/…" (or "b/…") as it is, or in
// git's quoted form.
SideName side_name(std::string_view line, std::string_view marker, char prefix) {
    if (!line.starts_with(marker)) return SideName::None;
    std::string_view rest = without_line_end(line.substr(marker.size()));
    if (rest.size() >= 2 && rest[0] == prefix && rest[1] == '/') return SideName::Plain;
    if (!rest.starts_with('"')) return SideName::None;
    auto name = unquoted_name(rest);
    if (!name) return SideName::Unreadable;
    return name->size() > 2 && (*name)[0] == prefix && (*name)[1] == '/' ? SideName::Quoted : SideName::Unreadable;
}

bool unreadable_name(const std::vector<std::string_view>& lines) {
    for (auto line : lines) {
        if (side_name(line, "--- ", 'a') == SideName::Unreadable || side_name(line, "+++ ", 'b') == SideName::Unreadable) {
            return true;
        }
    }
    return false;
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
        std::size_t end = nl == std::string_view::npos ? diff.size() : nl + 1;
        std::string_view line = diff.substr(pos, end - pos);
        if (line.size() > 10 && line.starts_with("diff --git ")) ++out.file_headers;
        if (native_diff_view::hunk_header(without_line_end(line))) out.starts.push_back(out.lines.size());
        out.lines.push_back(line);
        pos = end;
    }
    return out;
}

// The lines before the first hunk; every line of a diff without one (a binary file's).
std::vector<std::string_view> file_header(const SplitDiff& d) {
    return {d.lines.begin(), d.lines.begin() + static_cast<std::ptrdiff_t>(d.starts.empty() ? d.lines.size() : d.starts[0])};
}

bool binary_header(const std::vector<std::string_view>& header) {
    return std::any_of(header.begin(), header.end(), [](std::string_view line) {
        return line.starts_with("Binary files ") || line.starts_with("GIT binary patch");
    });
}

Result<HunkPatch> cut_hunk(const SplitDiff& d, std::size_t index) {
    if (d.file_headers != 1) return fail("只能回滚单个普通文本文件的区块。");
    const std::vector<std::string_view> header = file_header(d);
    // A binary file's diff has no hunks at all: said first, it is not read as a hunk gone missing.
    if (binary_header(header)) return fail("此文件是二进制文件，没有可回滚的文本区块。");
    if (index >= d.starts.size()) return fail("所选区块已不存在，请重新选择。");
    if (unreadable_name(header)) return fail("差异中的文件名无法识别，暂不支持单独回滚此文件的区块。");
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
    for (std::size_t i = first; i < last; ++i) out.patch.append(d.lines[i]);
    return out;
}

bool write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool git_accepts(const fs::path& root, const Args& args) {
    return git_owned(root, args).has_value();
}

}  // namespace

bool safe_file_header(const std::vector<std::string_view>& lines) {
    bool old_side = false;
    bool new_side = false;
    for (auto line : lines) {
        // A name with a tab or a line break is written quoted: it is still the same one file.
        const SideName old_name = side_name(line, "--- ", 'a'), new_name = side_name(line, "+++ ", 'b');
        if (old_name == SideName::Unreadable || new_name == SideName::Unreadable) return false;
        old_side = old_side || old_name == SideName::Plain || old_name == SideName::Quoted;
        new_side = new_side || new_name == SideName::Plain || new_name == SideName::Quoted;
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
    return create_at(folder, ns > 0 ? static_cast<std::uint64_t>(ns) : 0, content);
}

Result<TempPatch> TempPatch::create_at(const fs::path& folder, std::uint64_t nanos, std::string_view content) {
    // git runs in the repository root, so a relative temporary folder must not be read from there.
    std::error_code ec;
    fs::path base = fs::absolute(folder, ec);
    if (ec) return fail(format("无法创建临时补丁：{}", ec.message()));
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::uint64_t counter = NEXT_PATCH.fetch_add(1);
        fs::path file = base / format("velto-hunk-{}-{}-{}.patch", static_cast<long long>(::getpid()), nanos, counter);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fail(format("无法创建临时补丁：{}", system_error_text(errno)));
        }
        TempPatch patch(file);  // from here on every exit removes the file
        bool written = write_all(fd, content);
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

TempPatch::TempPatch(TempPatch&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempPatch& TempPatch::operator=(TempPatch&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempPatch::~TempPatch() { remove(); }

void TempPatch::remove() noexcept {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
    path_.clear();
}

// ---- Hunk states -------------------------------------------------------------------------

namespace {

// The header and the hunks [first, last) as one patch, byte for byte.
std::string run_patch(const SplitDiff& d, std::size_t first, std::size_t last) {
    std::string out;
    for (auto line : file_header(d)) out.append(line);
    std::size_t end = last < d.starts.size() ? d.starts[last] : d.lines.size();
    for (std::size_t i = d.starts[first]; i < end; ++i) out.append(d.lines[i]);
    return out;
}

bool reverse_applies(const fs::path& root, const std::string& content) {
    auto patch = TempPatch::create(content);
    return patch && git_accepts(root, {"apply", "--check", "--reverse", "--whitespace=nowarn", patch->path().string()});
}

// One hunk on its own: both runs only check, nothing is ever applied here.
HunkState single_state(const fs::path& root, const SplitDiff& d, std::size_t i) {
    auto hunk = cut_hunk(d, i);
    if (!hunk) return HunkState::Mismatch;
    auto patch = TempPatch::create(hunk->patch);
    if (!patch) return HunkState::Mismatch;
    std::string file = patch->path().string();
    if (git_accepts(root, {"apply", "--check", "--reverse", "--whitespace=nowarn", file})) return HunkState::Available;
    if (git_accepts(root, {"apply", "--check", "--whitespace=nowarn", file})) return HunkState::RolledBack;
    return HunkState::Mismatch;
}

// A run of consecutive hunks whose reverse applies as a whole is available hunk by hunk: the
// hunks are disjoint and in order, so each one's image was found where it stands. (The forward
// check is no such shortcut: git's offset search can find both images in repeated blocks.) A run
// that fails is halved until the hunks that spoil it stand alone, so one edited hunk among a
// thousand costs a few dozen checks instead of two thousand.
void inspect_run(const fs::path& root, const SplitDiff& d, std::size_t first, std::size_t last,
                 std::vector<HunkState>& states) {
    if (last - first == 1) {
        states[first] = single_state(root, d, first);
        return;
    }
    if (reverse_applies(root, run_patch(d, first, last))) {
        for (std::size_t i = first; i < last; ++i) {
            states[i] = cut_hunk(d, i) ? HunkState::Available : HunkState::Mismatch;
        }
        return;
    }
    std::size_t mid = first + (last - first) / 2;
    inspect_run(root, d, first, mid, states);
    inspect_run(root, d, mid, last, states);
}

}  // namespace

std::vector<HunkState> inspect_hunks(const fs::path& root, std::string_view diff) {
    SplitDiff d = split_diff(diff);
    std::vector<HunkState> states(d.starts.size(), HunkState::Mismatch);
    if (d.starts.empty()) return states;
    // A diff that is not one plain text edit cuts into no hunk at all: every state is a mismatch.
    if (d.file_headers != 1 || !safe_file_header(file_header(d))) return states;
    inspect_run(root, d, 0, d.starts.size(), states);
    return states;
}

// ---- Roll-back ----------------------------------------------------------------------------

namespace {

constexpr const char* kDiffChanged = "文件差异已变化，请重新查看并选择区块。";
constexpr const char* kUnchanged = "文件保持原样，没有被修改。";

std::function<Result<std::string>(const fs::path&, const Args&)> g_apply_runner;
std::function<void()> g_after_check;

std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileStamp stamp_of(const struct stat& st) {
    FileStamp s;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.mode = st.st_mode;
    s.mtime_ns = nanoseconds(st.st_mtim);
    s.ctime_ns = nanoseconds(st.st_ctim);
    return s;
}

std::size_t count_hunks(std::string_view diff) { return split_diff(diff).starts.size(); }

Result<Pending> pending_for(Source source, std::string diff, Target target, std::string label, const Snapshot& snap) {
    Pending p;
    p.target = target;
    p.label = std::move(label);
    p.branch = snap.branch;
    p.head = snap.head;
    p.stamp = file_stamp(fs::path(snap.root) / source.path());
    p.diff = std::move(diff);
    p.source = std::move(source);
    return p;
}

// The working file's bytes, and who may use it (its owner, mode and ACL), as the dry run found it.
struct KeptFile {
    std::string bytes;
    file_replace::Access access;
};

Result<KeptFile> keep_file(const fs::path& file, const FileStamp& expected) {
    if (file_stamp(file) != expected) return fail(kDiffChanged);
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(kDiffChanged);
    auto access = file_replace::access_of(fd);
    if (!access) {
        ::close(fd);
        return fail(format("无法在回滚前读取文件：{}", system_error_text(access.error())));
    }
    KeptFile kept;
    bool same = stamp_of(access->st) == expected;
    kept.access = std::move(*access);
    int error = 0;
    char buffer[1 << 16];
    while (same) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        kept.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!same) return fail(kDiffChanged);
    if (error != 0) return fail(format("无法在回滚前读取文件：{}", system_error_text(error)));
    return kept;
}

// Whether the file at `file` still holds exactly the kept bytes.
bool holds(const fs::path& file, const KeptFile& kept) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<std::size_t>(st.st_size) != kept.bytes.size()) return false;
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    std::string now;
    char buffer[1 << 16];
    bool read_all = true;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) read_all = false;
        if (n <= 0) break;
        now.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return read_all && now == kept.bytes;
}

Result<std::string> run_apply(const fs::path& cwd, const Args& args) {
    return g_apply_runner ? g_apply_runner(cwd, args) : git_owned(cwd, args);
}

// The refusal of the disk in git's own words (its messages are in English, the runner's rule).
std::optional<int> disk_refusal(std::string_view git_message) {
    if (git_message.find("No space left on device") != std::string_view::npos) return ENOSPC;
    if (git_message.find("Disk quota exceeded") != std::string_view::npos) return EDQUOT;
    return std::nullopt;
}

std::string unchanged_after(int error, const std::string& path) {
    return format("回滚区块失败：{}，无法写入 {} 的新内容。{}", file_replace::reason(error),
                  unicode::from_utf8_lossy(path), kUnchanged);
}

// The folders of `path` from the root down, the root itself ("") first, the file's own last.
std::vector<fs::path> folders_of(const fs::path& path) {
    std::vector<fs::path> out{fs::path()};
    fs::path at;
    for (auto part = path.begin(); part != path.end() && std::next(part) != path.end(); ++part) {
        at /= *part;
        out.push_back(at);
    }
    return out;
}

// Copies what git reads of the work tree for `path` into the private tree of `scratch`: each
// .gitattributes on the way down (git takes no link for one), so that its conversions (line ends,
// ident, filters, encodings) are those of the work tree.
std::expected<void, int> copy_attributes(const fs::path& root, file_replace::Scratch& scratch, const fs::path& path) {
    for (const fs::path& folder : folders_of(path)) {
        if (!folder.empty()) {
            if (auto made = scratch.make_folder(folder); !made) return made;
        }
        const fs::path rel = folder / ".gitattributes";
        if (rel == path) continue;  // the file rolled back itself: its kept bytes go there
        struct stat st {};
        if (::lstat((root / rel).c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            return std::unexpected(errno);
        }
        if (!S_ISREG(st.st_mode)) continue;
        auto bytes = read_regular_file(root / rel, std::size_t(1) << 30);
        if (!bytes) return std::unexpected(bytes.error());
        if (!*bytes) continue;
        // Read by git alone, in a folder nobody else enters.
        if (auto copied = scratch.write(rel, **bytes, nullptr); !copied) return copied;
    }
    return {};
}

// Applies the patch in reverse to the kept bytes in a private tree, as git would in the work tree,
// and puts the result in the file's place once it is complete on disk and the file is still the
// one the dry run saw. git's own apply removes the file and writes it anew: a full disk would
// leave it cut, a program ended meanwhile would leave it half written or gone.
Result<void> write_rolled_back(const fs::path& root, const std::string& path, const std::string& patch_path,
                               const KeptFile& kept, const FileStamp& stamp) {
    // The end of the program waits for the rename rather than leaving the private tree behind.
    auto live = LiveWork::enter(Work::Writes);
    if (!live) return fail(live.error());
    auto located = absolute_git_dir(root);
    if (!located) return fail(located.error());
    const fs::path& git_dir = *located;
    const fs::path file = root / path;

    auto scratch = file_replace::Scratch::make(git_dir, file.parent_path());
    if (!scratch) return fail(unchanged_after(scratch.error(), path));
    const fs::path tree = fs::absolute(scratch->path());
    if (auto copied = copy_attributes(root, *scratch, path); !copied) return fail(unchanged_after(copied.error(), path));
    // git's apply writes the file anew under the same, claimed name.
    if (auto copied = scratch->write(path, kept.bytes, &kept.access); !copied) {
        return fail(unchanged_after(copied.error(), path));
    }
    const Args apply{"--git-dir=" + git_dir.string(), "--work-tree=" + tree.string(), "apply", "--reverse",
                     "--whitespace=nowarn", patch_path};
    if (auto applied = run_apply(tree, apply); !applied) {
        if (auto refused = disk_refusal(applied.error())) return fail(unchanged_after(*refused, path));
        return fail(format("回滚区块失败：{}\n{}", applied.error(), kUnchanged));
    }
    if (auto settled = file_replace::settle(tree / path, kept.access); !settled) {
        return fail(unchanged_after(settled.error(), path));
    }
    auto placed = file_replace::put_in_place(tree / path, file, false,
                                             [&] { return file_stamp(file) == stamp && holds(file, kept); });
    if (!placed) return fail(unchanged_after(placed.error(), path));
    if (*placed == file_replace::Placed::Changed) return fail(kDiffChanged);
    return {};
}

}  // namespace

const std::string& Source::path() const {
    return std::visit([](const auto& v) -> const std::string& { return v.path; }, value);
}

std::string Source::description(bool all) const {
    if (const auto* c = std::get_if<Commit>(&value)) {
        return format("历史提交 {} 的变更将反向应用到工作区；不会改写提交或暂存区。", c->commit.substr(0, 7));
    }
    return all ? "此文件的所有未暂存修改将从工作区撤销；暂存区保持原样。"
               : "此区块的未暂存修改将从工作区撤销；暂存区保持原样。";
}

Result<std::string> Source::current_diff(const fs::path& root) const {
    if (const auto* c = std::get_if<Commit>(&value)) return native_history::commit_diff(root, c->commit, c->path);
    auto diff = native_history::load_group_diff(root.string(), path(), false, 0);
    if (!diff) return fail(diff.error());
    return std::move(diff->text);
}

bool FileStamp::regular() const { return error == 0 && S_ISREG(static_cast<mode_t>(mode)); }

FileStamp file_stamp(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        FileStamp missing;
        missing.error = errno;
        return missing;
    }
    return stamp_of(st);
}

Result<Pending> Pending::one(Source source, std::string diff, std::size_t index, const Snapshot& snapshot) {
    auto hunk = one_hunk(diff, index);
    if (!hunk) return fail(hunk.error());
    return pending_for(std::move(source), std::move(diff), Target::one(index), std::move(hunk->label), snapshot);
}

Result<Pending> Pending::all(Source source, std::string diff, const Snapshot& snapshot) {
    auto first = one_hunk(diff, 0);
    if (!first) return fail(first.error());
    std::string label = format("此文件的全部 {} 个区块", count_hunks(diff));
    return pending_for(std::move(source), std::move(diff), Target::all(), std::move(label), snapshot);
}

Result<SnapshotPtr> execute(const std::string& repo, const Pending& pending) {
    auto root = checked_root(repo);
    if (!root) return fail(root.error());

    // Nothing has moved since the dialog opened: branch, HEAD, the diff and the file itself.
    std::optional<std::string> head;
    if (auto out = git_text(*root, {"rev-parse", "HEAD"}); out && !unicode::trim(*out).empty()) {
        head = std::string(unicode::trim(*out));
    }
    // Bytes, as the snapshot's branch is.
    auto status = git_bytes(*root, {"status", "--porcelain=2", "--branch", "-z"});
    if (!status) return fail(status.error());
    if (head != pending.head || parse_status(*status).branch != pending.branch) {
        return fail("当前分支或提交已变化，请重新打开差异后再回滚。");
    }
    auto current = pending.source.current_diff(*root);
    if (!current) return fail(current.error());
    if (*current != pending.diff) return fail(kDiffChanged);
    const fs::path file = *root / pending.source.path();
    if (file_stamp(file) != pending.stamp) return fail(kDiffChanged);
    // git rewrites whatever stands at the name; only a plain file is kept and put back.
    if (!pending.stamp.regular() && pending.stamp.error != ENOENT) return fail("只能回滚单个普通文本文件的区块。");

    std::string patch;
    if (pending.target.kind == Target::Kind::One) {
        auto hunk = one_hunk(*current, pending.target.index);
        if (!hunk) return fail(hunk.error());
        patch = std::move(hunk->patch);
    } else {
        auto first = one_hunk(*current, 0);
        if (!first) return fail(first.error());
        patch = *current;
    }
    auto temp = TempPatch::create(patch);
    if (!temp) return fail(temp.error());
    const std::string patch_path = temp->path().string();

    // The dry run and the apply read the same patch file.
    if (auto check = git_owned(*root, {"apply", "--reverse", "--whitespace=nowarn", "--check", patch_path}); !check) {
        return fail(format("此区块无法安全应用到当前工作区：{}", check.error()));
    }
    if (g_after_check) g_after_check();
    auto kept = keep_file(file, pending.stamp);
    if (!kept) return fail(kept.error());
    if (auto written = write_rolled_back(*root, pending.source.path(), patch_path, *kept, pending.stamp); !written) {
        return fail(written.error());
    }
    return refresh_after_mutation(*root);
}

}  // namespace velto::native_hunk_rollback

namespace velto::native_hunk_rollback_testing {
void set_apply_runner(std::function<Result<std::string>(const std::filesystem::path&, const Args&)> runner) {
    native_hunk_rollback::g_apply_runner = std::move(runner);
}
void set_after_check(std::function<void()> hook) { native_hunk_rollback::g_after_check = std::move(hook); }
}  // namespace velto::native_hunk_rollback_testing

#pragma once
// Cutting one hunk of a single-file diff into a patch of its own, private temporary patch files,
// and the per-hunk check of whether a commit's change can still be reverted in the working tree.
// Nothing here applies a patch; the roll-back itself works on top of these pieces.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "git/runner.h"
#include "git/snapshot.h"
#include "util/result.h"

namespace velto::native_hunk_rollback {

enum class HunkState : std::uint8_t {
    Available = 0,   // git accepts the hunk in reverse on the working tree
    RolledBack = 1,  // only the forward check passes: the working tree has it reverted already
    Mismatch = 2,    // neither check passes, or the hunk could not be cut or written
};

// Whether the header lines of a one-file diff describe a plain edit of one text file.
bool safe_file_header(const std::vector<std::string_view>& lines);

struct HunkPatch {
    std::string label;  // the hunk's header line, trimmed
    std::string patch;  // the file header and this one hunk, byte for byte
};

Result<HunkPatch> one_hunk(std::string_view diff, std::size_t index);

// Process-wide counter of patch names tried.
inline std::atomic<std::uint64_t> NEXT_PATCH{0};

// One patch file in the temporary folder, removed when the value goes away.
class TempPatch {
public:
    static Result<TempPatch> create(std::string_view content);
    // The same in `folder` with the time part of the name given; `create` passes the system
    // temporary folder and the current time.
    static Result<TempPatch> create_at(const std::filesystem::path& folder, std::uint64_t nanos,
                                       std::string_view content);

    TempPatch(TempPatch&& other) noexcept;
    TempPatch& operator=(TempPatch&& other) noexcept;
    TempPatch(const TempPatch&) = delete;
    TempPatch& operator=(const TempPatch&) = delete;
    ~TempPatch();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit TempPatch(std::filesystem::path path) : path_(std::move(path)) {}
    void remove() noexcept;
    std::filesystem::path path_;
};

// One state per hunk header line of `diff` (one file of a commit), checked with git in `root`.
// When the whole diff applies in reverse, every hunk that can be cut is available without a check
// of its own; otherwise each hunk is checked both ways.
std::vector<HunkState> inspect_hunks(const std::filesystem::path& root, std::string_view diff);

// ---- Roll-back ------------------------------------------------------------------------------
// The user undoes one hunk, or every hunk, of the file whose diff is on screen, straight in the
// working tree: the unstaged changes of a working-tree file, or one file's change of a historical
// commit applied in reverse. The index and the commits are never touched. The diff panels open a
// `Pending` through VeltoApp::begin_hunk_rollback or VeltoApp::begin_file_rollback (from the
// clicks of the diff view), the dialog confirms it, and `execute` runs as the job.

// What is rolled back.
struct Source {
    struct Worktree {
        std::string path;  // the unstaged diff of this path ("unstaged:{path}")
        bool operator==(const Worktree&) const = default;
    };
    struct Commit {
        std::string commit;  // full id
        std::string path;    // "commit:{id}:{path}"
        bool operator==(const Commit&) const = default;
    };
    std::variant<Worktree, Commit> value;

    const std::string& path() const;
    // The sentence the confirmation shows.
    std::string description(bool all) const;
    // The diff of the source as it is now: what the dialog showed must still be exactly this.
    Result<std::string> current_diff(const std::filesystem::path& root) const;
    bool operator==(const Source&) const = default;
};

// Every hunk of the file, or the one of this index.
struct Target {
    enum class Kind : std::uint8_t { All, One };
    Kind kind = Kind::All;
    std::size_t index = 0;  // for One
    static Target all() { return {}; }
    static Target one(std::size_t index) { return {Kind::One, index}; }
    bool operator==(const Target&) const = default;
};

// What the working file looked like: a commit's diff never changes, so an edit of the file after
// the dialog opened would otherwise show only if the reverse patch stopped applying.
struct FileStamp {
    int error = 0;  // 0: found; ENOENT: absent; else why it could not be looked at
    std::uint64_t device = 0, inode = 0, size = 0, mode = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool regular() const;
    bool operator==(const FileStamp&) const = default;
};
// The file itself, links not followed.
FileStamp file_stamp(const std::filesystem::path& file);

// A roll-back confirmed in the dialog but not run yet, held in VeltoApp::hunk_rollback.
struct Pending {
    Target target;
    std::string diff;    // the diff text when the dialog opened
    std::string label;   // the hunk's header line, or "此文件的全部 {} 个区块"
    std::string branch;  // Snapshot::branch then
    std::optional<std::string> head;  // Snapshot::head then
    Source source;
    FileStamp stamp;     // the working file then

    // One hunk: it must be cut from `diff` (a plain edit of one text file, with changes).
    static Result<Pending> one(Source source, std::string diff, std::size_t index, const Snapshot& snapshot);
    // Every hunk: the file must be suitable and its first hunk must hold changes.
    static Result<Pending> all(Source source, std::string diff, const Snapshot& snapshot);
};

// What a diff panel passes to the diff view: whether roll-back controls are shown at all (the
// diff on display has a source) and whether they can be pressed.
struct Gate {
    bool available = false;
    bool enabled = false;
    bool operator==(const Gate&) const = default;
};

// The job: re-reads the branch, HEAD, the diff and the working file the dialog was opened on,
// dry-runs the reverse patch in the work tree, has git apply exactly that patch to a private copy
// of the file (on the file's own file system, with the work tree's attributes), and renames the
// finished copy, with the file's mode and owner, over the file once it is complete on disk and the
// file still holds the bytes the dry run saw; then re-reads the repository. Runs on the job
// thread; every refusal and every failure, a full disk or the program's end included, leaves the
// file with its old bytes and mode.
Result<SnapshotPtr> execute(const std::string& repo, const Pending& pending);

}  // namespace velto::native_hunk_rollback

namespace velto::native_hunk_rollback_testing {
// Runs git's apply of the roll-back to the private copy in place of the runner (none: the runner),
// so a test can make git's write of the file fail.
void set_apply_runner(std::function<Result<std::string>(const std::filesystem::path& root, const Args& args)> runner);
// Runs after the dry run passed, before the working file is kept and the patch applied.
void set_after_check(std::function<void()> hook);
}  // namespace velto::native_hunk_rollback_testing

#pragma once
// Cutting one hunk of a single-file diff into a patch of its own, private temporary patch files,
// and the per-hunk check of whether a commit's change can still be reverted in the working tree.
// Nothing here applies a patch; the roll-back itself works on top of these pieces.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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
std::vector<HunkState> inspect_hunks(const std::filesystem::path& root, std::string_view diff);

// A file or hunk roll-back awaiting the user's confirmation; held by the shell while it waits.
struct Pending {};

}  // namespace velto::native_hunk_rollback

#pragma once
// `native_history`'s diff loaders.
// Worker-side loaders behind every diff and commit file list: the staged or unstaged diff of one
// working-tree file, the diff of one file of a commit or of a whole commit, and the files a commit
// changed with their line counts. Each runs on a request's own thread and keeps no state.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "worktree/hunk_rollback.h"

namespace velto::native_history {

// One message of a diff worker. `key` is "staged:{path}", "unstaged:{path}", "commit:{id}:{path}"
// or "commit:{id}:*", the path exactly as passed in.
//
// Paths and diff texts are git's bytes, so that a hunk cut from the text applies to the file as it
// is and a path names the file git named; only what is drawn is decoded.
struct DiffResult {
    std::string key;
    std::string text;  // the diff as git printed it, byte for byte, or a one-line text when there is nothing to show
    std::vector<native_hunk_rollback::HunkState> hunks;  // only for one file of a commit
    std::uint64_t token = 0;
};

struct CommitFile {
    std::string path;  // for a rename or copy the new path
    std::string status;  // as git prints it, trimmed: "M", "A", "R100", "C075", …
    std::optional<std::string> old_path;
    std::optional<std::uint32_t> additions;
    std::optional<std::uint32_t> deletions;
    bool binary = false;  // numstat printed "-" for the added count

    std::string status_label() const;
    bool operator==(const CommitFile&) const = default;
};

struct CommitDetailResult {
    std::string commit;
    std::vector<CommitFile> files;
    std::uint64_t token = 0;
};

Result<DiffResult> load_group_diff(const std::string& repo, const std::string& path, bool staged,
                                   std::uint64_t token);
Result<DiffResult> load_commit_diff(const std::string& repo, const std::string& commit,
                                    const std::optional<std::string>& path, std::uint64_t token);
Result<CommitDetailResult> load_commit_detail(const std::string& repo, const std::string& commit,
                                              std::uint64_t token);

// The patch of a commit against its first parent, optionally of one path only.
Result<std::string> commit_diff(const std::filesystem::path& root, const std::string& commit,
                                const std::optional<std::string>& path);
Result<std::vector<CommitFile>> commit_files(const std::filesystem::path& root, const std::string& commit);

// The two "-z" parsers behind commit_files.
struct NumstatRecord {
    std::string path;
    std::optional<std::string> old_path;
    std::optional<std::uint32_t> additions;
    std::optional<std::uint32_t> deletions;
    bool operator==(const NumstatRecord&) const = default;
};
std::vector<CommitFile> parse_name_status(std::string_view output);
std::vector<NumstatRecord> parse_numstat(std::string_view output);

}  // namespace velto::native_history

#pragma once
// Commits the staged content of chosen paths only, through an index of its own, so the
// repository's index keeps everything else that is staged.
#include <filesystem>
#include <string>
#include <vector>

#include "git/snapshot.h"
#include "util/result.h"

namespace velto {

// A private folder in the system temporary folder holding the temporary index and the patch.
// Removed when dropped, on every way out of a commit.
struct CommitTemp {
    std::filesystem::path dir;
    std::filesystem::path index;
    std::filesystem::path patch;

    static Result<CommitTemp> create();

    CommitTemp(const CommitTemp&) = delete;
    CommitTemp& operator=(const CommitTemp&) = delete;
    CommitTemp(CommitTemp&& other) noexcept;
    CommitTemp& operator=(CommitTemp&&) = delete;
    ~CommitTemp();

private:
    explicit CommitTemp(std::filesystem::path folder);
};

// `paths` are relative to `root`; author and committer come from `name` and `email`, never from
// the repository's own configuration.
Result<SnapshotPtr> commit_paths(const std::filesystem::path& root, const std::string& message,
                                 const std::vector<std::string>& paths, const std::string& name,
                                 const std::string& email);

}  // namespace velto

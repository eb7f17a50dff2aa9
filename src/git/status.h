#pragma once
// Porcelain-2 status output ("status --porcelain=2 --branch -z") turned into the current branch,
// its upstream, the ahead/behind counts and the changed files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// One changed file. Only parse_status creates these; everyone else reads them.
struct RepoFile {
    std::string path;    // relative to the root, unquoted; for a rename or copy the new path
    std::string status;  // "a" added/untracked, "d" deleted, "r" renamed, "m" other change, "c" conflict
    bool staged = false;
    bool unstaged = false;
    // For a rename or copy: the path it came from. Committing or unstaging a staged rename must name
    // both paths, or the old path stays behind in the index.
    std::optional<std::string> orig_path;

    bool operator==(const RepoFile&) const = default;
};

struct ParsedStatus {
    std::string branch;                  // "(detached)" for a detached HEAD; empty without header
    std::optional<std::string> upstream; // remote name, "/", branch name
    std::uint32_t ahead = 0;
    std::uint32_t behind = 0;
    std::vector<RepoFile> files;         // in the order of the output
};

ParsedStatus parse_status(std::string_view text);

}  // namespace velto

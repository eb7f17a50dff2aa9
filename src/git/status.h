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
//
// Paths are git's bytes: a name unpacked from an archive made elsewhere may be Latin-1 or GBK,
// and only its bytes name the file to git and to the file system. What is drawn is `display()`.
struct RepoFile {
    std::string path;    // relative to the root, unquoted, git's bytes; for a rename or copy the new path
    std::string status;  // "a" added/untracked, "d" deleted, "r" renamed, "m" other change, "c" conflict
    bool staged = false;
    bool unstaged = false;
    // For a rename or copy: the path it came from. Committing or unstaging a staged rename must name
    // both paths, or the old path stays behind in the index.
    std::optional<std::string> orig_path;
    // `path` decoded for drawing (U+FFFD for each invalid sequence); empty while `path` is valid
    // UTF-8 and is drawn as it is. Two names that differ only in invalid bytes decode alike, so
    // this is never an identity.
    std::string decoded_path{};

    const std::string& display() const { return decoded_path.empty() ? path : decoded_path; }
    bool operator==(const RepoFile&) const = default;
};

struct ParsedStatus {
    // Every name keeps git's bytes, as paths do: "caf\xe9" and "caf\xef\xbf\xbd" are two branches that
    // look alike once decoded, and only the bytes name the right one to git again (its configuration
    // keys, its refs, a pull's target). What is drawn is decoded where it is drawn.
    std::string branch;                  // "(detached)" for a detached HEAD; empty without header
    std::optional<std::string> upstream; // remote name, "/", branch name
    std::uint32_t ahead = 0;
    std::uint32_t behind = 0;
    std::vector<RepoFile> files;         // in the order of the output
};

ParsedStatus parse_status(std::string_view text);

}  // namespace velto

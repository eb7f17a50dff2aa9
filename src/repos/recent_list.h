#pragma once
// The recent-repository list: where "repositories.json" lives, how it is read at start-up, the one
// writer every change goes through, and the folder test that tells a repository from a stale
// record. The operations that change the list in the running program are VeltoApp members
// (recent_list.cpp).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "git/remote.h"  // recent_repo_has_git_metadata
#include "util/result.h"

namespace velto {

// "$APPDATA/velto/repositories.json", else "{USERPROFILE|HOME|.}/.config/velto/repositories.json".
// Unlike the other stores this never fails: the working folder is the last resort.
std::filesystem::path recent_file();

// The list stored in `file`; a missing, unreadable or malformed file is the empty list.
std::vector<std::string> read_recent_list(const std::filesystem::path& file);

// The entries, verbatim and in order, that are not blank, are absolute and have a last name
// component (so "/" and paths ending in ".." go).
std::vector<std::string> valid_recent_paths(const std::vector<std::string>& paths);
// The last name of a path as a person reads it: trailing separators and "." steps do not count,
// and ".." is no name. Empty when the path has none.
std::string_view last_name(std::string_view path);

// Every entry not byte-for-byte equal to `path`.
std::vector<std::string> recent_without_path(const std::vector<std::string>& paths, std::string_view path);

// Both sides resolve and name the same folder; a side that cannot be resolved matches nothing.
bool same_canonical_path(const std::string& a, const std::string& b);

// The exact bytes of the file for `paths`.
Result<std::string> encode_recent(const std::vector<std::string>& paths);

namespace native_repo_delete {

// Makes the temporary names of recent-list saves within one process distinct.
extern std::atomic<std::uint64_t> RECENT_TEMP_COUNTER;

// Writes the list to `file` through an exclusive temporary in the same folder, flushed and
// renamed over the old file.
Result<void> persist_recent(const std::filesystem::path& file, const std::vector<std::string>& paths);

}  // namespace native_repo_delete

}  // namespace velto

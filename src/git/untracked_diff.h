#pragma once
// The diff of a file git does not track yet, written in the form of git's new-file diff so the diff
// view shows it like any other. Runs no git.
#include <cstdint>
#include <filesystem>
#include <string>

#include "util/result.h"

namespace velto {

// Files larger than this are not read: the diff view could not show them usefully, and reading a
// stray multi-gigabyte file into memory would stall the loader. Git itself shows such files whole,
// but the view draws every line.
inline constexpr std::uint64_t kUntrackedDiffLimit = 8ull << 20;

// `rel` is relative to `root`, as RepoFile::path holds it (git's bytes); the diff holds the file's
// bytes. A binary file, a FIFO, socket or device, a nested repository and a file above
// kUntrackedDiffLimit give a text in place of the diff; only a file that cannot be read is a
// failure ("无法读取未跟踪文件 {}：{}"). Messages show the name decoded.
Result<std::string> untracked_diff(const std::filesystem::path& root, const std::string& rel);

}  // namespace velto

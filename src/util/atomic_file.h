#pragma once
// The one way the program replaces its own files. A reader, or a process killed half-way, only
// ever sees the old or the new content: the bytes go to a temporary file in the same folder
// (owner-only mode 0600), are flushed to disk, and the temporary is renamed over the target; the
// folder is flushed too so the rename itself survives a crash. A failed write removes its
// temporary and leaves the target as it was.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace velto::atomic_file {

enum class TempMode {
    // Create the temporary or truncate a stale one of the same name.
    Truncate,
    // Refuse when anything already exists under the temporary's name.
    Exclusive,
};

struct WriteError {
    enum class Step {
        Folder,     // creating the folder; `path` is the folder
        Temporary,  // creating, writing or flushing the temporary; `path` is the temporary
        Rename,     // replacing the target; `path` is the target
    };
    Step step;
    std::filesystem::path path;
    std::error_code error;
};

// The folder a file lives in: its parent, or "." when it has none.
std::filesystem::path folder_of(const std::filesystem::path& target);

// Reads a whole file; errors are the operating system's (a folder in its place gives EISDIR).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& file);

// Whether `file` exists. Only "no such file" counts as absent: any other failure to look at it
// (permissions, a file where a folder should be) is an error, so that callers never mistake an
// unreadable store for a missing one and write over it.
std::expected<bool, std::error_code> file_exists(const std::filesystem::path& file);

// Writes all of `bytes` to `fd`, resuming after short writes and signals; false with errno set on
// a failure.
bool write_all(int fd, std::string_view bytes);

// Flushes a folder's entries (a rename in it) to disk. Best effort: a folder that cannot be
// flushed does not undo a rename that already happened.
void sync_folder(const std::filesystem::path& folder);

// Replaces `target` with `bytes` through the temporary file `temp` (which must lie in the same
// folder). Missing folders are created first (mode 0777 before the process's file-creation mask).
std::expected<void, WriteError> write(const std::filesystem::path& target, std::string_view bytes,
                                      const std::filesystem::path& temp, TempMode mode);

}  // namespace velto::atomic_file

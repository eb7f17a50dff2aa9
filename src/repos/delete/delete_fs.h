#pragma once
// The file-system layer under the deletion: descriptors, readings that never follow links, and
// the walk from "/" that opens a folder only through real folders. Shared by the checks, the scan
// and the execution; not used elsewhere.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "repos/delete/delete_engine.h"
#include "util/posix.h"

namespace velto::native_repo_delete::detail {

using velto::Fd;

// One reading of an entry's metadata, links not followed.
struct Reading {
    mode_t mode = 0;
    uid_t uid = 0;
    FileIdentity identity;
    std::uint64_t size = 0;
    std::optional<WallTime> created;
    std::optional<WallTime> modified;
    WallTime changed;
    std::optional<std::uint64_t> mount_id;  // absent where the kernel does not report it
    std::optional<bool> mount_root;         // likewise
    std::optional<bool> flagged;            // immutable or append-only; absent where not reported
    bool is_dir() const;
    bool is_regular() const;
    bool same_state(const Reading& other) const;  // identity, type, size, times
};

// statx(dirfd, name, AT_SYMLINK_NOFOLLOW); the error number on failure.
std::expected<Reading, int> read_at(int dirfd, const char* name);

// Opens `abs_path` as an O_PATH folder handle by opening each component below "/" with
// O_NOFOLLOW|O_DIRECTORY, so no link anywhere on the way is followed.
std::expected<Fd, int> walk_to_folder(std::string_view abs_path);

// The identities of "/" and of each component of `abs_path` below it, in order (the last is the
// entry itself), each opened below the one before without following a link. `end`, when given,
// receives the entry's O_PATH handle.
std::expected<std::vector<FileIdentity>, int> identity_chain(std::string_view abs_path, Fd* end = nullptr);

// realpath(3): links and relative parts resolved; none where the path cannot be resolved.
std::optional<std::string> canonical(const std::string& path);

struct IdentityHash {
    std::size_t operator()(const FileIdentity& id) const { return std::hash<std::uint64_t>()(id.inode * 31 + id.device); }
};
// Folders that are, or hold, a protected place, by identity, each with the refusal it gives: the
// walk meets such a folder whatever path leads to it (a bind mount of the home, of /home, of "/").
using ProtectedFolders = std::unordered_map<FileIdentity, std::string, IdentityHash>;

// openat with O_CLOEXEC added; the error number on failure.
std::expected<Fd, int> open_at(int dirfd, const char* name, int flags);

// A handle that names an entry without opening it (O_PATH, links not followed), and what the
// handle itself reports. Nothing is opened for reading until its type is known: opening a FIFO
// may block or wake a writer, opening a device may act on it.
struct PathHandle {
    Fd fd;
    mode_t mode = 0;
    FileIdentity identity;
    std::uint64_t size = 0;
};
std::expected<PathHandle, int> path_handle_at(int dirfd, const char* name);
// The folder behind the handle opened for listing; ENOTDIR for anything else.
std::expected<Fd, int> open_folder(const PathHandle& handle);
// The regular file behind the handle opened for reading, the same inode whatever happened to its
// name meanwhile (reopened through /proc/self/fd; by name, with the identity checked, where /proc
// is missing). EINVAL for anything but a regular file.
std::expected<Fd, int> open_file(const PathHandle& handle, int dirfd, const char* name);

// The path's components, empty ones and "." skipped.
std::vector<std::string_view> components(std::string_view path);
// "/" followed by the components joined with "/".
std::string normalised(std::string_view path);

// Component-wise prefix test on canonical paths (equal paths count).
bool path_inside(std::string_view inner, std::string_view outer);
// Component-wise order of relative paths: "/" sorts before every other byte.
bool path_less(std::string_view a, std::string_view b);

// FS_IMMUTABLE_FL or FS_APPEND_FL on an open handle (false where the flags cannot be read).
bool undeletable_flags(int fd);

// Whether the effective user may unlink `child` from a folder of `folder` (sticky-bit rule).
bool sticky_forbids(const Reading& folder, const Reading& child, uid_t euid);

// One line of the mount table: the folder of its file system that the mount shows and the mount
// point (escapes decoded), the file system's type and source (decoded), and its own options as the
// table writes them: decoded, an escaped comma inside a value could not be told from the separator.
struct MountEntry {
    std::optional<std::uint64_t> id;
    std::string root;
    std::string point;
    std::string type;
    std::string source;
    std::string options;
};
// Every line of the table; the error number where it cannot be read to its end.
std::expected<std::vector<MountEntry>, int> read_mount_table(const fs::path& mountinfo);

// The mount points of the mount table at or below `root`. No table: none.
std::vector<std::string> mount_points_below(const fs::path& mountinfo, std::string_view root);

std::string join(std::string_view folder, std::string_view name);

}  // namespace velto::native_repo_delete::detail

namespace velto::native_repo_delete::detail {

// The tree below `name` in the folder `parent_fd`; `root_path` is the path shown in messages. A
// folder of the tree that is one of `guarded` refuses with that place's refusal.
Result<TreeSnapshot> snapshot_at(int parent_fd, const std::string& name, const std::string& root_path,
                                 const DeleteContext& context, const ProtectedFolders* guarded = nullptr);

// The identity through an O_PATH|O_NOFOLLOW handle of `name` in `dirfd`.
Result<FileIdentity> identity_at(int dirfd, const char* name, std::string_view shown);

}  // namespace velto::native_repo_delete::detail

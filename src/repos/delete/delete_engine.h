#pragma once
// Permanent deletion of a repository folder: the checks and the plan the user confirms, and the
// execution that removes exactly what was confirmed. Any doubt is a refusal with a message; the
// checks err on the side of refusing. Everything runs on worker threads and keeps no state except
// the quarantine counter.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/runner.h"
#include "util/result.h"

namespace velto::native_repo_delete {

namespace fs = std::filesystem;

// (device, inode) of an opened handle.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Two 64-bit fingerprints of a file's content: FNV-1a and a rotate-xor-multiply hash.
struct FileDigest {
    std::uint64_t h1 = 0;
    std::uint64_t h2 = 0;
    bool operator==(const FileDigest&) const = default;
};

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
inline constexpr std::uint64_t kDigestSeed = 0x9e3779b97f4a7c15ULL;
inline constexpr std::uint64_t kDigestMultiplier = 0xff51afd7ed558ccdULL;  // odd

// The running digest; block boundaries do not change the values.
struct DigestState {
    std::uint64_t h1 = kFnvOffsetBasis;
    std::uint64_t h2 = kDigestSeed;
    void update(std::string_view bytes);
    FileDigest value() const { return {h1, h2}; }
};

// Seconds and nanoseconds since the Unix epoch.
struct WallTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    bool operator==(const WallTime&) const = default;
};

// One file or folder below the scanned root.
struct TreeEntry {
    std::optional<FileDigest> digest;  // regular files only
    fs::path rel_path;
    std::optional<WallTime> created;   // absent where the file system does not report it
    std::optional<WallTime> modified;
    // Any write moves it, and unlike the modification time no one can set it back: a file
    // rewritten with its old size and time still differs here.
    WallTime changed;
    FileIdentity identity;
    std::uint64_t size = 0;
    bool is_dir = false;
    bool readonly = false;  // none of the write bits 0o222
    bool operator==(const TreeEntry&) const = default;
};

struct DeleteKind {
    enum class Tag { PlainFolder, Repository };
    Tag tag = Tag::PlainFolder;
    // Repository only.
    fs::path git_dir;                   // canonical ".git" folder
    std::string status;                 // "status --porcelain=v1 -z --untracked-files=all", bytes as git wrote them
    std::optional<std::string> head;    // absent before the first commit
    std::optional<std::string> branch;  // absent when HEAD is detached

    static DeleteKind plain_folder() { return {}; }
    bool is_plain_folder() const { return tag == Tag::PlainFolder; }
    bool operator==(const DeleteKind&) const = default;
};

struct DeletePlan {
    std::string path;            // the recent-list path, verbatim
    std::string canonical_path;  // links and relative parts resolved
    std::string name;            // last component of the canonical path
    std::vector<TreeEntry> entries;  // sorted by relative path, component by component
    DeleteKind kind;
    FileIdentity parent_identity;
    FileIdentity root_identity;
    std::uint64_t file_count = 0;
    std::uint64_t total_bytes = 0;
    bool operator==(const DeletePlan&) const = default;
};

struct TreeSnapshot {
    std::vector<TreeEntry> entries;
    FileIdentity root_identity;
    std::uint64_t file_count = 0;
    std::uint64_t total_bytes = 0;
};

struct DeleteLimits {
    std::uint32_t max_depth = 128;
    std::uint64_t max_entries = 250'000;
    std::uint64_t max_bytes = 8'589'934'592ULL;  // 8 GiB; exactly this much is accepted
};

// Test-only points where a race is injected deterministically. Empty in the program.
struct DeleteHooks {
    std::function<void()> after_guards;                                 // prepare, places checked
    std::function<void(const fs::path& rel_path)> after_first_reading;  // scan, before the identity
    std::function<void(const fs::path& file)> while_reading;            // digest, after the first block
    std::function<void()> after_reprepare;                              // execute, plans compared
    std::function<void(const fs::path& quarantine)> before_move;
    std::function<void(const fs::path& quarantine)> after_move;
    std::function<void(const fs::path& quarantine)> after_verify;
    std::function<void(const fs::path& rel_path)> before_removal;
};

// A shell sources a user-dirs.dirs of a few lines within milliseconds.
inline constexpr std::chrono::seconds kUserDirsTimeout{10};

// What the checks read from the process, injectable so tests never change the real environment
// (other threads run).
struct DeleteContext {
    std::map<std::string, std::string, std::less<>> vars;  // set variables of the parent's environment
    std::optional<fs::path> working_folder;  // none: not checked
    std::optional<fs::path> executable;
    std::optional<fs::path> passwd_home;     // home of the effective user in the user database
    std::vector<fs::path> passwd_homes;      // every home folder of /etc/passwd
    std::optional<std::string> passwd_error; // why /etc/passwd could not be read to its end
    fs::path mountinfo = "/proc/self/mountinfo";
    fs::path filesystems = "/proc/filesystems";  // the kernel's file systems
    // Sources user-dirs.dirs as the desktop's own scripts do; a fixed path, never looked up on PATH.
    fs::path shell = "/bin/sh";
    std::chrono::nanoseconds user_dirs_timeout = kUserDirsTimeout;
    DeleteLimits limits;
    std::chrono::nanoseconds git_timeout = kGitTimeout;
    DeleteHooks hooks;

    // The live process: environ, the working folder, /proc/self/exe and the user database.
    static DeleteContext current();
    const std::string* var(std::string_view name) const;
};

inline std::atomic<std::uint64_t> DELETE_QUARANTINE_COUNTER{0};
inline constexpr int kQuarantineTries = 32;
// ".velto-delete-{pid}-{counter}".
std::string quarantine_name(std::uint32_t pid, std::uint64_t counter);

Result<DeletePlan> prepare(const std::string& path);
Result<DeletePlan> prepare(const std::string& path, const DeleteContext& context);

Result<TreeSnapshot> snapshot_tree(const fs::path& root);
Result<TreeSnapshot> snapshot_tree(const fs::path& root, const DeleteContext& context);

// Appends the entries below `folder` (which lies inside `root`); a folder's own entry follows its
// children. `depth` is the folder's depth below the root.
Result<void> scan_directory(const fs::path& root, const fs::path& folder, std::vector<TreeEntry>& entries,
                            std::uint32_t depth, std::uint64_t& total);
Result<void> scan_directory(const fs::path& root, const fs::path& folder, std::vector<TreeEntry>& entries,
                            std::uint32_t depth, std::uint64_t& total, const DeleteContext& context);

Result<FileIdentity> file_identity(const fs::path& path);
Result<FileIdentity> file_identity_from_handle(int fd);
Result<FileDigest> file_digest(const fs::path& path, const FileIdentity& expected);
Result<FileDigest> file_digest(const fs::path& path, const FileIdentity& expected, const DeleteHooks& hooks);

// Deletes the confirmed folder, or leaves it at its path (or under the quarantine name the
// message names) and returns why.
Result<DeletePlan> execute(const DeletePlan& plan);
Result<DeletePlan> execute(const DeletePlan& plan, const DeleteContext& context);

}  // namespace velto::native_repo_delete

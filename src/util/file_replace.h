#pragma once
// Replacing a file of the user's, one in a work tree, so that it only ever holds its old content
// or the whole new one. The new content is made complete in a private folder on the file's own
// file system, flushed to disk with the file's mode and owner, and renamed over the file; a disk
// that refuses (no space, a quota, an I/O error) or an end of the program at any moment before the
// rename leaves the file as it was, and a rename is all or nothing.
//
// The private folder lies in the folder the caller prefers (the repository's git folder, outside
// the work tree) when that is on the same mount as the file, else beside the file under a hidden
// name of the program's. A folder left by a program that ended is removed by a later write there:
// each live one holds a lock on itself, which the kernel drops with the process, and only folders
// older than kStrayAge count (the lock is taken a moment after the folder is made).
#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/posix.h"

namespace velto::file_replace {

// The private folders' names: in the preferred folder, and beside the file.
inline constexpr std::string_view kPrefix = "velto-write-";
inline constexpr std::string_view kBesidePrefix = ".velto-write-";
inline constexpr std::chrono::minutes kStrayAge{1};

// A private folder for the new content of a file in `folder`. Every failure is an errno value.
class Scratch {
public:
    static std::expected<Scratch, int> make(const std::filesystem::path& preferred, const std::filesystem::path& folder);

    Scratch(Scratch&& other) noexcept;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    Scratch& operator=(Scratch&&) = delete;
    // Removes the folder with everything in it.
    ~Scratch();

    const std::filesystem::path& path() const { return path_; }

private:
    static std::expected<Scratch, int> make_in(const std::filesystem::path& parent, std::string_view prefix);
    Scratch(std::filesystem::path path, Fd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
    std::filesystem::path path_;
    Fd lock_;
};

// Removes the private folders in `parent` whose programs have ended. Only real folders of the two
// names are looked at, and nothing is followed through a link.
void remove_strays(const std::filesystem::path& parent);

// Creates `file`, which must not exist (no link is followed), with `bytes`, flushed to disk. With
// `like` it gets that file's permission bits and, where the process may give them, its owner and
// group, before any byte goes in; without, the usual 0666 under the file-creation mask. A failure
// removes it.
std::expected<void, int> write_new(const std::filesystem::path& file, std::string_view bytes, const struct stat* like);

// Gives the finished regular file `file` (written by someone else, git say) the permission bits and,
// where it may, the owner of `like`, and flushes it to disk.
std::expected<void, int> settle(const std::filesystem::path& file, const struct stat& like);

enum class Placed {
    Done,     // `finished` is the target now, and the target's folder is flushed
    Changed,  // `unchanged` said no, or something appeared where nothing was: nothing was touched
};
// Renames `finished` over `target`. `unchanged` runs last before the rename and says whether the
// target is still what the new content was made from. Where the target was absent it must still
// be: nothing that appeared meanwhile is ever replaced.
std::expected<Placed, int> put_in_place(const std::filesystem::path& finished, const std::filesystem::path& target,
                                        bool target_absent, const std::function<bool()>& unchanged);

// Whether the disk refused for want of room: no space left, or the quota used up.
bool disk_full(int error);
// The reason for the user: "磁盘空间不足" and "磁盘配额已用完" for those two, else the system's text.
std::string reason(int error);

}  // namespace velto::file_replace

namespace velto::file_replace_testing {
enum class Moment {
    Writing,   // a file of write_new holds half of its bytes (`path` is it)
    Finished,  // the new content is complete and flushed; the check and the rename come next
};
// Called at each moment (none: nothing), so a test can end the program there or change the file.
void set_hold(std::function<void(Moment, const std::filesystem::path& path)> hook);
// Lets at most this many bytes reach each file of write_new, then fails as a full disk does.
void set_write_limit(std::optional<std::size_t> bytes);
}  // namespace velto::file_replace_testing

#pragma once
// Replacing a file of the user's, one in a work tree, so that it only ever holds its old content
// or the whole new one. The new content is made complete in a private folder on the file's own
// file system, flushed to disk with the file's owner, mode and access ACL, and renamed over the
// file; a disk that refuses (no space, a quota, an I/O error) or an end of the program at any
// moment before the rename leaves the file as it was, and a rename is all or nothing. The new file
// grants nobody more than the old one did: where the old one had an ACL it gets the same one (the
// group bits of a mode with an ACL are its mask, not the group's entry), where it had none it gets
// none, whatever default ACL its folder hands down. Other extended attributes are not carried over.
//
// The private folder lies in the folder the caller prefers (the repository's git folder, outside
// the work tree) when that is on the same mount as the file, else beside the file under a hidden
// name of the program's; either way it holds a `.gitignore` of `*`, written and flushed before any
// content, so that git lists nothing in it (a git folder may lie in another work tree). A folder
// left by a program that ended is removed by a later write there: each live one holds a lock on
// itself, which the kernel drops with the process, and only folders older than kStrayAge count
// (the lock is taken a moment after the folder is made). The name proves nothing: only a folder
// that carries the program's proof (util/private_folder.h) is removed, and of it only the entries
// the program said it would make; anything else found in it keeps the folder.
#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/posix.h"

namespace velto::file_replace {

// The private folders' names: in the preferred folder, and beside the file.
inline constexpr std::string_view kPrefix = "velto-write-";
inline constexpr std::string_view kBesidePrefix = ".velto-write-";
inline constexpr std::chrono::minutes kStrayAge{1};

// Who may use a file: its owner, group and permission bits, and its access ACL where it has one.
struct Access {
    struct stat st {};
    std::optional<std::string> acl;  // its "system.posix_acl_access" attribute, as the kernel keeps it
};
// The access of the open file `fd`. A file system without ACLs answers none for the ACL.
std::expected<Access, int> access_of(int fd);

// A private folder for the new content of a file in `folder`. Every failure is an errno value.
class Scratch {
public:
    static std::expected<Scratch, int> make(const std::filesystem::path& preferred, const std::filesystem::path& folder);

    Scratch(Scratch&& other) noexcept;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    Scratch& operator=(Scratch&&) = delete;
    // Removes what was claimed in it, and the folder once nothing else is left there.
    ~Scratch();

    // The folder the new content is made in; the names in it are the caller's.
    const std::filesystem::path& path() const { return content_; }

    // Says that the entry `rel` (relative, below path()) is about to be made there, by the program
    // or by git on its behalf: only claimed entries are ever removed, here or, should the program
    // end first, by a later write. Said before the entry is made, so that none goes unclaimed.
    std::expected<void, int> claim(const std::filesystem::path& rel);
    // Claims `rel` and makes it: a folder (0700), or a file by write_new.
    std::expected<void, int> make_folder(const std::filesystem::path& rel);
    std::expected<void, int> write(const std::filesystem::path& rel, std::string_view bytes, const Access* like);

private:
    static std::expected<Scratch, int> make_in(const std::filesystem::path& parent, std::string_view prefix);
    Scratch(std::filesystem::path path, Fd dir, Fd proof)
        : path_(std::move(path)), content_(path_ / "new"), dir_(std::move(dir)), proof_(std::move(proof)) {}
    std::filesystem::path path_, content_;
    Fd dir_, proof_;  // the folder (locked) and its proof, which lists the claims after it
    std::vector<std::string> claims_;
};

// Removes the private folders in `parent` whose programs have ended. Only real folders of the two
// names that carry the program's proof are looked into, only their claimed entries go, and
// nothing is followed through a link.
void remove_strays(const std::filesystem::path& parent);

// Creates `file`, which must not exist (no link is followed), with `bytes`, flushed to disk. With
// `like` it gets that file's access (its ACL or none, then its permission bits) and, where the
// process may give them, its owner and group, before any byte goes in; without, what a new file
// gets in its folder (the usual 0666 under the file-creation mask, or the folder's default ACL).
// A failure removes it.
std::expected<void, int> write_new(const std::filesystem::path& file, std::string_view bytes, const Access* like);

// Gives the finished regular file `file` (written by someone else, git say) the access and, where
// it may, the owner of `like`, and flushes it to disk.
std::expected<void, int> settle(const std::filesystem::path& file, const Access& like);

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

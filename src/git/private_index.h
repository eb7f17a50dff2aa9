#pragma once
// A copy of a work tree's index in a private folder, for git runs that would otherwise hold git's
// own index.lock while they work: staging in several runs, a status that writes its refresh back.
// The user's git never meets a lock of the program's except for the moment of the swap, and a
// program killed at any point leaves the index as git left it.
//
// git's protocol, kept: the folder is made fresh beside the index (mkdtemp: no existing name is
// opened, no link followed), git writes the copy as it writes any index (its own lock file in that
// folder, renamed), and the index's lock is taken only for the swap: the finished copy is renamed
// to the lock only where none exists, the index is checked to be still the one copied, and the
// lock is renamed over the index. What proves it still the one copied is its checksum, beside its
// inode, size and times; an index git wrote without one (index.skipHash, which feature.manyFiles
// turns on in git 2.40 and later: the trailing hash all zeros) is compared byte for byte, since
// two writes within one tick of a coarse clock (whole seconds on some file systems) can leave all
// of the rest as it was. A folder left by a program that died is removed by the next copy and
// when the repository is opened: each live copy holds a lock on a file of its own folder, which
// the kernel drops with the process, and which proves the folder the program's (a folder of that
// name without it, a user's say, is never touched). The lock is taken a moment after the folder
// is made, so a folder counts as left behind only once it is also older than kStrayAge: a copy
// being set up (by another Velto, or by this one beside a staging) is never taken for a stray.
//
// git's index is a family of files, and the copy follows it or is not made: a linked index is
// locked and replaced at its target, as git's lock file does (git_lock_target); a split index,
// whose shared part git's runs on a copy would write anew and expire, is never copied; where the
// file system can claim the lock by neither rename, the swap changes nothing and says so. Each of
// these leaves the work to git's own command.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "git/runner.h"
#include "util/posix.h"
#include "util/result.h"

namespace velto {

// The file git's lock file locks (as "<file>.lock") and replaces for `path`: links are followed
// the way git follows them, at most five deep, a relative target taken from the link's own folder;
// a sixth link is replaced itself, as git does.
std::filesystem::path git_lock_target(const std::filesystem::path& path);

class PrivateIndex {
public:
    // A copy of `index`, which keeps its times: git trusts an entry as clean only when it is older
    // than the index it was read from, so a copy with a new time would make racily clean entries
    // look settled. Without an index yet the copy starts missing too (git reads that as empty).
    // Fails for a split index, and for anything not read as an index: git's command takes those.
    static Result<PrivateIndex> copy_of(const std::filesystem::path& index);

    PrivateIndex(PrivateIndex&& other) noexcept;
    PrivateIndex(const PrivateIndex&) = delete;
    PrivateIndex& operator=(const PrivateIndex&) = delete;
    PrivateIndex& operator=(PrivateIndex&&) = delete;
    ~PrivateIndex();

    // What the git runs on the copy need in their environment: the copy, and settings that keep
    // them from writing or expiring shared index files, which the index itself may name.
    EnvPairs env() const;

    enum class Copy {
        AsMade,   // no git has written it since it was made (or, without an index, none made it)
        Written,  // a git run has written it: a regular file other than the one made
        Lost,     // the copy that was made is gone, or its name holds something that is not a file
    };
    Copy state() const;

    enum class Swap {
        Done,         // the copy is the index now
        IndexMoved,   // another git wrote the index meanwhile: the copy is stale, nothing changed
        Locked,       // another git holds the index's lock: nothing changed
        CannotClaim,  // the lock cannot be claimed by a rename here (a file system with neither an
                      // exclusive rename nor hard links, a linked index on another file system):
                      // nothing changed, git's own command can do what the copy was for
    };
    // Puts the written copy in the index's place by git's protocol; a copy no git has written is
    // the index already (Done, nothing touched). A copy that is lost fails: whatever the runs on it
    // did is gone, and the index stays as it was. A failure leaves the index as it was.
    Result<Swap> swap_in();

    const std::filesystem::path& folder() const { return folder_; }

private:
    struct Stamp {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{}, ctime{};
        std::string trailer;  // the checksum at the end (the last bytes, whatever the hash)
        bool operator==(const Stamp& o) const;
    };
    static std::optional<Stamp> stamp_of(int fd);
    // Whether the index is still the one copied; false when that cannot be read for sure.
    bool index_unchanged() const;

    PrivateIndex(std::filesystem::path index, std::filesystem::path folder, Fd dir)
        : index_(std::move(index)), target_(git_lock_target(index_)), folder_(std::move(folder)), dir_(std::move(dir)) {}

    std::filesystem::path index_;   // as git names it
    std::filesystem::path target_;  // the file git's lock file replaces for it, when the copy was made
    std::filesystem::path folder_;
    Fd dir_, owner_;  // the private folder; its proof, whose lock says the folder is in use
    Stamp source_;    // the index the copy was made from
    // Its bytes, where it carries no checksum to tell another index from it.
    std::optional<std::string> unsummed_;
    // The copy as it was made, held open: inode numbers are given again once freed, and a run that
    // replaced the copy twice within one second of a file system with whole-second times could
    // end on its number, its size and its times. A number still in use is given to no other file.
    struct stat copy_{};
    bool copy_exists_ = false;
    Fd made_;
};

// The name every private folder begins with; git ignores what it does not know in its folder.
inline constexpr std::string_view kPrivateIndexPrefix = "velto-index-";

// How old (by its modification time, which every entry made in it renews) a private folder must be
// before a free lock says its program has ended: far longer than making the folder and locking
// its owner file takes.
inline constexpr std::chrono::minutes kStrayAge{1};

// Removes the private folders beside `index` whose programs have ended: older than kStrayAge, with
// an owner file that proves the folder the program's (util/private_folder.h; the name proves
// nothing) and whose lock is free. Only real folders of that name are looked into, and only the
// entries the program and its git runs make there are removed (never through a link).
void remove_stray_private_indexes(const std::filesystem::path& index);

namespace private_index_testing {
// Tests only: called with the new folder once its owner file exists and before it is locked, the
// moment a cleaner running beside the copy could take the folder for a stray (none: nothing).
void before_owner_lock(std::function<void(const std::filesystem::path& folder)> hook);
// Tests only: called when a written copy is about to be swapped in, before the index's lock is
// claimed: the moment another git's write is the last one the swap can meet (none: nothing).
void before_claim(std::function<void(const std::filesystem::path& index)> hook);
// Tests only: the swap meets a file system that refuses an exclusive rename (EINVAL), a hard link
// (EPERM), or both, as some FUSE, 9p and shared-folder mounts do.
void refuse(bool exclusive_rename, bool hard_link);
}  // namespace private_index_testing

}  // namespace velto

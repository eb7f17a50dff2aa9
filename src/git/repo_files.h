#pragma once
// What a repository's own files say about it, read without starting git: whether HEAD can have
// moved since an earlier look, and whether the index has entries git must re-check by content on
// every status. Only files whose meaning needs no parsing are read (git's configuration, with its
// includes and conditions, is git's to read); each is opened without blocking, only as a regular
// file and only up to a bound, and stamped through a link to its target. Starting git costs a few
// milliseconds of CPU; a few stat calls cost microseconds, so the idle refresh asks these first and
// starts git only when something moved.
// Every answer errs towards "look with git": none means the files could not be read in a way
// these functions understand, or cannot be trusted yet.
//
// A stamp (identity, size, times) proves nothing while its time lies within its file system's
// time granule of the moment it was taken: a second write in the same granule can give the file
// its old inode back with the same size and the same times (git calls such index entries "racily
// clean"). A fingerprint holding such a stamp is none until the granule has passed.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace velto {

struct GitDirs {
    std::filesystem::path git_dir;     // HEAD, index, logs/HEAD (the work tree's own)
    std::filesystem::path common_dir;  // refs, packed-refs, config, shallow, worktrees/ (shared)
};

// The ".git" folder of `root`, or the folder a ".git" file points to, and its common folder.
// None for a layout these functions do not read (reftable refs, an unreadable ".git").
std::optional<GitDirs> git_dirs(const std::filesystem::path& root);

// Changes whenever HEAD can have moved: HEAD itself, the branch file it names, packed-refs and
// HEAD's reflog. Equal fingerprints mean git would answer the same HEAD.
std::optional<std::string> head_fingerprint(const std::filesystem::path& root);

// Changes whenever git's listing of refs can have changed by a ref: every folder and loose ref
// below the refs folders (the common one and a linked work tree's own) and packed-refs. Equal
// fingerprints mean for-each-ref would list the same names and ids; what the listing takes from
// git's configuration (upstreams) is not covered.
std::optional<std::string> refs_fingerprint(const std::filesystem::path& root);

// What `log --all` and the sync marks start from besides the refs and this work tree's HEAD, read
// whole (so exact whatever the stamps say): every work tree's HEAD, the shallow boundary and the
// grafts. None when one of them is not a small regular file: the caller then asks git afresh.
std::optional<std::string> log_inputs(const std::filesystem::path& root);

// The index file as the file system describes it (identity, size, times); none without an index.
std::optional<std::string> index_fingerprint(const std::filesystem::path& root);

// The index's fingerprint when nothing has touched the index for at least `rest`: no lock of git's
// on it (git_lock_target), and neither of its times newer than `rest` before now. None otherwise.
std::optional<std::string> index_at_rest(const std::filesystem::path& root, std::chrono::nanoseconds rest);

// Whether the index holds entries that every status must re-read by content because their
// recorded times are not older than the index itself ("racily clean", as a checkout that ended
// within the same second leaves them) or because a racy write blanked their size. git clears
// both by writing the index back once after checking them; with optional locks off, nothing ever
// does. False for an index it cannot read.
bool index_has_racy_entries(const std::filesystem::path& index_file);

// Whether the index open at `fd` is split: its "link" extension names a shared index
// ("sharedindex.<id>" in the git folder) that holds the rest of its entries. None when the bytes
// are not an index this can read.
std::optional<bool> index_is_split(int fd);

}  // namespace velto

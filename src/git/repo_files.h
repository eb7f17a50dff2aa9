#pragma once
// What a repository's own files say about it, read without starting git: whether HEAD or any ref
// can have moved since an earlier look, and whether the index has entries git must re-check by
// content on every status. Starting git costs a few milliseconds of CPU; a few stat calls cost
// microseconds, so the idle refresh asks these first and starts git only when something moved.
// Every answer errs towards "look with git": none means the files could not be read in a way
// these functions understand.
#include <filesystem>
#include <optional>
#include <string>

namespace velto {

struct GitDirs {
    std::filesystem::path git_dir;     // HEAD, index, logs/HEAD (the work tree's own)
    std::filesystem::path common_dir;  // refs, packed-refs, config (shared by linked work trees)
};

// The ".git" folder of `root`, or the folder a ".git" file points to, and its common folder.
// None for a layout these functions do not read (reftable refs, an unreadable ".git").
std::optional<GitDirs> git_dirs(const std::filesystem::path& root);

// Changes whenever HEAD can have moved: HEAD itself, the branch file it names, packed-refs and
// HEAD's reflog. Equal fingerprints mean git would answer the same HEAD.
std::optional<std::string> head_fingerprint(const std::filesystem::path& root);

// Changes whenever any ref, HEAD or the configuration (upstreams) can have changed: the above,
// every folder and loose ref under refs/ and the config files.
std::optional<std::string> refs_fingerprint(const std::filesystem::path& root);

// The index file as the file system describes it (identity, size, times); none without an index.
std::optional<std::string> index_fingerprint(const std::filesystem::path& root);

// Whether the index holds entries that every status must re-read by content because their
// recorded times are not older than the index itself ("racily clean", as a checkout that ended
// within the same second leaves them) or because a racy write blanked their size. git clears
// both by writing the index back once after checking them; with optional locks off, nothing ever
// does. False for an index it cannot read.
bool index_has_racy_entries(const std::filesystem::path& index_file);

}  // namespace velto

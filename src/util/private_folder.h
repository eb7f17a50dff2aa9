#pragma once
// A folder the program makes for files of its own next to the user's (a copy of the index in the
// git folder, the new content of a work-tree file) and removes again, also after the program that
// made it ended without doing so. Its name proves nothing: a user may keep a folder of that name,
// made by hand or by another program. What proves a folder the program's is a file created in it
// with O_EXCL right after the folder, holding that folder's own device and inode number: no user's
// folder carries one by accident, a copy of one of the program's folders has another inode, and a
// folder of the user's renamed onto the name holds no such file. Whoever removes a folder that
// proves its own still removes only the entries the program puts there, never through a link.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/posix.h"

namespace velto::private_folder {

// The most the proof file may hold (with what its owner writes after the proof): anything larger
// is not one of the program's.
inline constexpr std::size_t kMaxProof = 1 << 20;

// Creates the proof `name` in the fresh folder open at `dir` (never over an existing name or
// through a link), and returns it open for reading and writing, placed after the proof for
// whatever the folder's owner appends. A failure removes it again; the value is an errno value.
std::expected<Fd, int> mark(int dir, const char* name);

struct Proof {
    Fd file;           // the proof, open for reading (a lock may be taken on it)
    std::string rest;  // what its owner appended after the proof itself
};
// The proof `name` in the folder open at `dir`, when that folder is one of the program's: a
// regular file (no link is followed, nothing waits on a FIFO) that holds the folder's own device
// and inode. None for any other folder.
std::optional<Proof> proof(int dir, const char* name);

// Whether the folder open at `dir` last changed longer than `age` ago; a time ahead of the clock
// says no.
bool older_than(int dir, std::chrono::seconds age);

// The names of the folder open at `dir`, but "." and "..".
std::vector<std::string> entries_of(int dir);

}  // namespace velto::private_folder

#pragma once
// What a program that ended without cleaning up (killed, say) leaves of its private files, made
// by the program's own code in a child process that ends before any destructor runs.
#include <filesystem>

namespace velto::test {

// A private copy of `index` beside it, as a staging left it; with `before_lock`, as one left it
// that ended before it took its owner's lock. Empty where none could be made.
std::filesystem::path private_index_left_behind(const std::filesystem::path& index, bool before_lock = false);

}  // namespace velto::test

#pragma once
// Reading one revision back from git: what a ref or a commit expression names right now.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "git/runner.h"
#include "util/result.h"

namespace velto {

// How a reader runs git: `git_owned`, or a caller's own runner that puts options in front.
using GitRunner = Result<std::string> (*)(const std::filesystem::path& cwd, const Args& args);

// "rev-parse", "--verify", then `flags` exactly as given ("--end-of-options", "-q"), then `rev`.
Args verify_args(std::string_view rev, std::initializer_list<std::string_view> flags = {});

// The object id that `rev` names, from verify_args run by `run`, trimmed; git's message when it
// names none.
Result<std::string> verified_id(const std::filesystem::path& root, std::string_view rev,
                                std::initializer_list<std::string_view> flags = {}, GitRunner run = git_owned);

// The git folder of the work tree at `root` as git names it (a linked work tree's own), its bytes
// kept: only the line end goes, as a folder name may end in a blank.
Result<std::filesystem::path> absolute_git_dir(const std::filesystem::path& root);

}  // namespace velto

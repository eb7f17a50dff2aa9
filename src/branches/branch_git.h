#pragma once
// What the branch operations share: their first steps, re-reading a ref the user saw, reading
// git's line and NUL separated answers.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "branches/branch_operations.h"
#include "git/snapshot.h"
#include "util/result.h"

namespace velto::native_branch_tree::detail {

// Refused with `changed` unless `ref` (a full ref name) still points at `expected`; git's message
// when it cannot be read.
Result<void> expect_tip(const std::filesystem::path& root, const std::string& ref, std::string_view expected,
                        std::string_view changed);

// Whether `ref` (a full ref name) resolves.
bool ref_exists(const std::filesystem::path& root, const std::string& ref);

// The first steps of every operation that takes a remote-tracking name and a new branch name:
// the repository root, the name split, and the new name as the program's and git's rules see it.
struct NamedStart {
    std::filesystem::path root;
    RemoteBranchParts parts;  // views into the caller's remote-tracking name
};
Result<NamedStart> start_with_names(const std::string& repo_path, std::string_view remote_branch,
                                    const std::string& new_name);

// Calls `f` with each part of `text` ended by `end` (the last one may lack it).
template <class F>
void for_each_part(std::string_view text, char end, F&& f) {
    while (!text.empty()) {
        std::size_t at = text.find(end);
        f(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
}

}  // namespace velto::native_branch_tree::detail

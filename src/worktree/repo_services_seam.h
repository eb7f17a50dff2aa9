#pragma once
// TEMPORARY SEAM: stands in for the git layer's repository-root and untracked-file services until
// they land in src/git/; delete this file and include theirs then.
#include <filesystem>
#include <string_view>

#include "git/runner.h"
#include "util/unicode.h"

namespace velto {

inline Result<std::filesystem::path> repo_root(std::string_view path) {
    auto top = git_text(std::filesystem::path(unicode::trim(path)), {"rev-parse", "--show-toplevel"});
    if (!top) return fail(top.error());
    std::error_code ec;
    auto root = std::filesystem::canonical(std::filesystem::path(unicode::trim(*top)), ec);
    if (ec) return fail(ec.message());
    return root;
}

inline Result<std::string> untracked_diff(const std::filesystem::path&, std::string_view rel) {
    return fail(std::string("untracked diff not available yet: ") + std::string(rel));
}

}  // namespace velto

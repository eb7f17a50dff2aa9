/*
 * Asks git's rev-parse for one object id or for the git folder, and hands a failed run's message
 * on unchanged.
 */
#include "git/rev_parse.h"

#include "util/unicode.h"

namespace velto {

Args verify_args(std::string_view rev, std::initializer_list<std::string_view> flags) {
    Args args{"rev-parse", "--verify"};
    args.insert(args.end(), flags.begin(), flags.end());
    // Last, so that an "--end-of-options" among the flags makes git read a rev like "-x" as a
    // name.
    args.emplace_back(rev);
    return args;
}

Result<std::string> verified_id(const std::filesystem::path& root, std::string_view rev,
                                std::initializer_list<std::string_view> flags, GitRunner run) {
    auto out = run(root, verify_args(rev, flags));
    if (!out) return fail(out.error());
    return std::string(unicode::trim(*out));
}

Result<std::filesystem::path> absolute_git_dir(const std::filesystem::path& root) {
    // git_owned would convert the output lossily to UTF-8, changing a path that holds other bytes.
    auto out = git_bytes(root, {"rev-parse", "--absolute-git-dir"});
    if (!out) return fail(out.error());
    std::string line = std::move(*out);
    if (line.ends_with('\n')) line.pop_back();
    if (line.empty()) return fail("Git 没有给出仓库的 Git 目录。");
    return std::filesystem::path(std::move(line));
}

}  // namespace velto

#pragma once
// What the user's repository shows, for tests of writes that must leave it alone (or that must
// leave it as it was after taking their work back).
#include <filesystem>
#include <map>
#include <string>

#include "support/repo_builder.h"
#include "support/sandbox.h"

namespace velto::test {

// HEAD, its branch, the index and the files of the work tree.
struct RepoState {
    std::string head, branch, cached, status;
    std::map<std::string, std::string> files;
    bool operator==(const RepoState&) const = default;
};

inline std::map<std::string, std::string> work_files(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = read_file(it->path());
    }
    return out;
}

inline RepoState state_of(const Repo& repo) {
    return {repo.git_line({"rev-parse", "HEAD"}), repo.git_line({"symbolic-ref", "-q", "HEAD"}),
            repo.git({"diff", "--cached", "--binary"}), repo.git({"status", "--porcelain=2", "--untracked-files=all"}),
            work_files(repo.path())};
}

}  // namespace velto::test

#pragma once
// What the roll-back tests share: a small repository with a known history, and the repository's
// refs, index and working tree read in full, so a test can tell exactly what a run changed.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/repo_builder.h"
#include "support/sandbox.h"

namespace velto::test {

// Everything a roll-back could change, besides the object store and the logs.
struct RepoState {
    std::string head_file;                     // HEAD as written (a symbolic ref or an id)
    std::map<std::string, std::string> refs;   // full ref name → id
    std::string index;                         // the index file's bytes
    std::map<std::string, std::string> files;  // working tree below the root, ".git" left out

    bool operator==(const RepoState&) const = default;
};

inline RepoState capture(const Repo& repo) {
    RepoState s;
    const fs::path git_dir = repo.git_line({"rev-parse", "--absolute-git-dir"});
    s.head_file = read_file(git_dir / "HEAD");
    std::string listing = repo.git({"for-each-ref", "--format=%(refname) %(objectname)"});
    for (std::size_t start = 0, end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = listing.substr(start, end - start);
        const std::size_t space = line.rfind(' ');
        s.refs[line.substr(0, space)] = line.substr(space + 1);
    }
    if (fs::exists(git_dir / "index")) s.index = read_file(git_dir / "index");
    for (auto it = fs::recursive_directory_iterator(repo.path()); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        const std::string rel = fs::relative(it->path(), repo.path()).string();
        if (it->is_symlink()) {
            s.files[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            s.files[rel] = read_file(it->path());
        } else {
            s.files[rel + "/"] = "";
        }
    }
    return s;
}

// Readable differences, for failure messages.
inline std::string describe(const RepoState& a, const RepoState& b) {
    std::string out;
    if (a.head_file != b.head_file) out += "HEAD: " + a.head_file + " → " + b.head_file + "\n";
    for (const auto& [name, id] : b.refs) {
        auto it = a.refs.find(name);
        if (it == a.refs.end()) out += "new ref " + name + "\n";
        else if (it->second != id) out += "moved ref " + name + "\n";
    }
    for (const auto& [name, id] : a.refs) {
        if (!b.refs.contains(name)) out += "lost ref " + name + "\n";
    }
    if (a.index != b.index) out += "index changed\n";
    if (a.files != b.files) out += "working tree changed\n";
    return out;
}

// main: "first" (a.txt, keep.txt) → "second" (dir/b.txt) → "third" (a.txt changed).
struct History {
    Repo repo;
    std::string first, second, third;
};

inline History three_commits(const fs::path& dir) {
    Repo repo = Repo::init(dir);
    repo.write("keep.txt", "kept\n");
    std::string first = repo.commit_file("a.txt", "one\n", "first");
    std::string second = repo.commit_file("dir/b.txt", "two\n", "second");
    std::string third = repo.commit_file("a.txt", "three\n", "third");
    return {repo, first, second, third};
}

}  // namespace velto::test

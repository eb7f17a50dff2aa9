#pragma once
// What the user's repository shows, for tests of writes that must leave it alone (or that must
// leave it as it was after taking their work back).
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "git/gui_thread_guard.h"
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

// Every byte of a repository that a stray action could change: HEAD, the refs, the index file and
// each file of its work tree but its own git folder (a nested repository's files among them), and
// but the top-level entries `skipped` names.
struct RepoBytes {
    std::string head, refs, index;
    std::map<std::string, std::string> files;
    bool operator==(const RepoBytes&) const = default;
};

inline RepoBytes bytes_of(const Repo& repo, std::string_view skipped = {}) {
    runner_testing::OffGuiThread off_gui;  // the test's own reads, beside an application
    RepoBytes s;
    s.head = repo.git_line({"rev-parse", "HEAD"});
    s.refs = repo.git({"for-each-ref"});
    s.index = read_file(repo.path() / ".git" / "index");
    for (auto it = fs::recursive_directory_iterator(repo.path()); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path rel = fs::relative(it->path(), repo.path());
        if (rel == ".git" || (!skipped.empty() && rel == skipped)) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) s.files[rel.string()] = read_file(it->path());
    }
    return s;
}

// What differs between two readings, for a failure message (empty: nothing).
inline std::string differences(const RepoBytes& a, const RepoBytes& b) {
    std::string out;
    if (a.head != b.head) out += "HEAD " + a.head + " -> " + b.head + "\n";
    if (a.refs != b.refs) out += "refs\n" + a.refs + "->\n" + b.refs;
    if (a.index != b.index) out += "the index's bytes\n";
    for (const auto& [path, content] : a.files) {
        auto it = b.files.find(path);
        if (it == b.files.end()) out += "gone: " + path + "\n";
        else if (it->second != content) out += "changed: " + path + "\n";
    }
    for (const auto& [path, content] : b.files) {
        if (!a.files.contains(path)) out += "new: " + path + "\n";
    }
    return out;
}

// Every entry below `folder` by its relative name: a file's bytes (after ": "), "/" for a folder,
// " -> " and where it points for a link.
inline std::map<std::string, std::string> folder_entries(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(folder).string();
        if (it->is_symlink()) {
            entries[rel] = " -> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            entries[rel] = "/";
        } else {
            entries[rel] = ": " + read_file(it->path());
        }
    }
    return entries;
}

// folder_entries one a line, in name order: to show a folder was left as it was.
inline std::string folder_text(const fs::path& folder) {
    std::string out;
    for (const auto& [rel, what] : folder_entries(folder)) out += rel + what + "\n";
    return out;
}

}  // namespace velto::test

#pragma once
// Real git repositories in temporary folders. Every call runs the real git and throws with git's
// output when it fails, so a broken fixture fails the test loudly.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace velto::test {

namespace fs = std::filesystem;

// Runs git in `cwd`; throws std::runtime_error unless it exits with 0. Returns standard output.
std::string run_git(const fs::path& cwd, const std::vector<std::string>& args);

class Repo {
public:
    // `git init` in `dir` (created if missing) with the sandbox's default branch "main".
    static Repo init(const fs::path& dir, const std::string& branch = "main");
    static Repo init_bare(const fs::path& dir, const std::string& branch = "main");
    // Clones `url` (a path or URL) into `dir`.
    static Repo clone(const std::string& url, const fs::path& dir);
    explicit Repo(fs::path path) : path_(std::move(path)) {}

    const fs::path& path() const { return path_; }
    std::string git(std::initializer_list<std::string> args) const;
    std::string git(const std::vector<std::string>& args) const;
    // Trimmed standard output, for single-line answers.
    std::string git_line(std::initializer_list<std::string> args) const;

    void write(const std::string& rel, std::string_view content) const;
    std::string read(const std::string& rel) const;
    void remove(const std::string& rel) const;

    // Stages everything and commits; each commit gets a later fixed date so log order is stable.
    std::string commit(const std::string& message) const;
    std::string commit_file(const std::string& rel, std::string_view content, const std::string& message) const;
    std::string commit_empty(const std::string& message) const;
    std::string merge(const std::string& branch, const std::string& message) const;

    void branch(const std::string& name, const std::string& start = "HEAD") const;
    void checkout(const std::string& name) const;
    std::string head() const;
    std::string rev(const std::string& name) const;
    void add_remote(const std::string& name, const std::string& url) const;

private:
    fs::path path_;
};

// A repository of `files` small committed files in four folders, nothing changed.
Repo many_files(const fs::path& dir, int files);

// What a checkout that ended within one second leaves: every entry's recorded time is not older
// than the index ("racily clean"). The files themselves are dated back, so a write-back that
// follows at once has entries older than the index it writes (as it would a second later).
void as_fresh_checkout(const Repo& repo);

// Makes the repository's index the end of a chain of links: ".git/index" holds `chain[0]`, the
// entry that names holds `chain[1]`, and so on; the last names where the index file goes. Each is
// written into its link as it is, so a relative one is taken from its own link's folder; a leading
// "@" stands for the repository's ".git" folder (an absolute link).
void link_index(const Repo& repo, const std::vector<std::string>& chain);

// What stands at ".git/index": the text of each link on the way ("@" for the ".git" folder), then
// what they end at ("file", "missing" or "other"), one a line.
std::string index_shape(const Repo& repo);

}  // namespace velto::test

/*
 * Builds and inspects git repositories for tests by running real git commands and changing files
 * directly. The `Repo` methods that call git end in `run`, which throws on failure, so callers use
 * results without checking them. Commits and merges take their dates from one process-wide clock.
 * The last functions shape the index file itself: its time stamp, or the chain of links that leads
 * to it.
 */
#include "support/repo_builder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <stdexcept>

#include "git/gui_thread_guard.h"
#include "git/runner.h"
#include "support/sandbox.h"
#include "util/unicode.h"

namespace velto::test {

namespace {

// Seconds, moved on by 60 per commit or merge: the first gets 1700000000, the next 1700000060,
// whichever repository they are in. Atomic, so two threads do not draw the same date.
std::atomic<long long> g_commit_clock{1700000000};

std::string run(const fs::path& cwd, const std::vector<std::string>& args, const EnvPairs& env) {
    // The test's own set-up and checks, not the window's.
    runner_testing::OffGuiThread off_gui;
    auto output = command_output_with_env_timeout(cwd, args, env, kGitTimeout);
    std::string line = "git";
    for (const auto& a : args) line += " " + a;
    // No output means git gave no exit status to look at; a non-zero status is handled next.
    if (!output) throw std::runtime_error(line + ": " + output.error());
    if (!output->success()) throw std::runtime_error(line + ": " + output->err + output->out);
    return output->out;
}

}  // namespace

std::string run_git(const fs::path& cwd, const std::vector<std::string>& args) { return run(cwd, args, {}); }

Repo Repo::init(const fs::path& dir, const std::string& branch) {
    fs::create_directories(dir);
    run_git(dir, {"init", "-q", "-b", branch});
    return Repo(dir);
}

Repo Repo::init_bare(const fs::path& dir, const std::string& branch) {
    fs::create_directories(dir);
    run_git(dir, {"init", "-q", "--bare", "-b", branch});
    return Repo(dir);
}

Repo Repo::clone(const std::string& url, const fs::path& dir) {
    // Runs in the parent folder, which must exist. `dir` has to be absolute, as a relative one
    // would be resolved again from there.
    run_git(dir.parent_path(), {"clone", "-q", url, dir.string()});
    return Repo(dir);
}

std::string Repo::git(std::initializer_list<std::string> args) const { return run_git(path_, args); }
std::string Repo::git(const std::vector<std::string>& args) const { return run_git(path_, args); }

std::string Repo::git_line(std::initializer_list<std::string> args) const {
    return std::string(unicode::trim(git(args)));
}

void Repo::write(const std::string& rel, std::string_view content) const { write_file(path_ / rel, content); }
std::string Repo::read(const std::string& rel) const { return read_file(path_ / rel); }
void Repo::remove(const std::string& rel) const { fs::remove_all(path_ / rel); }


// Takes in untracked and deleted files too. `--allow-empty` lets it succeed on an unchanged tree,
// which `commit_empty` relies on.
std::string Repo::commit(const std::string& message) const {
    git({"add", "-A"});
    std::string date = std::to_string(g_commit_clock.fetch_add(60)) + " +0000";
    run(path_, {"commit", "-q", "--allow-empty", "-m", message},
        {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}});
    return head();
}

std::string Repo::commit_file(const std::string& rel, std::string_view content, const std::string& message) const {
    write(rel, content);
    return commit(message);
}

std::string Repo::commit_empty(const std::string& message) const { return commit(message); }

// `--no-ff` makes a merge commit even where the branch could be fast-forwarded. A conflict makes
// git fail, so this throws and leaves the merge open.
std::string Repo::merge(const std::string& branch, const std::string& message) const {
    std::string date = std::to_string(g_commit_clock.fetch_add(60)) + " +0000";
    run(path_, {"merge", "-q", "--no-ff", "-m", message, branch},
        {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}});
    return head();
}

void Repo::branch(const std::string& name, const std::string& start) const { git({"branch", name, start}); }
void Repo::checkout(const std::string& name) const { git({"checkout", "-q", name}); }
std::string Repo::head() const { return rev("HEAD"); }
// `--verify` turns an unknown name into an error, and so into an exception.
std::string Repo::rev(const std::string& name) const { return git_line({"rev-parse", "--verify", name}); }
void Repo::add_remote(const std::string& name, const std::string& url) const {
    git({"remote", "add", name, url});
}

Repo many_files(const fs::path& dir, int files) {
    Repo repo = Repo::init(dir);
    // File 5 becomes `d1/f5.txt`, as 5 % 4 is 1.
    for (int i = 0; i < files; ++i) repo.write("d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt", "text " + std::to_string(i) + "\n");
    repo.commit("files");
    return repo;
}

// Say the files were committed at second 1000: the index has recorded 1000 for them, and files and
// index are now set to 900. The recorded times are then newer than the index, which makes the
// entries racy. A refresh records 900 in an index written at about 1000, which ends that.
void as_fresh_checkout(const Repo& repo) {
    // One moment for every call: a test that makes a second racy index must not see its first one's
    // entries turn older than the index because a second boundary passed in between.
    static const std::time_t past = std::time(nullptr) - 100;
    const timespec times[2] = {{past, 0}, {past, 0}};
    for (const auto& entry : fs::recursive_directory_iterator(repo.path())) {
        if (entry.path().string().find("/.git") != std::string::npos || !entry.is_regular_file()) continue;
        if (::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
            throw std::runtime_error("utimensat " + entry.path().string());
        }
    }
    // No NOFOLLOW here: where the index is a link, the file it leads to gets the time.
    if (::utimensat(AT_FDCWD, (repo.path() / ".git" / "index").c_str(), times, 0) != 0) throw std::runtime_error("utimensat index");
}

// For {"@/a", "b"}, `.git/index` links to `.git/a` by its absolute path, `.git/a` holds the text
// "b", and the index file lands at `.git/b`. It is moved aside first because a link cannot be made
// over an existing name. An empty chain puts it back where it was.
void link_index(const Repo& repo, const std::vector<std::string>& chain) {
    const fs::path git = repo.path() / ".git";
    fs::path at = git / "index";
    const fs::path index = git / "index.moving";
    fs::rename(at, index);
    for (const std::string& text : chain) {
        const std::string written = text.starts_with('@') ? git.string() + text.substr(1) : text;
        fs::create_directories(at.parent_path());
        fs::create_symlink(written, at);
        at = fs::path(written).is_absolute() ? fs::path(written) : at.parent_path() / written;
    }
    fs::create_directories(at.parent_path());
    fs::rename(index, at);
}

std::string index_shape(const Repo& repo) {
    const std::string git = (repo.path() / ".git").string();
    fs::path at = repo.path() / ".git" / "index";
    std::string out;
    // The limit ends a loop of links: after 16 "link" lines the place reached is still a link and
    // is reported as "other".
    for (int depth = 0; depth < 16 && fs::is_symlink(at); ++depth) {
        const fs::path text = fs::read_symlink(at);
        std::string shown = text.string();
        if (shown.starts_with(git)) shown = "@" + shown.substr(git.size());
        out += "link " + shown + "\n";
        at = text.is_absolute() ? text : at.parent_path() / text;
    }
    const fs::file_status status = fs::symlink_status(at);
    return out + (fs::is_regular_file(status) ? "file\n" : fs::exists(status) ? "other\n" : "missing\n");
}

}  // namespace velto::test

/*
 * Builds git repositories of a requested size and keeps them in a cache folder. A commit history
 * is streamed into fast-import by generate, while a tree of many files is written to disk and
 * committed once. Both builders take the entry's lock, return a finished entry if there is one,
 * and otherwise build in a folder named after the process, write a ready marker and rename the
 * folder into place. All git runs go through spawn_git, whose caller must first finish with the
 * pipe and then wait for the child.
 */
#include "synthetic_repo.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace velto::bench {

namespace fs = std::filesystem;

namespace {

// Bumped whenever the shape of the generated history changes, so old cache entries are rebuilt.
constexpr const char* kLayoutVersion = "synthetic-v2";
constexpr int kBranches = 30;  // `main` plus 29 side branches
constexpr std::uint64_t kMergeEvery = 20;
constexpr std::uint64_t kManyRefs = 3000;  // the many-refs shape: refs forking from old commits
constexpr int kRemoteExtra = 3;  // commits only on origin/main (to pull)
constexpr int kLocalAhead = 5;   // commits only on main (to push)

// Holds at most one open pipe end and does not close it: Stream takes over `in`, read_all closes
// `out`.
struct Child {
    pid_t pid = -1;
    int in = -1;   // our end of the child's standard input, or -1
    int out = -1;  // our end of the child's standard output or standard error, or -1
};

// Which of the child's streams is a pipe to us: its standard input (we write), or its standard
// output or standard error (we read; the other output goes to the null device).
enum class Piped { In, Out, Err };

// Returns while git is still running. Piping a single stream means the caller never has to serve
// two pipes at once, where one could fill while it blocks on the other.
Child spawn_git(const fs::path& cwd, const std::vector<std::string>& args, Piped piped,
                const std::vector<std::string>& extra_env = {}) {
    const bool feed_stdin = piped == Piped::In;
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    if (feed_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (!feed_stdin && ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (feed_stdin) {
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // With Piped::Out, standard error stays inherited, so git's messages appear wherever this
        // process's own do.
        const int read_by_us = piped == Piped::Out ? STDOUT_FILENO : STDERR_FILENO;
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], read_by_us);
        if (piped == Piped::Err) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::string dir = cwd.string();
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<std::string> storage{"git"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Extra entries go ahead of the inherited ones because glibc's getenv returns the first match
    // for a name. Pointers are taken after the last append, since growth would move the strings.
    std::vector<std::string> env_storage(extra_env);
    for (char** e = environ; *e; ++e) env_storage.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    Child child;
    int rc = ::posix_spawnp(&child.pid, "git", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's end. If it kept the write end of an output pipe, read_all
    // would never see end of file.
    if (feed_stdin) {
        ::close(in_pipe[0]);
        child.in = in_pipe[1];
    } else {
        ::close(out_pipe[1]);
        child.out = out_pipe[0];
    }
    if (rc != 0) throw std::runtime_error("cannot start git");
    return child;
}

// Returns the raw wait status, which is 0 just for a normal exit with code 0; an exit with 1 reads
// as 256 on Linux, and death by a signal is nonzero too.
int wait_for(const Child& child) {
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0) {
    }
    return status;
}

void wait_ok(const Child& child, const std::string& what) {
    if (wait_for(child) != 0) throw std::runtime_error("git " + what + " failed");
}

// Everything the child writes to `fd`, which is then closed.
std::string read_all(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Depends on the commit number alone, so a rebuild gives the same authors. Number 8 takes entry 8
// % 6 = 2; number 7 is handled before the modulo.
std::string author(std::uint64_t i) {
    static const std::array<const char*, 6> people = {
        "张伟 <zhang.wei@example.com>", "Alice Smith <alice@example.com>", "李娜 <li.na@example.com>",
        "Bob Jones <bob@example.com>",   "王芳 <wang.fang@example.com>",   "Carol White <carol@example.com>"};
    // One author name written in Latin-1, as old imports have: the log then holds a byte that is
    // not UTF-8, which the parser repairs.
    if (i == 7) return "Ren\xE9 Latin <rene@example.com>";
    return people[i % people.size()];
}

// The last digit decides the form: 12 % 5 = 2 gives the third. Two of the five forms hold
// multi-byte text.
std::string subject(std::uint64_t i) {
    switch (i % 5) {
        case 0: return "修复第 " + std::to_string(i) + " 号问题：提交图谱在切换分支后不刷新";
        case 1: return "Add parser support for case " + std::to_string(i);
        case 2: return "重构缓存模块 " + std::to_string(i);
        case 3: return "Update documentation for release " + std::to_string(i);
        default: return "Tune lane layout for large histories (" + std::to_string(i) + ")";
    }
}

// Writes fast-import commands through a buffer of 1 MiB. It owns the descriptor once fdopen
// succeeds, and close() clears the pointer so that the destructor doesn't close it again.
class Stream {
public:
    explicit Stream(int fd) : file_(::fdopen(fd, "w")) {
        if (!file_) throw std::runtime_error("fdopen failed");
        std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
    }
    ~Stream() {
        if (file_) std::fclose(file_);
    }
    void put(const std::string& s) { std::fwrite(s.data(), 1, s.size(), file_); }
    void data(const std::string& s) { put("data " + std::to_string(s.size()) + "\n" + s + "\n"); }
    void close() {
        std::fclose(file_);
        file_ = nullptr;
    }

    // One commit with a one-file change; `from` 0 makes a root commit.
    void commit(const std::string& ref, std::uint64_t mark, std::uint64_t from, std::uint64_t merge,
                std::uint64_t time) {
        // The order of the commands below is fast-import's grammar: mark, author, committer,
        // message, parents, then file changes. Marks start at 1, which leaves 0 free to mean "no
        // parent".
        std::string who = author(mark);
        std::string when = " " + std::to_string(time) + " +0800\n";
        put("commit " + ref + "\nmark :" + std::to_string(mark) + "\n");
        put("author " + who + when + "committer " + who + when);
        data(subject(mark) + "\n");
        if (from) put("from :" + std::to_string(from) + "\n");
        if (merge) put("merge :" + std::to_string(merge) + "\n");
        // Paths repeat after 256 commits, so the tree stays small however long the history: commit
        // 300 rewrites f/44.txt.
        put("M 100644 inline f/" + std::to_string(mark % 256) + ".txt\n");
        data("line " + std::to_string(mark) + "\n");
    }

private:
    std::FILE* file_;
};

void generate(const fs::path& dir, std::uint64_t total, Shape shape) {
    run_git_plain(dir, {"init", "-q", "-b", "main"});
    // fast-import switches between all branches constantly, and glibc would hand its deflate buffers
    // back to the system after every object; both settings keep a 10^6 build at a few minutes.
    Child importer = spawn_git(dir, {"fast-import", "--quiet", "--done", "--active-branches=64"}, Piped::In,
                               {"GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456:glibc.malloc.top_pad=16777216"});
    Stream s(importer.in);

    // Marks are handed out in three runs that add up to `total`. For 10000 commits with many refs,
    // refs is min(3000, 2500) = 2500 and local is 7497: marks 1-7497 are the local history,
    // 7498-7500 origin/main's own, 7501-10000 the pull-request heads.
    const std::uint64_t refs = shape == Shape::ManyRefs ? std::min<std::uint64_t>(kManyRefs, total / 4) : 0;
    const std::uint64_t local = total - kRemoteExtra - refs;
    const std::uint64_t base_time = 1600000000;
    std::vector<std::uint64_t> head(kBranches, 0);
    std::vector<std::uint64_t> main_marks;
    // A fixed seed makes the same arguments give the same history.
    std::uint64_t rng = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t i = 1; i <= local; ++i) {
        rng = rng * 6364136223846793005ull + 1442695040888963407ull;
        // Takes high bits, as the low bits of such a generator repeat quickly. Of the 45 values, 0
        // and 30-44 land on main, so it gets about 16 commits in 45 and a side branch about one.
        int b = static_cast<int>((rng >> 33) % 45);
        // The first commit must be on main, because a new side branch forks from head[0].
        if (b >= kBranches || i == 1) b = 0;
        std::uint64_t merge = 0;
        if (i % kMergeEvery == 0) {
            b = 0;
            // Walks through the side branches in turn: commit 20 merges branch 2, commit 560
            // branch 29, commit 580 branch 1. A branch with no commits yet has head 0, and the
            // commit then gets a single parent.
            int side = 1 + static_cast<int>((i / kMergeEvery) % (kBranches - 1));
            merge = head[side];
        }
        // A side branch's first commit forks from main's current tip; later ones extend the
        // branch.
        std::uint64_t from = head[b] ? head[b] : head[0];
        std::string ref = b == 0 ? "refs/heads/main" : "refs/heads/topic/" + std::to_string(b);
        s.commit(ref, i, from, merge, base_time + i * 60);
        head[b] = i;
        // Ascending list of the commits made on main itself, without merged side commits. Fork
        // points and tags below are picked from it.
        if (b == 0) main_marks.push_back(i);
    }
    // origin/main: main without its last few commits, plus a few commits of its own.
    std::uint64_t fork = main_marks[main_marks.size() - 1 - kLocalAhead];
    // The fork leaves the last five entries of main_marks off origin/main. The first commit here
    // hangs on the fork, the next two on their predecessor.
    for (int k = 0; k < kRemoteExtra; ++k) {
        std::uint64_t mark = local + 1 + k;
        s.commit("refs/remotes/origin/main", mark, k == 0 ? fork : mark - 1, 0, base_time + mark * 60);
    }
    // Pull-request heads: newer than everything, each on an old commit of main.
    for (std::uint64_t k = 0; k < refs; ++k) {
        const std::uint64_t mark = local + kRemoteExtra + 1 + k;
        // Spreads the forks over the older half of main. With 2001 main commits and 2500 refs, k =
        // 1250 gives 2000 * 1250 / 2500 / 2 = 500. Multiplying first keeps the spacing even when
        // refs outnumber commits.
        const std::uint64_t from = main_marks[(main_marks.size() - 1) * k / refs / 2];
        s.commit("refs/remotes/origin/pr/" + std::to_string(k), mark, from, 0, base_time + (total + k) * 60);
    }
    // Branches 1, 4, 7 up to 28 get a remote-tracking ref at the same tip as the local one.
    // `reset` with `from` sets a ref without making a commit.
    for (int b = 1; b < kBranches; b += 3) {
        if (head[b]) s.put("reset refs/remotes/origin/topic/" + std::to_string(b) + "\nfrom :" + std::to_string(head[b]) + "\n\n");
    }
    for (std::uint64_t t = 1; t <= 10; ++t) {
        // Tags sit at tenths of main, the tenth on its newest commit.
        std::uint64_t mark = main_marks[(main_marks.size() - 1) * t / 10];
        s.put("reset refs/tags/v" + std::to_string(t) + ".0\nfrom :" + std::to_string(mark) + "\n\n");
    }
    // Because of --done, fast-import fails if the stream ends without this command, so a cut-off
    // stream isn't taken for a whole one.
    s.put("done\n");
    // Flushes what is still buffered, including "done". Waiting first would hang, with git still
    // expecting input.
    s.close();
    wait_ok(importer, "fast-import");

    // fast-import writes objects and refs but neither index nor work tree; this fills both from
    // main.
    run_git_plain(dir, {"reset", "-q", "--hard", "main"});
    run_git_plain(dir, {"config", "remote.origin.url", "/nonexistent/origin.git"});
    // With the two branch settings below, this mapping makes refs/remotes/origin/main the upstream
    // of main.
    run_git_plain(dir, {"config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"});
    run_git_plain(dir, {"config", "branch.main.remote", "origin"});
    run_git_plain(dir, {"config", "branch.main.merge", "refs/heads/main"});
    run_git_plain(dir, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
    // A few changes in the work tree, so the status has entries to parse.
    std::ofstream(dir / "f" / "1.txt", std::ios::app) << "changed\n";
    // These stay untracked, and their names hold a space and non-ASCII bytes. f/1.txt above is
    // tracked, since commit 1 is main's root.
    for (int k = 0; k < 3; ++k) std::ofstream(dir / ("新文件 " + std::to_string(k) + ".txt")) << "draft\n";
}

}  // namespace

Flag shape_flag(Shape& shape) {
    // Captures `shape` by reference, so the variable must outlive the flag. A refused name leaves
    // it unchanged.
    return {"--shape", [&shape](const char* value) {
                const std::string_view name = value;
                if (name != "default" && name != "many-refs") return false;
                shape = name == "many-refs" ? Shape::ManyRefs : Shape::Default;
                return true;
            }};
}

std::string run_git_plain(const fs::path& cwd, const std::vector<std::string>& args) {
    Child child = spawn_git(cwd, args, Piped::Out);
    // Reads to the end before waiting; the other way round, git could block on a full pipe while
    // this process waits for it.
    std::string out = read_all(child.out);
    wait_ok(child, args.empty() ? std::string() : args[0]);
    return out;
}

GitEnd run_git_unchecked(const fs::path& cwd, const std::vector<std::string>& args) {
    Child child = spawn_git(cwd, args, Piped::Err);
    std::string err = read_all(child.out);
    return {wait_for(child), std::move(err)};
}

// Folder numbers run on across the upper level: file 2600 is m1/d52/f2600.txt, and an m folder
// holds up to 50 d folders.
fs::path many_files_path(std::uint64_t i) {
    return fs::path("m" + std::to_string(i / 2500)) / ("d" + std::to_string(i / 50)) / ("f" + std::to_string(i) + ".txt");
}

fs::path many_files_repo(const fs::path& cache, std::uint64_t files) {
    const std::string name = "files-" + std::to_string(files);
    const fs::path dir = cache / name;
    fs::create_directories(cache);
    const CacheLock lock(cache / (name + ".lock"));
    // Existence is enough here, as the file count is part of the folder name.
    if (fs::exists(dir / ".git" / "velto-bench-ready")) return dir;
    const fs::path building = cache / (name + ".building-" + std::to_string(::getpid()));
    fs::remove_all(building);
    fs::create_directories(building);
    run_git_plain(building, {"init", "-q", "-b", "main"});
    // Keeps later git commands from repacking the objects on their own.
    run_git_plain(building, {"config", "gc.auto", "0"});
    static const char* const words[] = {"缓存", "status", "index", "刷新", "branch", "提交", "lane", "diff", "冲突", "merge"};
    std::uint64_t rng = 0x2545F4914F6CDD1Dull;
    std::string text;
    for (std::uint64_t i = 0; i < files; ++i) {
        const fs::path file = building / many_files_path(i);
        // Relies on many_files_path opening a new folder at multiples of 50; change the two
        // together.
        if (i % 50 == 0) fs::create_directories(file.parent_path());
        rng = rng * 6364136223846793005ull + 1442695040888963407ull;
        // A target of 2048 to 14335 bytes. Whole words are appended until it is reached, so a file
        // can end a few bytes above it.
        const std::size_t bytes = 2048 + (rng >> 33) % 12288;
        text = "// file " + std::to_string(i) + "\n";
        while (text.size() < bytes) {
            rng = rng * 6364136223846793005ull + 1442695040888963407ull;
            text += words[(rng >> 40) % 10];
            text += (rng >> 50) % 9 == 0 ? '\n' : ' ';
        }
        std::ofstream(file, std::ios::binary) << text;
    }
    run_git_plain(building, {"add", "-A"});
    // The identity is passed along so that the commit works on a machine with no git user
    // configured.
    run_git_plain(building, {"-c", "user.name=bench", "-c", "user.email=bench@example.com", "commit", "-q", "-m", "files"});
    // Written after the commit, so an interrupted build never carries the marker. The rename stays
    // within the cache folder and needs the old entry gone first.
    std::ofstream(building / ".git" / "velto-bench-ready") << files << "\n";
    fs::remove_all(dir);
    fs::rename(building, dir);
    return dir;
}

// The lock file lies beside the entry, not in it, because the entry's folder is deleted and
// replaced while the lock is held. LOCK_EX blocks until the holder is done; a signal merely
// restarts the wait.
CacheLock::CacheLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (!fd_) throw std::runtime_error("cannot open " + path.string());
    while (::flock(fd_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw std::runtime_error("cannot lock " + path.string());
    }
}

SyntheticRepo synthetic_repo(const fs::path& cache, std::uint64_t commits, Shape shape) {
    // At 100 commits the many-refs shape still has 100 - 3 - 25 = 72 local ones to fork from.
    if (commits < 100) throw std::runtime_error("--commits must be at least 100");
    const std::string name = (shape == Shape::ManyRefs ? "many-refs-" : "snapshot-") + std::to_string(commits);
    fs::path dir = cache / name;
    // The folder name has no layout version, so the stamp carries it: an entry with another
    // version fails the comparison below and is rebuilt.
    std::string stamp = std::string(kLayoutVersion) + " " + std::to_string(commits) + "\n";
    fs::create_directories(cache);
    const CacheLock lock(cache / (name + ".lock"));
    {
        std::ifstream ready(dir / ".git" / "velto-bench-ready");
        std::string line;
        if (ready && std::getline(ready, line) && line + "\n" == stamp) return {dir, commits, true};
    }
    fs::path building = cache / (name + ".building-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(building);
    fs::create_directories(building);
    generate(building, commits, shape);
    std::ofstream(building / ".git" / "velto-bench-ready") << stamp;
    fs::remove_all(dir);
    fs::rename(building, dir);
    return {dir, commits, false};
}

}  // namespace velto::bench

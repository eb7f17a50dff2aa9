/*
 * Starts programs with posix_spawn, each in a process group of its own, so that a time-out or a
 * destructor can kill it along with the children it started. run_process() feeds standard input
 * from a thread, collects both outputs with poll until they close, then waits for the exit, all
 * under one deadline. BackgroundProcess uses the same spawn() but sends output to a log and leaves
 * the process running. Each child must be reaped exactly once, as its pid may be reused
 * afterwards.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velto::test {

namespace {

using Clock = std::chrono::steady_clock;

// Has no destructor: each end is closed by hand with close_fd(). Close-on-exec keeps both ends out
// of the children, apart from the copies that spawn() makes on descriptors 0 to 2.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        read = fds[0];
        write = fds[1];
    }
};

// Setting -1 makes a second call harmless and marks the end as gone for poll and for later checks.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::vector<std::string> environment(const ProcessOptions& o) {
    std::vector<std::string> out;
    auto named = [](const std::string& entry, const std::string& name) {
        // The "=" must follow the name directly, so "PATH" matches "PATH=/bin" but not
        // "PATHEXT=x".
        return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    };
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        bool drop = false;
        for (const auto& n : o.unset_env) drop = drop || named(entry, n);
        // Names about to be set are dropped first, so none appears twice. One in both unset_env
        // and env ends up set.
        for (const auto& [n, v] : o.env) drop = drop || named(entry, n);
        if (!drop) out.push_back(std::move(entry));
    }
    for (const auto& [n, v] : o.env) out.push_back(n + "=" + v);
    return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out, int err,
            const std::string& cwd) {
    // posix_spawn wants pointers to writable strings, so copies are made; they must outlive the
    // call.
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<std::string> envs = env;
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) {
        // dup2 clears close-on-exec on the copy, which is how these three descriptors survive the
        // exec.
        posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // run_process() ignores SIGPIPE and an ignored signal stays ignored across exec, so the child
    // gets the default back. The empty mask likewise undoes any signals blocked in the test.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 means a new group numbered like the child's pid, which kill_tree() relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself instead of setting errno.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

// The negative pid addresses the whole group, grandchildren included. Call it only before the
// child is reaped.
void kill_tree(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

ProcessRun run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    // The test process writes into pipes whose readers may be gone; that must be an error, not death.
    ::signal(SIGPIPE, SIG_IGN);
    const auto start = Clock::now();
    Pipe out, err;
    Pipe in;
    pid_t pid = spawn(argv, environment(options), options.stdin_mode == Stdin::Null ? -1 : in.read, out.write,
                      err.write, options.cwd);
    // The child has its own copies now. An output's write end left open here would keep the reads
    // below from ever seeing the end.
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);
    // With no reader left, a child that writes to standard output gets SIGPIPE, or EPIPE if it
    // ignores the signal.
    if (options.stdout_mode == Stdout::Closed) close_fd(out.read);
    if (options.stdin_mode != Stdin::NeverClosed) {
        // Written from a thread: a child that does not read must not block the test.
        std::thread([fd = in.write, data = options.input]() mutable {
            std::size_t done = 0;
            while (done < data.size()) {
                ssize_t n = ::write(fd, data.data() + done, data.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        }).detach();
        // The thread closes it now; closing it here too could hit a descriptor opened since.
        in.write = -1;
    }

    ProcessRun run;
    const auto deadline = start + options.timeout;
    int fds[2] = {out.read, err.read};
    std::string* sinks[2] = {&run.out, &run.err};
    // Both outputs are read side by side: reading one to its end first could block a child that
    // has filled the other pipe.
    while (fds[0] >= 0 || fds[1] >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            run.timed_out = true;
            kill_tree(pid);
            break;
        }
        // poll skips negative descriptors, so a closed output needs no special case.
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        int ready = ::poll(p, 2, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, hang-up included: data still in the pipe comes first,
            // then 0 marks the end.
            if (fds[i] < 0 || !p[i].revents) continue;
            char buffer[8192];
            ssize_t n = ::read(fds[i], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                close_fd(fds[i]);
            } else {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    close_fd(fds[0]);
    close_fd(fds[1]);
    if (!run.timed_out) {
        // Output closed; the child should be ending. Give it until the deadline.
        while (Clock::now() < deadline) {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
                if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
                // Under NeverClosed this end stayed open for the child's whole life; for the other
                // modes it is already -1.
                close_fd(in.write);
                run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
                return run;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        run.timed_out = true;
        kill_tree(pid);
    }
    int status = reap(pid);
    // After a time-out the SIGKILL was sent from here, so it isn't reported as the child's own
    // signal: timed_out is true, signal stays 0 and exit_code stays -1.
    if (WIFSIGNALED(status) && !run.timed_out) run.signal = WTERMSIG(status);
    close_fd(in.write);
    run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return run;
}

namespace {

// The state letter of a process's or thread's "stat" file, if it can be read.
std::optional<char> state_in(const std::string& stat_file) {
    std::ifstream stat(stat_file);
    std::string text;
    if (!std::getline(stat, text)) return std::nullopt;
    // The state follows the name, which is in parentheses and may hold anything.
    const auto name_end = text.rfind(')');
    // For "7 (a) b) S 1" the last ")" is at 7, so the state is at 9, past one space. Searching for
    // the first ")" would give "b".
    if (name_end == std::string::npos || name_end + 2 >= text.size()) return std::nullopt;
    return text[name_end + 2];
}

}  // namespace

bool process_running(int pid) {
    const auto state = state_in("/proc/" + std::to_string(pid) + "/stat");
    // No readable stat file counts as not running.
    return state && *state != 'Z';
}

bool thread_sleeps(int tid) {
    // An empty optional never equals 'S', so a thread that has gone gives false. Only threads of
    // this process are found under /proc/self/task.
    return state_in("/proc/self/task/" + std::to_string(tid) + "/stat") == 'S';
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& log_file) {
    // Standard output and error share this descriptor, and appending keeps what the log already
    // held.
    int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) throw std::runtime_error("cannot open " + log_file);
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    try {
        pid_ = spawn(argv, env, -1, log, log, {});
    } catch (...) {
        ::close(log);
        // The log is closed on both paths; the child has its own copies.
        throw;
    }
    ::close(log);
}

BackgroundProcess::~BackgroundProcess() {
    // Once running() has reaped the process, its pid may belong to another, so nothing is killed.
    if (pid_ > 0 && !reaped_) {
        kill_tree(pid_);
        reap(pid_);
    }
}

bool BackgroundProcess::running() {
    if (reaped_) return false;
    // A successful wait also reaps the process and can't be repeated, so the status is stored for
    // wait_status() and later calls return early.
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) reaped_ = true;
    return !reaped_;
}

}  // namespace velto::test

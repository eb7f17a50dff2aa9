#include "platform/bounded_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "util/posix.h"

namespace velto::platform {

namespace {

// Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage; the system call needs no header.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Whether the child has ended, leaving it unreaped: until it is reaped its id stays its own, and
// so does its group's, which can then be signalled without reaching anyone else.
bool has_ended(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
        if (errno != EINTR) return true;  // nothing left to wait for
    }
    return info.si_pid != 0;
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Appends what the pipe holds now; false once more than `limit` bytes came. The pipe is closed at
// its end.
bool drain(Fd& pipe, std::string& out, std::size_t limit) {
    char buffer[65536];
    while (pipe) {
        const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
        if (n > 0) {
            if (out.size() + static_cast<std::size_t>(n) > limit) return false;
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            pipe.reset();  // end of file, or a failed read: nothing more will come
        }
    }
    return true;
}

}  // namespace

RunEnd run_bounded(const BoundedRun& run) {
    RunEnd end;
    if (run.args.empty() || !run.program.starts_with('/')) {
        end.code = EINVAL;
        return end;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        end.code = errno;
        return end;
    }
    Fd output(fds[0]), child_output(fds[1]);
    // Only this end never waits: the child's blocks on a full pipe until it is read.
    if (::fcntl(output.get(), F_SETFL, O_NONBLOCK) != 0) {
        end.code = errno;
        return end;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, child_output.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // A descriptor some library opened without close-on-exec stays the program's.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawn_file_actions_addchdir_np(&actions, "/");

    // SIGPIPE at its default, so a write to a pipe nobody reads any more ends the writer.
    posix_spawnattr_t attr;
    init_group_spawn_attr(attr, {SIGPIPE});

    std::vector<char*> argv, envp;
    for (const std::string& a : run.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : run.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, run.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    child_output.reset();  // or the pipe never ends
    if (rc != 0) {
        end.code = rc;
        return end;
    }
    const Fd exited(pidfd_open(pid));

    // Kills the group (the leader not yet reaped) and reaps the leader.
    auto finish = [&](RunEnd::Kind kind) {
        ::kill(-pid, SIGKILL);
        const int status = reap(pid);
        end.kind = kind;
        if (kind == RunEnd::Kind::Exited || kind == RunEnd::Kind::Signalled) {
            end.kind = WIFEXITED(status) ? RunEnd::Kind::Exited : RunEnd::Kind::Signalled;
            end.code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        } else {
            end.out.clear();
        }
        return std::move(end);
    };
    const auto deadline = std::chrono::steady_clock::now() + run.timeout;
    for (;;) {
        if (!drain(output, end.out, run.output_limit)) return finish(RunEnd::Kind::OutputTooLarge);
        if (has_ended(pid)) {
            // All it wrote is in the pipe by now. Something it left running may hold the pipe
            // open, so the pipe is read to what it holds rather than to its end.
            if (!drain(output, end.out, run.output_limit)) return finish(RunEnd::Kind::OutputTooLarge);
            return finish(RunEnd::Kind::Exited);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return finish(RunEnd::Kind::TimedOut);
        if (run.stop && run.stop()) return finish(RunEnd::Kind::Stopped);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd waits[2];
        nfds_t count = 0;
        if (output) waits[count++] = {output.get(), POLLIN, 0};
        if (exited) waits[count++] = {exited.get(), POLLIN, 0};
        // Without a process handle the end is noticed at the next turn.
        ::poll(waits, count, static_cast<int>(std::min<long long>(50, left)));
    }
}

}  // namespace velto::platform

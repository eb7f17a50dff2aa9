/*
 * Runs test code in a forked child, if wanted in its own mount namespace, and mounts bindfs
 * mirrors for it. Results come back as text through a pipe: the body's return value, an
 * exception's message, or a note that the child timed out or ended badly. in_private_mounts() is
 * in_child() with the namespace set up before the body. A FuseMirror is meant to be made inside
 * such a body, and its problem() read before the mirror is used.
 */
#include "support/private_mounts.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/process.h"

namespace velto::test {

std::string in_child(const std::function<std::string()>& body, std::chrono::seconds limit) {
    int fds[2];
    // Close-on-exec keeps the write end out of programs the body starts; one still running would
    // otherwise hold the pipe open and the parent would wait for its end.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Text still buffered at the fork would be copied into the child and could be printed twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        std::string text;
        try {
            // Exceptions are caught here because one that escaped would unwind into the child's
            // copy of the test framework.
            text = body();
        } catch (const std::exception& e) {
            text = std::string("exception in child: ") + e.what();
        }
        std::size_t off = 0;
        // A pipe takes only part of a long text at a time, so writing goes on from where the last
        // write stopped.
        while (off < text.size()) {
            ssize_t n = ::write(fds[1], text.data() + off, text.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            // What the child wrote so far is kept. The killed child then usually adds the line
            // below too, with raw status 9 for SIGKILL.
            text += "\nchild timed out";
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // A time-out or an interrupting signal both go back to the deadline check.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "\nchild ended abnormally: " + std::to_string(status);
    return text;
}

std::string in_private_mounts(const std::function<std::string()>& body, std::chrono::seconds limit) {
    return in_child(
        [&]() -> std::string {
            if (::unshare(CLONE_NEWNS) != 0) return std::string("skip: no mount namespace: ") + std::strerror(errno);
            // A new namespace starts with the propagation settings of the old one, so mounts could
            // still spread to the machine. This must come after unshare, or it would change the
            // machine's own mounts.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                return std::string("skip: mounts cannot be made private: ") + std::strerror(errno);
            }
            return body();
        },
        limit);
}

bool kernel_has(std::string_view name) {
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line)) {
        // Lines read "nodev<tab>fuse" or "<tab>ext4"; the name follows the last tab. With no tab,
        // npos + 1 is 0 and the whole line is compared.
        if (line.substr(line.rfind('\t') + 1) == name) return true;
    }
    return false;
}

FuseMirror::FuseMirror(const fs::path& source, const fs::path& mirror, const fs::path& log) : mirror_(mirror) {
    if (!kernel_has("fuse") || ::access("/dev/fuse", R_OK | W_OK) != 0) {
        problem_ = "no FUSE: the kernel lacks it or /dev/fuse is missing";
        return;
    }
    // The daemon ends with this process, whatever ends it: one left behind would keep the
    // namespace and its mounts alive.
    daemon_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "bindfs", "-f", source.string(), mirror.string()},
        log.string());
    // Mounted once the mirror's folder is on the user-space file system; the deadline is for a
    // daemon that hangs, and never comes while it works.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Zeroed so that a statfs that never succeeds leaves a type that isn't FUSE, and the check
    // after the loop reports it.
    struct statfs info {};
    while ((::statfs(mirror.c_str(), &info) != 0 || info.f_type != FUSE_SUPER_MAGIC) && daemon_->running()) {
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (info.f_type != FUSE_SUPER_MAGIC) problem_ = "bindfs did not mount " + mirror.string() + " (see " + log.string() + ")";
}

FuseMirror::~FuseMirror() {
    // Runs before the members are destroyed, so the mirror is detached while its daemon still
    // lives; daemon_'s destructor then kills it. MNT_DETACH works even while files there are in
    // use.
    if (daemon_) ::umount2(mirror_.c_str(), MNT_DETACH);
}

}  // namespace velto::test

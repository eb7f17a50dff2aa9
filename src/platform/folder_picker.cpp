/*
 * Runs zenity as a child process and gathers the chosen folder without blocking. open starts it
 * with its output piped back, and the caller repeats poll until the outcome is no longer Pending.
 * The object owns both the process id and the pipe; a move hands them over, and dropping an
 * unfinished picker closes the pipe and leaves reaping to a background thread.
 */
#include "platform/folder_picker.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/child_process.h"
#include "util/format.h"

namespace velto::platform {

Result<FolderPicker> FolderPicker::open(const std::string& title) {
    bool missing = false;
    auto child = start_child({"zenity", "--file-selection", "--directory", "--title=" + title}, true, &missing);
    if (!child) {
        if (missing) return fail(FOLDER_PICKER_MISSING);
        return fail(format("无法打开文件夹选择窗口：{}", child.error()));
    }
    return FolderPicker(child->pid, child->stdout_fd);
}

FolderPicker::FolderPicker(FolderPicker&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), fd_(std::exchange(o.fd_, -1)), eof_(o.eof_), output_(std::move(o.output_)) {}

FolderPicker& FolderPicker::operator=(FolderPicker&& o) noexcept {
    if (this != &o) {
        close_pipe();
        // This exchange only copies o.pid_, so the next line must clear it, or both objects would
        // reap the same child.
        reap_in_background(std::exchange(pid_, o.pid_));
        o.pid_ = -1;
        fd_ = std::exchange(o.fd_, -1);
        eof_ = o.eof_;
        output_ = std::move(o.output_);
    }
    return *this;
}

FolderPicker::~FolderPicker() {
    close_pipe();
    // A picker dropped while open is left to the user; only its exit status is collected.
    reap_in_background(std::exchange(pid_, -1));
}

void FolderPicker::close_pipe() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

FolderPicker::Outcome FolderPicker::poll() {
    if (pid_ < 0) return Cancelled{};
    char buffer[4096];
    // Emptied on every call, before the exit check, so a full pipe cannot keep the picker from
    // finishing.
    while (fd_ >= 0) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            output_.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            eof_ = true;
            close_pipe();
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            close_pipe();
            eof_ = true;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == 0) return Pending{};
    // Once reaped, the id may be reused by the system, so the destructor must not wait on it;
    // later polls answer Cancelled.
    pid_ = -1;
    if (done < 0) return Result<std::string>(fail("文件夹选择窗口异常结束。"));
    // The whole answer is in the pipe once the picker has exited; take what is left.
    if (!eof_ && fd_ >= 0) {
        // Catches output written after the loop above found the pipe empty but before waitpid saw
        // the exit.
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) output_.append(buffer, static_cast<std::size_t>(n));
    }
    close_pipe();
    if (!WIFEXITED(status)) return Result<std::string>(fail("文件夹选择窗口异常结束。"));
    const int code = WEXITSTATUS(status);
    // zenity: 0 chosen, 1 cancelled or closed; anything else is its own failure.
    if (code == 1) return Cancelled{};
    if (code != 0) return Result<std::string>(fail(format("文件夹选择窗口失败（退出码 {}）。", code)));
    std::string path = std::move(output_);
    // Only one newline is removed, so "/tmp/a\n" gives "/tmp/a" and a folder name that itself ends
    // in a newline survives.
    if (!path.empty() && path.back() == '\n') path.pop_back();
    if (path.empty()) return Cancelled{};
    return Result<std::string>(std::move(path));
}

}  // namespace velto::platform

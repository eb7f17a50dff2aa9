#pragma once
// The hostile sandbox for folder deletion: a victim tree outside every target whose state is
// checked after every row, a watchdog so a hang fails instead of blocking, and a forked child for
// what needs a mount namespace or an unprivileged user.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "repos/delete/delete_engine.h"
#include "support/private_mounts.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "util/format.h"

namespace velto::test {

namespace del = native_repo_delete;

// Everything that identifies a tree's state: names, types, modes, sizes, modification times,
// inodes, link targets and file content. Links are never followed.
inline std::string tree_state(const fs::path& root) {
    std::string out;
    auto add = [&](const fs::path& p) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) {
            out += p.string() + " missing\n";
            return;
        }
        out += p.lexically_relative(root).string() + " " + std::to_string(st.st_mode) + " " +
               std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
               "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) {
            del::DigestState d;
            d.update(read_file(p));
            out += " " + std::to_string(d.h1) + ":" + std::to_string(d.h2);
        } else if (S_ISLNK(st.st_mode)) {
            out += " -> " + fs::read_symlink(p).string();
        }
        out += "\n";
    };
    add(root);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        add(it->path());
    }
    return out;
}

// Ends the test binary when `body` does not return in time: a hang must fail the run, not hold
// CI until its own limit.
template <class F>
auto guarded(const char* what, F&& body, std::chrono::seconds limit = std::chrono::seconds(120)) {
    using R = decltype(body());
    std::packaged_task<R()> task(std::forward<F>(body));
    auto result = task.get_future();
    std::thread worker(std::move(task));
    if (result.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "watchdog: %s did not return within %lld s\n", what, static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
    }
    worker.join();
    return result.get();
}

inline Result<del::DeletePlan> guarded_prepare(const std::string& path, const del::DeleteContext& context) {
    return guarded("prepare", [&] { return del::prepare(path, context); });
}
inline Result<del::DeletePlan> guarded_execute(const del::DeletePlan& plan, const del::DeleteContext& context) {
    return guarded("execute", [&] { return del::execute(plan, context); });
}

// A plain folder with one file in it.
inline fs::path plain(const fs::path& dir, const std::string& name = "t") {
    write_file(dir / name / "file.txt", "content\n");
    return dir / name;
}

inline void make_fifo(const fs::path& p) {
    if (::mkfifo(p.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
}

inline void make_socket(const fs::path& p) {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
    int r = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(s);
    if (r != 0) throw std::runtime_error("bind failed for " + p.string());
}

// Reports every open of the watched entries (a link itself, not what it points to); a handle
// that only names an entry (O_PATH) or a reading of its metadata is no open.
class OpenWatch {
public:
    OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
    }
    ~OpenWatch() { ::close(fd_); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    void watch(const fs::path& p) {
        int wd = ::inotify_add_watch(fd_, p.c_str(), IN_OPEN | IN_ACCESS | IN_DONT_FOLLOW);
        if (wd < 0) throw std::runtime_error("inotify_add_watch failed for " + p.string());
        paths_.emplace_back(wd, p);
    }
    // One line per open or read seen so far, naming the watched entry.
    std::string opened() {
        std::string out;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t off = 0; off < n;) {
                auto* e = reinterpret_cast<inotify_event*>(buffer + off);
                for (const auto& [wd, p] : paths_) {
                    if (wd == e->wd && (e->mask & (IN_OPEN | IN_ACCESS))) {
                        out += p.string() + ((e->mask & IN_OPEN) ? " opened\n" : " read\n");
                    }
                }
                off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return out;
    }

private:
    int fd_;
    std::vector<std::pair<int, fs::path>> paths_;
};

// Base fixture: a victim tree (files, a repository, and a folder named like the targets) that no
// deletion may touch.
class DeleteSandboxTest : public SandboxTest {
protected:
    void SetUp() override {
        victim = fs::canonical(sandbox.dir("victim"));
        write_file(victim / "notes.txt", "victim notes\n");
        write_file(victim / "deep/inner/data.bin", std::string(70000, 'v'));
        Repo repo = Repo::init(victim / "repo");
        repo.commit_file("kept.txt", "history\n", "victim history");
        write_file(victim / "target/same-name.txt", "a folder named like the targets\n");
        victim_state = tree_state(victim);
        context = del::DeleteContext::current();
    }
    void TearDown() override { expect_victim_intact(); }

    void expect_victim_intact() { EXPECT_EQ(tree_state(victim), victim_state) << "the victim tree changed"; }

    // A fresh folder for one row, canonical.
    fs::path row_dir(const std::string& name) { return fs::canonical(sandbox.dir("rows/" + name)); }

    fs::path victim;
    std::string victim_state;
    del::DeleteContext context;
};

}  // namespace velto::test

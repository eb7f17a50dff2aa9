#include "git/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include "util/format.h"
#include <memory>
#include <mutex>
#include <exception>
#include <new>
#include <thread>
#include <unordered_set>
#include <utility>

#include "git/gui_thread_guard.h"
#include "git/run_hook.h"
#include "git/monitor/redaction.h"
#include "util/posix.h"
#include "util/thread.h"
#include "util/unicode.h"

extern char** environ;

namespace velto {

namespace {

Result<std::pair<Fd, Fd>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("无法启动 Git：" + system_error_text(errno));
    return std::pair<Fd, Fd>{Fd(fds[0]), Fd(fds[1])};
}

// Environment edits on a copy of the parent's block, keeping its order.
class EnvBlock {
public:
    explicit EnvBlock(char** base) {
        for (char** e = base; e && *e; ++e) entries_.emplace_back(*e);
    }
    explicit EnvBlock(std::vector<std::string> entries) : entries_(std::move(entries)) {}
    template <class Pred>
    void remove_if(Pred pred) {
        std::erase_if(entries_, [&](const std::string& e) { return pred(std::string_view(e)); });
    }
    const std::string* find(std::string_view name) const {
        for (const auto& e : entries_) {
            if (matches(e, name)) return &e;
        }
        return nullptr;
    }
    void set(std::string_view name, std::string_view value) {
        std::string entry = std::string(name) + "=" + std::string(value);
        for (auto& e : entries_) {
            if (matches(e, name)) {
                e = std::move(entry);
                return;
            }
        }
        entries_.push_back(std::move(entry));
    }
    void remove(std::string_view name) {
        std::erase_if(entries_, [&](const std::string& e) { return matches(e, name); });
    }
    std::vector<std::string> take() { return std::move(entries_); }

private:
    static bool matches(const std::string& entry, std::string_view name) {
        return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    }
    std::vector<std::string> entries_;
};

// Never destroyed: a reader can still be running while the process ends.
std::mutex& moved_hook_mutex() {
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}
std::function<void(void*, std::size_t)>* g_after_output_moved = nullptr;
std::atomic<bool> g_after_output_moved_on{false};

void call_after_output_moved(void* hole, std::size_t size) {
    if (!g_after_output_moved_on.load(std::memory_order_relaxed)) return;
    std::function<void(void*, std::size_t)> hook;
    {
        std::lock_guard lock(moved_hook_mutex());
        if (g_after_output_moved) hook = *g_after_output_moved;
    }
    if (hook) hook(hole, size);
}

// The bytes read from one pipe. They go into an anonymous mapping that grows in place (mremap
// moves pages and copies none) and become a string once the pipe ends. A string grown by doubling
// would hold its old and its new buffer at once just past every power of two: twice a snapshot's
// log at its peak.
class OutputBuffer {
public:
    OutputBuffer() = default;
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;
    ~OutputBuffer() { release(); }

    // Room for at least kMinRoom more bytes, or false when the memory cannot be had.
    bool make_room() {
        if (room() >= kMinRoom) return true;
        const std::size_t wanted = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
        void* grown = capacity_ == 0 ? ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                     : ::mremap(base_, capacity_, wanted, MREMAP_MAYMOVE);
        if (grown == MAP_FAILED) return false;
        base_ = static_cast<char*>(grown);
        capacity_ = wanted;
        return true;
    }
    char* end() { return base_ + kLead + size_; }
    std::size_t room() const { return capacity_ == 0 ? 0 : capacity_ - kLead - size_; }
    void grew(std::size_t n) { size_ += n; }

    // The bytes as a string; the buffer is empty afterwards. Throws std::bad_alloc.
    std::string take() {
        std::string out;
        bool lost = false;
        // The size is ours, not the operation's argument: g++ 12's library hands the operation the
        // capacity it allocated, which for a short string exceeds the size asked for.
        const std::size_t n = size_;
        // Pages of the string become resident only as its bytes land.
        out.resize_and_overwrite(n, [&](char* to, std::size_t) {
            if (n >= kMoveFrom && move_under(to, n, lost)) return n;
            if (lost) return std::size_t(0);
            copy_to(to, 0, n);
            return n;
        });
        release();
        if (lost) {
            // Part of the string's storage is another mapping now: freeing the storage would
            // unmap that one too, so it is never freed.
            [[maybe_unused]] const std::string* kept = new (std::nothrow) std::string(std::move(out));
            if (!kept) std::terminate();
            throw std::bad_alloc();
        }
        return out;
    }

private:
    static constexpr std::size_t kMinRoom = 64 * 1024;  // what one read of a full pipe returns
    static constexpr std::size_t kFirstCapacity = 256 * 1024;
    static constexpr std::size_t kSlice = 1024 * 1024;
    // The bytes begin this far into the mapping's first page: where the C library's allocator
    // begins a large block within its page (after the block's header), so that a large string's
    // bytes and these lie alike within their pages.
    static constexpr std::size_t kLead = 16;
    static constexpr std::size_t kMoveFrom = 1 << 20;

    // Copies bytes [from, end) into the string at `to`, each whole page of the mapping unmapped once
    // it is copied: the two never both hold a large output.
    void copy_to(char* to, std::size_t from, std::size_t end) {
        const std::size_t page = page_size();
        for (std::size_t done = from; done < end;) {
            const std::size_t step = std::min(kSlice, end - done);
            std::memcpy(to + done, base_ + kLead + done, step);
            done += step;
            const std::size_t whole = (kLead + done) / page * page;
            if (whole > unmapped_) {
                ::munmap(base_ + unmapped_, whole - unmapped_);
                unmapped_ = whole;
            }
        }
    }

    // Where the string's bytes lie in their pages as these do, the whole pages between its first
    // and last move under it (mremap): no copy, and no fresh page for the system to find and
    // clear, which is most of the wait between the end of a large history and its answer. The
    // pages at either end are copied. False, with nothing done, when they do not line up or the
    // move is refused; `lost` when a refused move took the string's own pages with it.
    bool move_under(char* to, std::size_t n, bool& lost) {
        const std::size_t page = page_size();
        const auto at = reinterpret_cast<std::uintptr_t>(to);
        if (at % page != kLead) return false;
        const std::size_t first = page - kLead;              // the string's first whole page
        const std::size_t last = (at + n) / page * page - at;  // the end of its last whole page
        if (last <= first) return false;
        void* moved = ::mremap(base_ + kLead + first, last - first, last - first, MREMAP_MAYMOVE | MREMAP_FIXED, to + first);
        if (moved == MAP_FAILED) {
            // A move refused after the string's pages there were let go: they are mapped anew,
            // unless another thread's mapping took their place meanwhile, which must stay whole.
            void* back =
                ::mmap(to + first, last - first, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (back != to + first) {
                if (back != MAP_FAILED) ::munmap(back, last - first);  // a kernel that takes the flag for a hint
                lost = true;
            }
            return false;
        }
        // The pages are gone from the mapping, and the hole they leave is free address space that
        // another thread's mapping may take at once: the rest is let go around it, never across.
        hole_begin_ = kLead + first;
        hole_end_ = kLead + last;
        call_after_output_moved(base_ + hole_begin_, hole_end_ - hole_begin_);
        copy_to(to, 0, first);
        std::memcpy(to + last, base_ + kLead + last, n - last);
        return true;
    }

    static std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

    void release() {
        if (base_) {
            unmap(unmapped_, hole_end_ > hole_begin_ ? hole_begin_ : capacity_);
            if (hole_end_ > hole_begin_) unmap(std::max(unmapped_, hole_end_), capacity_);
        }
        base_ = nullptr;
        capacity_ = size_ = unmapped_ = hole_begin_ = hole_end_ = 0;
    }
    void unmap(std::size_t from, std::size_t to) {
        if (to > from) ::munmap(base_ + from, to - from);
    }

    char* base_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
    std::size_t unmapped_ = 0;                  // the mapping's first bytes already let go
    std::size_t hole_begin_ = 0, hole_end_ = 0;  // the pages moved under the string
};

// Output of one pipe, filled by its reader thread.
struct PipeReader {
    Fd fd;
    std::string bytes;
    bool out_of_memory = false;  // bytes were dropped: the output is incomplete
    bool done = false;
};

// What the two reader threads and the runner share. Held by shared_ptr so that a reader left
// behind on an error path never touches freed memory.
struct RunShared {
    std::mutex mutex;
    std::condition_variable changed;
    PipeReader pipes[2];
    Fd stop_read, stop_write;  // written to when the runner stops waiting for the pipes
    std::atomic<bool> stopping{false};  // set before stop_write is written: a reader never short of bytes sees it

    bool all_done() const { return pipes[0].done && pipes[1].done; }
};

// A pipe that has carried this much is given room for as much again, so that git writes on while
// its reader waits for a processor and the reader takes more at a time: a whole history is
// hundreds of megabytes. Short outputs keep the system's default pipe.
constexpr std::size_t kLargeOutput = 1 << 20;
constexpr int kLargePipe = 1 << 20;

void read_pipe(std::shared_ptr<RunShared> shared, int index) {
    PipeReader& pipe = shared->pipes[index];
    OutputBuffer buffer;
    bool out_of_memory = false;
    char discard[4096];  // where bytes go once no memory is left for them, so that git can finish
    const int fd = pipe.fd.get();
    // The reading end does not block: the reader reads for as long as bytes are there and waits
    // in poll only once the pipe is empty, one system call a read rather than two.
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::size_t carried = 0;
    pollfd fds[2] = {{fd, POLLIN, 0}, {shared->stop_read.get(), POLLIN, 0}};
    while (!shared->stopping.load(std::memory_order_relaxed)) {
        if (!out_of_memory && !buffer.make_room()) out_of_memory = true;
        const ssize_t n = out_of_memory ? ::read(fd, discard, sizeof discard) : ::read(fd, buffer.end(), buffer.room());
        if (n > 0) {
            if (!out_of_memory) buffer.grew(static_cast<std::size_t>(n));
            if (carried < kLargeOutput && (carried += static_cast<std::size_t>(n)) >= kLargeOutput) {
                (void)::fcntl(fd, F_SETPIPE_SZ, kLargePipe);  // refused beyond the user's pipe limits: the default stays
            }
            continue;
        }
        if (n == 0) break;  // end of file
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;  // a read error: keep what was read
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
    }
    std::string bytes;
    try {
        if (!out_of_memory) bytes = buffer.take();
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    std::lock_guard lock(shared->mutex);
    pipe.fd.reset();
    pipe.bytes = std::move(bytes);
    pipe.out_of_memory = out_of_memory;
    pipe.done = true;
    shared->changed.notify_all();
}

struct Spawned {
    pid_t pid = -1;
    Fd pidfd;
};

// Waits up to `limit` for both readers; then tells any reader still blocked to give up.
void finish_readers(RunShared& shared, std::chrono::steady_clock::time_point limit) {
    std::unique_lock lock(shared.mutex);
    if (!shared.changed.wait_until(lock, limit, [&] { return shared.all_done(); })) {
        shared.stopping = true;
        char byte = 1;
        [[maybe_unused]] auto w = ::write(shared.stop_write.get(), &byte, 1);
        shared.changed.wait(lock, [&] { return shared.all_done(); });
    }
}

// Waits for the child to change state for at most `ms` milliseconds.
void wait_for_exit(const Spawned& child, int ms) {
    if (child.pidfd.get() >= 0) {
        pollfd fd{child.pidfd.get(), POLLIN, 0};
        ::poll(&fd, 1, ms);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

// Whether the child has ended, leaving it to be reaped.
bool has_ended(const Spawned& child) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
        if (errno != EINTR) return true;  // nothing left to wait for
    }
    return info.si_pid != 0;
}

// How long git has to end after SIGTERM: it removes its lock files and temporary files and ends
// its helpers within a moment; what still lives after this is killed.
constexpr auto kTermGrace = std::chrono::seconds(3);

// Whether a process of the group `group` other than a zombie still runs, as /proc lists them.
// True when /proc cannot be read: nothing can be proven then.
bool group_runs(pid_t group) {
    DIR* dir = ::opendir("/proc");
    if (!dir) return true;
    bool runs = false;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (*name < '0' || *name > '9') continue;
        const std::string path = std::string("/proc/") + name + "/stat";
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) continue;  // ended meanwhile
        char buf[512];
        const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
        if (n <= 0) continue;
        buf[n] = '\0';
        // "pid (comm) state ppid pgrp …": the name may hold anything but ends at the last ')'.
        const char* close = std::strrchr(buf, ')');
        if (!close) continue;
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == group && state != 'Z' && state != 'X') {
            runs = true;
            break;
        }
    }
    ::closedir(dir);
    return runs;
}

// After SIGKILL: a signalled process ends only once the kernel has taken it down, and until then a
// hook git ran may still write into the work tree (a signal does not wait for a write under way).
// What the run's caller looks at next (a stopped rebase, the index) must not change beneath it, so
// the run ends once no member of its group runs, or at `limit`. The group keeps its id while any
// member lives, and the leader, not yet reaped or still holding the id, is its own member.
void wait_until_group_gone(pid_t group, std::chrono::steady_clock::time_point limit) {
    while (group_runs(group) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Ends the child (not yet reaped) and everything it started the way git expects to be ended.
// git's helpers (remote-https, filters, hooks) and its own git children (the merge of a pull) live
// in its process group and could hold the pipes open, so the whole group gets SIGTERM, on which git
// removes its lock files as it never can on SIGKILL. Every member cleans up on its own: the leader
// may be gone while the merge under it still removes its index.lock, so the grace lasts until the
// leader has ended and the pipes, which git's descendants share, are closed too (when `shared` is
// given: the readers run). Only then, or once the grace has passed, SIGKILL takes what still lives.
void end_group(const Spawned& child, RunShared* shared) {
    ::kill(-child.pid, SIGTERM);
    const auto limit = std::chrono::steady_clock::now() + kTermGrace;
    while (!has_ended(child) && std::chrono::steady_clock::now() < limit) wait_for_exit(child, 20);
    if (shared) {
        std::unique_lock lock(shared->mutex);
        shared->changed.wait_until(lock, limit, [&] { return shared->all_done(); });
    }
    ::kill(-child.pid, SIGKILL);
    wait_until_group_gone(child.pid, std::chrono::steady_clock::now() + kTermGrace);
}

// ---- the program's git children ------------------------------------------------------------

// Every run between the moment it may start its child and the moment that child is reaped, and
// every LiveWork held between runs. Once the program closes, runs of work that only reads end and
// are refused; once it leaves, every run is refused, so that no child starts after the last one
// was waited for.
struct Children {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t live = 0;
    bool leaving = false;
};

// Never destroyed, like everything a worker may touch while the process ends.
Children& children() {
    static Children* const all = new Children;
    return *all;
}

// Read by every waiting run at each turn of its wait (50 ms at most): no wake-up is needed.
std::atomic<bool> g_closing{false};

constexpr const char* kReadEndedAtClose = "程序正在退出，Git 读取已停止。";
// The message of a run stopped at its time-out: these around the limit's seconds.
constexpr std::string_view kTimeOutStart = "Git 操作超过 ";
constexpr std::string_view kTimeOutEnd = " 秒，已停止以避免界面一直等待。";
constexpr const char* kLeavingRefusal = "程序正在退出，不再启动 Git。";

std::atomic<std::int64_t> g_wait_cap_ns{0};

// Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage, so C++ would ask for a mangled
// name libc does not export; the system call itself needs no header of that kind.
int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

Result<LiveWork> LiveWork::enter(Work work) {
    Children& c = children();
    std::lock_guard lock(c.mutex);
    if (c.leaving) return fail(kLeavingRefusal);
    if (work == Work::Reads && g_closing.load()) return fail(kReadEndedAtClose);
    ++c.live;
    return LiveWork();
}

LiveWork::~LiveWork() {
    if (!held_) return;
    Children& c = children();
    std::lock_guard lock(c.mutex);
    --c.live;
    c.changed.notify_all();
}

namespace {
void set_cap_after(std::function<bool()> begun, std::chrono::nanoseconds cap);
}  // namespace

void runner_testing::cap_wait(std::optional<std::chrono::nanoseconds> cap) {
    set_cap_after(nullptr, {});
    g_wait_cap_ns.store(cap ? std::max<std::int64_t>(1, cap->count()) : 0);
}

void end_git_reads() {
    Children& c = children();
    std::lock_guard lock(c.mutex);
    g_closing.store(true);
}

void refuse_git_once_idle() {
    Children& c = children();
    std::unique_lock lock(c.mutex);
    c.changed.wait(lock, [&] { return c.live == 0; });
    c.leaving = true;
}

void runner_testing::open_again() {
    Children& c = children();
    std::lock_guard lock(c.mutex);
    g_closing.store(false);
    c.leaving = false;
}

namespace {

std::mutex g_parent_env_mutex;
std::optional<std::vector<std::string>> g_parent_env;  // tests only: stands in for `environ`

// Variables that point git at another repository, index or object store, inject configuration,
// or replace the commit identity. Velto is often started from inside git (a hook, `rebase -x`, an
// editor's terminal), which exports them; a child that inherited them would read and write that
// repository instead of the one the user opened.
bool inherited_repository_variable(std::string_view entry) {
    static constexpr std::string_view kNames[] = {
        "GIT_DIR",          "GIT_WORK_TREE",       "GIT_INDEX_FILE",      "GIT_OBJECT_DIRECTORY",
        "GIT_ALTERNATE_OBJECT_DIRECTORIES",        "GIT_COMMON_DIR",      "GIT_NAMESPACE",
        "GIT_QUARANTINE_PATH", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_AUTHOR_NAME",
        "GIT_AUTHOR_EMAIL", "GIT_AUTHOR_DATE",    "GIT_COMMITTER_NAME",  "GIT_COMMITTER_EMAIL",
        "GIT_COMMITTER_DATE",
    };
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view name = entry.substr(0, eq);
    for (std::string_view n : kNames) {
        if (name == n) return true;
    }
    for (std::string_view prefix : {std::string_view("GIT_CONFIG_KEY_"), std::string_view("GIT_CONFIG_VALUE_")}) {
        if (name.size() > prefix.size() && name.starts_with(prefix) &&
            std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                        [](char c) { return c >= '0' && c <= '9'; })) {
            return true;
        }
    }
    return false;
}

// Settings for how git reads every pathspec of a run, which a user's shell may export for the
// user's own commands. The program's pathspecs are paths as git listed them, given literally
// ("--literal-pathspecs", which git refuses beside a glob or icase setting: "global 'literal'
// pathspec setting is incompatible with all other global pathspec settings"); check-ignore, which
// refuses every pathspec magic, fails under any of them; and a case-insensitive one would stage
// "A.txt" with "a.txt". No run of the program asks for what they give.
constexpr std::string_view kPathspecSettings[] = {"GIT_LITERAL_PATHSPECS", "GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS",
                                                  "GIT_ICASE_PATHSPECS"};

// "GIT_TRACE2" and every "GIT_TRACE2_…" variable.
bool trace2_variable(std::string_view entry) {
    constexpr std::string_view kTrace2 = "GIT_TRACE2";
    if (!entry.starts_with(kTrace2)) return false;
    const char next = entry.size() > kTrace2.size() ? entry[kTrace2.size()] : '\0';
    return next == '=' || next == '_';
}

// git writes every new object through a zlib stream of its own, some 256 KiB of buffers that
// glibc's allocator gives back to the kernel when they are freed and asks for again with the next
// object: per file a shrink of the heap and 64 page faults to grow it anew. On a virtual machine
// each shrink flushes the TLB through the hypervisor, which a busy host makes slow: one
// `update-index --add` of 30,000 small files took 86 s beside six busy processes on two cores, past
// the time-out on a busier machine, and 7.6 s with freed memory kept in the process. The heap keeps
// up to 64 MiB of it, and blocks up to 32 MiB come from the heap (glibc's ceiling for the threshold
// it would otherwise adapt, which setting either turns off). A user's own GLIBC_TUNABLES come after
// ours and win.
constexpr std::string_view kGitMallocTunables = "glibc.malloc.trim_threshold=67108864:glibc.malloc.mmap_threshold=33554432";

// `entry`: the parent's "GLIBC_TUNABLES=…", if any.
std::string git_malloc_tunables(const std::string* entry) {
    constexpr std::string_view kName = "GLIBC_TUNABLES=";
    std::string tunables(kGitMallocTunables);
    if (entry && entry->size() > kName.size()) tunables += ":" + entry->substr(kName.size());
    return tunables;
}

}  // namespace

namespace {

std::atomic<std::thread::id> g_gui_thread{};
std::mutex g_gui_mark_mutex;
int g_gui_marks = 0;  // marks held by g_gui_thread
std::mutex g_gui_report_mutex;
std::function<void(const Args&)> g_gui_report;  // tests only
std::atomic<bool> g_gui_report_on{false};
thread_local int t_off_gui_depth = 0;

// A run from the GUI thread while a test listens: tell it, then run as usual.
void check_gui_thread(const Args& args) {
    if (!g_gui_report_on.load(std::memory_order_relaxed) || t_off_gui_depth > 0) return;
    if (g_gui_thread.load() != std::this_thread::get_id()) return;
    std::function<void(const Args&)> report;
    {
        std::lock_guard lock(g_gui_report_mutex);
        report = g_gui_report;
    }
    if (report) report(args);
}

}  // namespace

GuiThreadMark::GuiThreadMark() {
    std::lock_guard lock(g_gui_mark_mutex);
    if (g_gui_thread.load() == std::this_thread::get_id()) {
        ++g_gui_marks;
    } else {
        g_gui_thread.store(std::this_thread::get_id());
        g_gui_marks = 1;
    }
}

GuiThreadMark::~GuiThreadMark() {
    std::lock_guard lock(g_gui_mark_mutex);
    if (g_gui_thread.load() == std::this_thread::get_id() && --g_gui_marks == 0) g_gui_thread.store(std::thread::id{});
}

void runner_testing::on_gui_thread_git(std::function<void(const Args&)> report) {
    std::lock_guard lock(g_gui_report_mutex);
    g_gui_report_on.store(static_cast<bool>(report));
    g_gui_report = std::move(report);
}

runner_testing::OffGuiThread::OffGuiThread() { ++t_off_gui_depth; }
runner_testing::OffGuiThread::~OffGuiThread() { --t_off_gui_depth; }

namespace {
// Never destroyed, like every hook a worker may call: a worker can still be running while the
// process ends.
std::mutex& before_run_mutex() {
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}
std::function<void(const Args&)>* g_before_run = nullptr;
std::atomic<bool> g_before_run_on{false};

void call_before_run(const Args& args) {
    if (!g_before_run_on.load(std::memory_order_relaxed)) return;
    std::function<void(const Args&)> hook;
    {
        std::lock_guard lock(before_run_mutex());
        if (g_before_run) hook = *g_before_run;
    }
    if (hook) hook(args);
}
}  // namespace

void runner_testing::before_run(std::function<void(const Args&)> hook) {
    std::lock_guard lock(before_run_mutex());
    g_before_run_on.store(static_cast<bool>(hook));
    if (!g_before_run) g_before_run = new std::function<void(const Args&)>;
    *g_before_run = std::move(hook);
}

void runner_testing::after_output_moved(std::function<void(void*, std::size_t)> hook) {
    std::lock_guard lock(moved_hook_mutex());
    g_after_output_moved_on.store(static_cast<bool>(hook));
    if (!g_after_output_moved) g_after_output_moved = new std::function<void(void*, std::size_t)>;
    *g_after_output_moved = std::move(hook);
}

namespace {
// A test's cap that counts from a step it names (cap_wait_after); a run takes its own reference.
struct CapAfter {
    std::function<bool()> begun;
    std::chrono::nanoseconds cap;
};
std::shared_ptr<const CapAfter>* g_cap_after = nullptr;
std::atomic<bool> g_cap_after_on{false};

std::shared_ptr<const CapAfter> current_cap_after() {
    if (!g_cap_after_on.load(std::memory_order_relaxed)) return nullptr;
    std::lock_guard lock(before_run_mutex());
    return g_cap_after ? *g_cap_after : nullptr;
}

void set_cap_after(std::function<bool()> begun, std::chrono::nanoseconds cap) {
    std::lock_guard lock(before_run_mutex());
    g_cap_after_on.store(static_cast<bool>(begun));
    if (!g_cap_after) g_cap_after = new std::shared_ptr<const CapAfter>;
    *g_cap_after = begun ? std::make_shared<const CapAfter>(CapAfter{std::move(begun), cap}) : nullptr;
}
}  // namespace

void runner_testing::cap_wait_after(std::function<bool()> begun, std::chrono::nanoseconds cap) {
    g_wait_cap_ns.store(0);
    set_cap_after(std::move(begun), cap);
}

void runner_testing::set_parent_environment(std::optional<std::vector<std::string>> entries) {
    std::lock_guard lock(g_parent_env_mutex);
    g_parent_env = std::move(entries);
}

std::vector<std::string> child_environment(const EnvPairs& env) {
    std::optional<EnvBlock> parent;
    {
        std::lock_guard lock(g_parent_env_mutex);
        if (g_parent_env) parent.emplace(*g_parent_env);
    }
    EnvBlock block = parent ? std::move(*parent) : EnvBlock(environ);
    block.remove_if(inherited_repository_variable);
    for (std::string_view name : kPathspecSettings) block.remove(name);
    block.set("GIT_TERMINAL_PROMPT", "0");
    block.set("GCM_INTERACTIVE", "Never");
    block.set("GIT_OPTIONAL_LOCKS", "0");
    block.set("GIT_ASKPASS", "");
    block.set("SSH_ASKPASS", "");
    block.set("SSH_ASKPASS_REQUIRE", "never");
    for (const char* name : {"GIT_TRACE", "GIT_TRACE_CURL", "GIT_CURL_VERBOSE", "GIT_TRACE_PACKET"}) block.remove(name);
    // Every trace2 setting goes, not only the targets: with "…_CONFIG_PARAMS" or "…_ENV_VARS" a
    // target named by the user's configuration would list the run's configuration and environment.
    block.remove_if(trace2_variable);
    // git's messages are matched in English everywhere. Only the message category changes: the
    // character type (how paths and commit text are written) stays the user's.
    if (const std::string* all = block.find("LC_ALL"); all && all->size() > 7) {
        block.set("LC_CTYPE", std::string_view(*all).substr(7));
    }
    block.remove("LC_ALL");
    block.remove("LANGUAGE");
    block.set("LC_MESSAGES", "C");
    block.set("GLIBC_TUNABLES", git_malloc_tunables(block.find("GLIBC_TUNABLES")));
    for (const auto& [name, value] : env) block.set(name, value);
    return block.take();
}

namespace {
constexpr std::string_view kCeiling = "GIT_CEILING_DIRECTORIES";

// Never destroyed: runs on other threads may look while the process ends.
std::mutex& kept_roots_mutex() {
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}
std::unordered_set<std::string>& kept_roots() {
    static auto* const roots = new std::unordered_set<std::string>;
    return *roots;
}
std::atomic<bool> g_any_kept_root{false};
}  // namespace

void keep_runs_in(const std::filesystem::path& root) {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::canonical(root, ec);
    if (ec) return;
    std::lock_guard lock(kept_roots_mutex());
    kept_roots().insert(folder.string());
    g_any_kept_root.store(true);
}

namespace {
// The parent of the folder on standard input, resolved by each process that reads the list: the
// entry holds no byte of any path, so none of them can split it (runner.h).
constexpr std::string_view kParentOfStdin = "/proc/self/fd/0/..";

// The user's own GIT_CEILING_DIRECTORIES; none when unset.
std::optional<std::string> users_ceiling_value() {
    std::optional<EnvBlock> parent;
    {
        std::lock_guard lock(g_parent_env_mutex);
        if (g_parent_env) parent.emplace(*g_parent_env);
    }
    EnvBlock block = parent ? std::move(*parent) : EnvBlock(environ);
    const std::string* entry = block.find(kCeiling);
    if (!entry) return std::nullopt;
    return entry->substr(kCeiling.size() + 1);
}

// The pairs of a run in `cwd` when that run is bound to it (a kept root, and no ceiling of the
// caller's own); none otherwise. The bound run has its folder on standard input.
std::optional<EnvPairs> kept_root_bound(const std::filesystem::path& cwd, const EnvPairs& env) {
    if (!g_any_kept_root.load()) return std::nullopt;
    if (std::any_of(env.begin(), env.end(), [](const EnvPair& p) { return p.first == kCeiling; })) return std::nullopt;
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::canonical(cwd, ec);
    if (ec) return std::nullopt;
    {
        std::lock_guard lock(kept_roots_mutex());
        if (!kept_roots().contains(folder.string())) return std::nullopt;
    }
    if (folder == folder.root_path()) return std::nullopt;
    // The entry comes first: git takes the entries after an empty one as they are written, and
    // this one only works resolved. The user's own list follows, for git and for what it runs.
    std::string ceiling(kParentOfStdin);
    if (auto users = users_ceiling_value()) ceiling += ":" + *users;
    EnvPairs bounded;
    bounded.reserve(env.size() + 1);
    bounded.push_back({std::string(kCeiling), std::move(ceiling)});
    bounded.insert(bounded.end(), env.begin(), env.end());
    return bounded;
}
}  // namespace

EnvPairs bounded_to_folder(const std::filesystem::path& cwd, const EnvPairs& env) {
    auto bound = kept_root_bound(cwd, env);
    return bound ? std::move(*bound) : env;
}

EnvPair users_ceiling() { return {std::string(kCeiling), users_ceiling_value().value_or("")}; }

Result<ProcessOutput> command_output_with_env_timeout(const std::filesystem::path& cwd, const Args& args,
                                                      const EnvPairs& env, std::chrono::nanoseconds timeout) {
    check_gui_thread(args);
    call_before_run(args);
    const bool reads = current_work() == Work::Reads;
    auto live = LiveWork::enter(reads ? Work::Reads : Work::Writes);
    if (!live) return fail(live.error());
    const std::optional<EnvPairs> bound = kept_root_bound(cwd, env);
    std::vector<std::string> env_block = child_environment(bound ? *bound : env);
    std::vector<char*> envp;
    envp.reserve(env_block.size() + 1);
    for (auto& e : env_block) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_storage;
    argv_storage.reserve(args.size() + 1);
    argv_storage.emplace_back("git");
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    auto out_pipe = make_pipe();
    if (!out_pipe) return fail(out_pipe.error());
    auto err_pipe = make_pipe();
    if (!err_pipe) return fail(err_pipe.error());
    auto stop_pipe = make_pipe();
    if (!stop_pipe) return fail(stop_pipe.error());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe->second.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe->second.get(), STDERR_FILENO);
    std::string cwd_text = cwd.string();
    posix_spawn_file_actions_addchdir_np(&actions, cwd_text.c_str());
    // A bound run's ceiling is the parent of what it has on standard input: the folder it starts
    // in, opened once it is there. O_PATH: a root the user may enter but not list is bound as well.
    if (bound) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, ".", O_PATH | O_DIRECTORY, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }

    // git starts with SIGPIPE at its default, and SIGTERM at its default even when the program was
    // started with it ignored: the time-out and the close end git with SIGTERM, on which it removes
    // its locks. SIGHUP and SIGINT stay as the program got them (nohup's SIGHUP ignored, say).
    posix_spawnattr_t attr;
    init_group_spawn_attr(attr, {SIGPIPE, SIGTERM});

    Spawned child;
    int spawn_error = ::posix_spawnp(&child.pid, "git", &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawn_error != 0) return fail("无法启动 Git：" + system_error_text(spawn_error));
    child.pidfd = Fd(pidfd_open(child.pid));

    // Our copies of the write ends must go, or the readers never see end of file.
    out_pipe->second.reset();
    err_pipe->second.reset();

    auto shared = std::make_shared<RunShared>();
    shared->pipes[0].fd = std::move(out_pipe->first);
    shared->pipes[1].fd = std::move(err_pipe->first);
    shared->stop_read = std::move(stop_pipe->first);
    shared->stop_write = std::move(stop_pipe->second);

    const auto start = std::chrono::steady_clock::now();
    const std::int64_t cap = g_wait_cap_ns.load();
    auto deadline = start + (cap > 0 ? std::min(timeout, std::chrono::nanoseconds(cap)) : timeout);
    // A test's cap that begins with a step of the run (cap_wait_after) moves the deadline once.
    auto cap_after = current_cap_after();
    auto past_deadline = [&](std::chrono::steady_clock::time_point now) {
        if (cap_after && cap_after->begun()) {
            deadline = std::min(deadline, now + cap_after->cap);
            cap_after.reset();
        }
        return now >= deadline;
    };
    const auto timeout_message = velto::format("{}{}{}", kTimeOutStart,
                                             std::chrono::duration_cast<std::chrono::seconds>(timeout).count(), kTimeOutEnd);
    constexpr auto kDrainGrace = std::chrono::milliseconds(500);
    constexpr auto kPollStep = std::chrono::milliseconds(50);

    std::thread readers[2];
    for (int i = 0; i < 2; ++i) {
        try {
            readers[i] = std::thread(read_pipe, shared, i);
        } catch (const std::exception& e) {
            // Without a reader the child could block on a full pipe forever: end it now. No reader
            // is there to see the pipes close, so the grace ends with the child.
            end_group(child, nullptr);
            int ignored;
            while (::waitpid(child.pid, &ignored, 0) < 0 && errno == EINTR) {
            }
            if (i == 0) {
                shared->pipes[0].done = shared->pipes[1].done = true;
            } else {
                {
                    std::lock_guard lock(shared->mutex);
                    shared->pipes[1].done = true;
                }
                finish_readers(*shared, std::chrono::steady_clock::now() + kDrainGrace);
                readers[0].join();
            }
            return fail(std::string("无法读取 Git 输出：无法创建读取线程（") + e.what() + "）。");
        }
    }
    auto stop_readers = [&](std::chrono::steady_clock::time_point limit) {
        finish_readers(*shared, limit);
        for (auto& t : readers) t.join();
    };

    // A read ends with the program's close; a write runs on to its own end.
    auto closed = [&] { return reads && g_closing.load(); };
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(child.pid, &status, WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            int code = errno;
            stop_readers(std::chrono::steady_clock::now());
            return fail("无法读取 Git 状态：" + system_error_text(code));
        }
        if (r == child.pid) {
            // git has ended; a process it left behind may still hold the pipes. Wait for them no
            // longer than the time-out allows (a read: until the close), then end the rest of the
            // group as git itself would have been ended: SIGTERM, and SIGKILL if the pipes are
            // still open after the grace. The group keeps its id while a member lives, so no other
            // process is signalled through it.
            {
                std::unique_lock lock(shared->mutex);
                while (!shared->all_done()) {
                    if (past_deadline(std::chrono::steady_clock::now()) || closed()) {
                        // No member left (ESRCH): what holds the pipes lives outside the group.
                        const bool signalled = ::kill(-child.pid, SIGTERM) == 0;
                        if (signalled) {
                            shared->changed.wait_for(lock, kTermGrace, [&] { return shared->all_done(); });
                            ::kill(-child.pid, SIGKILL);
                        }
                        lock.unlock();
                        if (signalled) wait_until_group_gone(child.pid, std::chrono::steady_clock::now() + kTermGrace);
                        stop_readers(std::chrono::steady_clock::now() + kDrainGrace);
                        return fail(closed() ? kReadEndedAtClose : timeout_message);
                    }
                    shared->changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kPollStep));
                }
            }
            for (auto& t : readers) t.join();
            if (shared->pipes[0].out_of_memory || shared->pipes[1].out_of_memory) {
                return fail("无法读取 Git 输出：内存不足。");
            }
            return ProcessOutput{status, std::move(shared->pipes[0].bytes), std::move(shared->pipes[1].bytes)};
        }
        auto now = std::chrono::steady_clock::now();
        if (past_deadline(now) || closed()) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        wait_for_exit(child, static_cast<int>(std::min<long long>(kPollStep.count(), left)));
    }

    const bool ended_at_close = closed();
    end_group(child, shared.get());
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(child.pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
        int code = errno;
        stop_readers(std::chrono::steady_clock::now());
        return fail("无法停止 Git：" + system_error_text(code));
    }
    stop_readers(std::chrono::steady_clock::now() + kDrainGrace);
    return fail(ended_at_close ? kReadEndedAtClose : timeout_message);
}

bool stopped_at_time_out(std::string_view message) {
    // git's own messages reach a caller behind git_error's "Git 命令失败：", never as this.
    return message.starts_with(kTimeOutStart) && message.ends_with(kTimeOutEnd);
}

std::string git_error(const Args& args, const ProcessOutput& output) {
    std::string err = unicode::from_utf8_lossy(output.err);
    std::string out = unicode::from_utf8_lossy(output.out);
    std::string detail(unicode::trim(err));
    if (detail.empty()) detail = std::string(unicode::trim(out));
    if (detail.empty()) {
        detail = "git";
        for (const auto& a : args) detail += " " + unicode::from_utf8_lossy(a);
    }
    return "Git 命令失败：" + native_monitor::safe_error(detail);
}

Result<std::string> git_owned_env(const std::filesystem::path& cwd, const Args& args, const EnvPairs& env) {
    auto output = command_output_with_env_timeout(cwd, args, env, kGitTimeout);
    if (!output) return fail(output.error());
    if (!output->success()) return fail(git_error(args, *output));
    return unicode::from_utf8_lossy(output->out);
}

Result<std::string> git_owned(const std::filesystem::path& cwd, const Args& args) {
    return git_owned_env(cwd, args, {});
}

Result<std::string> git_text(const std::filesystem::path& cwd, std::initializer_list<std::string_view> args) {
    return git_owned(cwd, Args(args.begin(), args.end()));
}

Result<std::string> git_bytes(const std::filesystem::path& cwd, const Args& args, const EnvPairs& env) {
    auto output = command_output_with_env_timeout(cwd, args, env, kGitTimeout);
    if (!output) return fail(output.error());
    if (!output->success()) return fail(git_error(args, *output));
    return std::move(output->out);
}

}  // namespace velto

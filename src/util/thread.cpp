#include "util/thread.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace velto {

namespace {

thread_local Work t_work = Work::Writes;

// Never destroyed: a worker that is still running while the process ends must find it intact.
struct Workers {
    std::mutex mutex;
    std::condition_variable ended;
    std::array<std::size_t, 2> running{};  // by Work
};

Workers& workers() {
    static Workers* const all = new Workers;
    return *all;
}

std::size_t& running_of(Workers& w, Work work) { return w.running[static_cast<std::size_t>(work)]; }

void worker_started(Work work) {
    Workers& w = workers();
    std::lock_guard lock(w.mutex);
    ++running_of(w, work);
}

void worker_ended(Work work) {
    Workers& w = workers();
    std::lock_guard lock(w.mutex);
    --running_of(w, work);
    w.ended.notify_all();
}

}  // namespace

Work current_work() { return t_work; }

WorkScope::WorkScope(Work work) : outer_(std::exchange(t_work, work)) {}

WorkScope::~WorkScope() { t_work = outer_; }

std::string describe_exception(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
        return "后台任务异常结束。";
    } catch (const std::bad_alloc&) {
        return "后台任务内存不足，已停止。";
    } catch (const std::exception& e) {
        return std::string("后台任务异常结束：") + e.what();
    } catch (...) {
        return "后台任务异常结束。";
    }
}

Result<void> spawn_detached(Work work, std::function<void()> body, std::function<void(std::string)> on_error) {
    auto run = [work, body = std::move(body), on_error = std::move(on_error)]() mutable noexcept {
        t_work = work;
        try {
            body();
        } catch (...) {
            std::string message = describe_exception(std::current_exception());
            try {
                if (on_error) on_error(std::move(message));
            } catch (...) {
                // Nothing left to tell: the error path itself failed.
            }
        }
        // What the body captured (senders, snapshots, identities) goes before the thread counts as
        // ended: whoever waits for the workers may take the process down right after.
        body = nullptr;
        on_error = nullptr;
        worker_ended(work);
    };
    // Counted before the thread exists: the end of the program, looking for writes, must not miss
    // one whose thread is still starting.
    worker_started(work);
    try {
        std::thread(std::move(run)).detach();
        return {};
    } catch (const std::system_error& e) {
        worker_ended(work);
        return fail(std::string("无法启动后台线程：") + e.what());
    } catch (const std::bad_alloc&) {
        worker_ended(work);
        return fail("无法启动后台线程：内存不足。");
    }
}

std::size_t running_workers(Work work) {
    Workers& w = workers();
    std::lock_guard lock(w.mutex);
    return running_of(w, work);
}

bool wait_for_workers(Work work, std::optional<std::chrono::steady_clock::duration> bound) {
    Workers& w = workers();
    std::unique_lock lock(w.mutex);
    auto none = [&] { return running_of(w, work) == 0; };
    if (!bound) {
        w.ended.wait(lock, none);
        return true;
    }
    return w.ended.wait_for(lock, *bound, none);
}

}  // namespace velto

#include "util/thread.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace velto {

namespace {

// Never destroyed: a worker that is still running while the process ends must find it intact.
struct Workers {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
};

Workers& workers() {
    static Workers* const all = new Workers;
    return *all;
}

void worker_started() {
    std::lock_guard lock(workers().mutex);
    ++workers().running;
}

void worker_ended() {
    Workers& w = workers();
    std::lock_guard lock(w.mutex);
    --w.running;
    w.ended.notify_all();
}

}  // namespace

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

Result<void> spawn_detached(std::function<void()> body, std::function<void(std::string)> on_error) {
    auto run = [body = std::move(body), on_error = std::move(on_error)]() mutable noexcept {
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
        worker_ended();
    };
    worker_started();
    try {
        std::thread(std::move(run)).detach();
        return {};
    } catch (const std::system_error& e) {
        worker_ended();
        return fail(std::string("无法启动后台线程：") + e.what());
    } catch (const std::bad_alloc&) {
        worker_ended();
        return fail("无法启动后台线程：内存不足。");
    }
}

std::size_t running_workers() {
    std::lock_guard lock(workers().mutex);
    return workers().running;
}

bool wait_for_workers(std::chrono::steady_clock::duration bound) {
    Workers& w = workers();
    std::unique_lock lock(w.mutex);
    return w.ended.wait_for(lock, bound, [&] { return w.running == 0; });
}

}  // namespace velto

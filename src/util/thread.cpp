#include "util/thread.h"

#include <new>
#include <system_error>
#include <thread>

namespace velto {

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
    auto run = [body = std::move(body), on_error = std::move(on_error)]() noexcept {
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
    };
    try {
        std::thread(std::move(run)).detach();
        return {};
    } catch (const std::system_error& e) {
        return fail(std::string("无法启动后台线程：") + e.what());
    } catch (const std::bad_alloc&) {
        return fail("无法启动后台线程：内存不足。");
    }
}

}  // namespace velto

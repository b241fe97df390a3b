#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "quorvelin/runtime/blocking_pool.hpp"
#include "quorvelin/runtime/scheduler.hpp"
#include "quorvelin/runtime/waker.hpp"

namespace quorvelin::runtime {

namespace detail {

template <class R>
struct BlockingCall {
    std::mutex mutex;
    bool done = false;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error;
    Waker waker;
};

}  // namespace detail

// Runs fn on the runtime's blocking pool and completes with its result. The call's
// state is shared with the pool thread, so a task abandoned mid-call leaves the call
// to finish into memory it still owns. Fails only when the pool cannot take the job.
template <class F, class R = std::invoke_result_t<F&>>
Task<std::expected<R, std::error_code>> run_blocking(F fn) {
    auto call = std::make_shared<detail::BlockingCall<R>>();
    WakeSignal signal;
    call->waker = signal.waker();
    const bool queued =
        current_scheduler().blocking_pool().submit([call, fn = std::move(fn)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    call->value = true;
                } else {
                    call->value.emplace(fn());
                }
            } catch (...) {
                call->error = std::current_exception();
            }
            Waker waker;
            {
                std::lock_guard lock(call->mutex);
                call->done = true;
                waker = call->waker;
            }
            waker.wake();
        });
    if (!queued)
        co_return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    for (;;) {
        {
            std::lock_guard lock(call->mutex);
            if (call->done)
                break;
        }
        co_await signal.wait();
    }
    if (call->error)
        std::rethrow_exception(call->error);
    if constexpr (std::is_void_v<R>) {
        co_return std::expected<void, std::error_code>{};
    } else {
        co_return std::move(*call->value);
    }
}

}  // namespace quorvelin::runtime

#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "quorvelin/runtime/blocking_pool.hpp"
#include "quorvelin/runtime/scheduler.hpp"
#include "quorvelin/runtime/waker.hpp"

namespace quorvelin::runtime {

namespace detail {

template <class R>
struct BlockingCall {
    std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>> value{};
    std::exception_ptr error;
};

}  // namespace detail

// Runs fn on the runtime's blocking pool and completes with its result. The call's
// state is shared with the pool thread, so a task abandoned mid-call leaves the call
// to finish into memory it still owns. Fails only when the pool cannot take the job.
template <class F, class R = std::invoke_result_t<F&>>
Task<std::expected<R, std::error_code>> run_blocking(F fn) {
    auto call = std::make_shared<detail::BlockingCall<R>>();
    WakeSignal signal;
    const bool queued = current_scheduler().blocking_pool().submit(
        [call, waker = signal.waker(), fn = std::move(fn)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                } else {
                    call->value.emplace(fn());
                }
            } catch (...) {
                call->error = std::current_exception();
            }
            // The signal's lock orders the result before the waiting task reads it.
            waker.wake();
        });
    if (!queued)
        co_return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    // Only the job wakes the signal, and a wake that comes first is remembered.
    co_await signal.wait();
    if (call->error)
        std::rethrow_exception(call->error);
    if constexpr (std::is_void_v<R>) {
        co_return std::expected<void, std::error_code>{};
    } else {
        co_return std::move(*call->value);
    }
}

}  // namespace quorvelin::runtime

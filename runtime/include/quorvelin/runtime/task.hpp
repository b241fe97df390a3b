#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "quorvelin/protocol/internal_fault.hpp"
#include "quorvelin/runtime/frame_cache.hpp"

namespace quorvelin::runtime {

template <class T = void>
class Task;

namespace detail {

// What a finished task transfers control to when no coroutine awaits it directly:
// combinators and the runtimes' root and spawned tasks install one.
struct CompletionHook {
    std::coroutine_handle<> (*on_complete)(void* context) noexcept = nullptr;
    void* context = nullptr;
};

class PromiseBase {
  public:
    static void* operator new(std::size_t size) { return allocate_task_frame(size); }
    static void operator delete(void* frame, std::size_t size) noexcept {
        free_task_frame(frame, size);
    }

    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
            PromiseBase& promise = self.promise();
            if (promise.hook_.on_complete != nullptr) {
                return promise.hook_.on_complete(promise.hook_.context);
            }
            if (promise.starting_) {
                promise.finished_while_starting_ = true;
                return std::noop_coroutine();
            }
            if (promise.continuation_)
                return promise.continuation_;
            return std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }

    void unhandled_exception() noexcept { exception_ = std::current_exception(); }

    void set_continuation(std::coroutine_handle<> continuation) noexcept {
        continuation_ = continuation;
    }
    void set_hook(CompletionHook hook) noexcept { hook_ = hook; }
    bool failed() const noexcept { return exception_ != nullptr; }

    // Runs the task on the awaiter's stack until it first suspends. True when it did
    // suspend (its awaiter must too); false when it has already finished. Finishing
    // inline returns here instead of resuming the awaiter from inside the task, so a
    // loop of awaits that complete at once keeps a flat stack even where the compiler
    // cannot turn the transfer into a tail call (sanitizer builds).
    bool start(std::coroutine_handle<> self) {
        starting_ = true;
        self.resume();
        starting_ = false;
        return !finished_while_starting_;
    }

  protected:
    void rethrow_if_failed() {
        if (exception_)
            std::rethrow_exception(std::exchange(exception_, nullptr));
    }

  private:
    std::coroutine_handle<> continuation_;
    CompletionHook hook_;
    std::exception_ptr exception_;
    bool starting_ = false;
    bool finished_while_starting_ = false;
};

template <class T>
class Promise final : public PromiseBase {
  public:
    Task<T> get_return_object() noexcept;

    template <class U = T>
    requires std::is_convertible_v<U&&, T>
    void return_value(U&& value) noexcept(std::is_nothrow_constructible_v<T, U&&>) {
        value_.emplace(std::forward<U>(value));
    }

    // The result, or whatever `R` is made from it (such as an expected holding it): moved
    // once, straight from the frame into its place.
    template <class R = T>
    R take_result() {
        rethrow_if_failed();
        if (!value_)
            internal_fault("task result taken twice");
        return R(std::move(*value_));
    }

  private:
    std::optional<T> value_;
};

template <>
class Promise<void> final : public PromiseBase {
  public:
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void take_result() { rethrow_if_failed(); }
};

}  // namespace detail

// A lazy coroutine: it starts when awaited (or handed to a runtime) and hands its
// result, or the exception that escaped it, to its awaiter; when it finishes after
// suspending, it transfers control straight to its awaiter. Destroying a task that
// is suspended destroys its frame and with it every task and awaiter it is waiting
// on, which unregisters them: cancellation is destruction.
template <class T>
class [[nodiscard]] Task {
  public:
    using promise_type = detail::Promise<T>;
    using value_type = T;
    using Handle = std::coroutine_handle<promise_type>;

    Task() noexcept = default;
    explicit Task(Handle handle) noexcept : handle_(handle) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    bool valid() const noexcept { return static_cast<bool>(handle_); }
    bool done() const noexcept { return handle_ && handle_.done(); }

    struct Awaiter {
        Handle handle;
        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> awaiting) {
            handle.promise().set_continuation(awaiting);
            return handle.promise().start(handle);
        }
        T await_resume() { return handle.promise().take_result(); }
    };

    Awaiter operator co_await() && {
        if (!handle_)
            internal_fault("awaited an empty task");
        return Awaiter{handle_};
    }

    // For combinators and runtimes: the frame stays owned by this task.
    Handle handle() const noexcept { return handle_; }
    template <class R = T>
    R take_result() {
        if constexpr (std::is_void_v<T>)
            return handle_.promise().take_result();
        else
            return handle_.promise().template take_result<R>();
    }

  private:
    void reset() noexcept {
        if (handle_)
            std::exchange(handle_, {}).destroy();
    }

    Handle handle_;
};

namespace detail {

template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}

inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

}  // namespace detail

}  // namespace quorvelin::runtime

#pragma once

#include <coroutine>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "quorvelin/runtime/clock.hpp"
#include "quorvelin/runtime/scheduler.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::runtime {

// The deadline of a timed step passed before its work finished.
struct Elapsed {
    bool operator==(const Elapsed&) const = default;
};

namespace detail {

template <class T>
std::expected<T, Elapsed> finished_result(Task<T>& task) {
    if constexpr (std::is_void_v<T>) {
        task.take_result();
        return {};
    } else {
        return task.template take_result<std::expected<T, Elapsed>>();
    }
}

// Runs the work until it finishes or the deadline passes. Work whose deadline has passed
// before it starts is never started. Once started, the deadline is a late timer: in the
// wake-up where both are ready the work runs first and wins.
template <class T>
class DeadlineRace {
  public:
    DeadlineRace(Instant deadline, Task<T> work) noexcept
        : work_(std::move(work)), timer_(deadline, true) {}
    DeadlineRace(const DeadlineRace&) = delete;
    DeadlineRace& operator=(const DeadlineRace&) = delete;

    bool await_ready() const noexcept { return false; }

    bool await_suspend(std::coroutine_handle<> parent) {
        const bool timed = timer_.deadline() != Instant::max();
        if (timed && Clock::now() >= timer_.deadline())
            return false;
        Scheduler& scheduler = current_scheduler();
        parent_ = parent;
        work_.handle().promise().set_hook(CompletionHook{&DeadlineRace::work_done, this});
        starting_ = true;
        work_.handle().resume();
        starting_ = false;
        if (finished_)
            return false;
        // A deadline that never passes needs no timer.
        if (timed) {
            timer_.ready().handle = parent;
            scheduler.add_timer(timer_);
        }
        return true;
    }

    std::expected<T, Elapsed> await_resume() {
        if (!finished_)
            return std::unexpected(Elapsed{});
        return finished_result(work_);
    }

    Instant deadline() const noexcept { return timer_.deadline(); }

    // Destroys work the deadline cut short now rather than with the race, for a caller
    // that watches what the destruction leaves behind.
    void drop_unfinished() noexcept {
        if (!finished_)
            work_ = Task<T>();
    }

  private:
    static std::coroutine_handle<> work_done(void* context) noexcept {
        auto* self = static_cast<DeadlineRace*>(context);
        self->finished_ = true;
        if (self->starting_)
            return std::noop_coroutine();
        return self->parent_;
    }

    Task<T> work_;
    TimerNode timer_;
    std::coroutine_handle<> parent_;
    bool starting_ = false;
    bool finished_ = false;
};

// A DeadlineRace whose work is made only when `now` (answering a std::optional<T>) found
// nothing done: a step that usually finishes at once costs no task then.
template <class T, class Now, class Wait>
class ReadyOrDeadlineRace {
  public:
    ReadyOrDeadlineRace(Instant deadline, Now now, Wait wait)
        : deadline_(deadline), now_(std::move(now)), wait_(std::move(wait)) {}
    ReadyOrDeadlineRace(const ReadyOrDeadlineRace&) = delete;
    ReadyOrDeadlineRace& operator=(const ReadyOrDeadlineRace&) = delete;

    bool await_ready() {
        ready_ = now_();
        return ready_.has_value();
    }
    bool await_suspend(std::coroutine_handle<> parent) {
        race_.emplace(deadline_, wait_());
        return race_->await_suspend(parent);
    }
    std::expected<T, Elapsed> await_resume() {
        if (ready_)
            return std::move(*ready_);
        return race_->await_resume();
    }

  private:
    Instant deadline_;
    Now now_;
    Wait wait_;
    std::optional<T> ready_;
    std::optional<DeadlineRace<T>> race_;
};

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
RaceValue<T> race_result(Task<T>& task) {
    if constexpr (std::is_void_v<T>) {
        task.take_result();
        return {};
    } else {
        return task.take_result();
    }
}

// Starts both branches (in an order that alternates at random) and completes with
// the first to finish; the other is destroyed with the race.
template <class A, class B>
class Race {
  public:
    Race(Task<A> first, Task<B> second) noexcept
        : first_(std::move(first)), second_(std::move(second)) {}
    Race(const Race&) = delete;
    Race& operator=(const Race&) = delete;

    bool await_ready() const noexcept { return false; }

    bool await_suspend(std::coroutine_handle<> parent) {
        const bool first_starts = current_scheduler().coin_flip();
        parent_ = parent;
        first_.handle().promise().set_hook(CompletionHook{&Race::first_done, this});
        second_.handle().promise().set_hook(CompletionHook{&Race::second_done, this});
        starting_ = true;
        if (first_starts) {
            first_.handle().resume();
            if (winner_ < 0)
                second_.handle().resume();
        } else {
            second_.handle().resume();
            if (winner_ < 0)
                first_.handle().resume();
        }
        starting_ = false;
        return winner_ < 0;
    }

    std::variant<RaceValue<A>, RaceValue<B>> await_resume() {
        if (winner_ == 0)
            return std::variant<RaceValue<A>, RaceValue<B>>(std::in_place_index<0>,
                                                            race_result(first_));
        return std::variant<RaceValue<A>, RaceValue<B>>(std::in_place_index<1>,
                                                        race_result(second_));
    }

  private:
    std::coroutine_handle<> finish(int index) noexcept {
        if (winner_ >= 0)
            return std::noop_coroutine();
        winner_ = index;
        if (starting_)
            return std::noop_coroutine();
        return parent_;
    }
    static std::coroutine_handle<> first_done(void* context) noexcept {
        return static_cast<Race*>(context)->finish(0);
    }
    static std::coroutine_handle<> second_done(void* context) noexcept {
        return static_cast<Race*>(context)->finish(1);
    }

    Task<A> first_;
    Task<B> second_;
    std::coroutine_handle<> parent_;
    int winner_ = -1;
    bool starting_ = false;
};

}  // namespace detail

// A timed step: the work's result, or Elapsed when the deadline passed first. On each
// wake-up the work is looked at before the timer, so work that completes as the
// deadline passes is returned. The unfinished work is destroyed.
template <class T>
Task<std::expected<T, Elapsed>> with_deadline(Instant deadline, Task<T> work) {
    co_return co_await detail::DeadlineRace<T>(deadline, std::move(work));
}

// with_deadline for a caller that awaits the step at once (`co_await deadline_race(...)`):
// the same race, without a task frame of its own.
template <class T>
detail::DeadlineRace<T> deadline_race(Instant deadline, Task<T> work) {
    return detail::DeadlineRace<T>(deadline, std::move(work));
}

// deadline_race for a step that usually needs no wait: `now()` answers its result, or
// nothing when it has to wait, and only then is `wait()` called for the task that is raced.
template <class Now, class Wait>
auto deadline_race_unless_ready(Instant deadline, Now now, Wait wait) {
    using T = typename std::invoke_result_t<Now&>::value_type;
    return detail::ReadyOrDeadlineRace<T, Now, Wait>(deadline, std::move(now), std::move(wait));
}

template <class T, class Rep, class Period>
Task<std::expected<T, Elapsed>> with_timeout(std::chrono::duration<Rep, Period> timeout,
                                             Task<T> work) {
    return with_deadline(saturating_deadline(Clock::now(), timeout), std::move(work));
}

// with_timeout for a caller that awaits the step at once, as deadline_race.
template <class T, class Rep, class Period>
detail::DeadlineRace<T> timeout_race(std::chrono::duration<Rep, Period> timeout, Task<T> work) {
    return deadline_race(saturating_deadline(Clock::now(), timeout), std::move(work));
}

// A two-branch race: the result of whichever branch finishes first (index 0 or 1 of
// the variant, void results as std::monostate); the loser is destroyed.
template <class A, class B>
Task<std::variant<detail::RaceValue<A>, detail::RaceValue<B>>> race(Task<A> first, Task<B> second) {
    co_return co_await detail::Race<A, B>(std::move(first), std::move(second));
}

}  // namespace quorvelin::runtime

#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <utility>

#include "quorvelin/runtime/completion_runtime.hpp"
#include "quorvelin/runtime/readiness_runtime.hpp"
#include "quorvelin/runtime/timer.hpp"

namespace quorvelin::runtime::testing {

// Typed tests run every primitive on each runtime.
struct Readiness {
    using Runtime = ReadinessRuntime;
    static std::unique_ptr<ReadinessRuntime> make() {
        auto runtime = ReadinessRuntime::create();
        if (!runtime)
            ADD_FAILURE() << runtime.error().message();
        return std::move(*runtime);
    }
};

struct Completion {
    using Runtime = CompletionRuntime;
    static std::unique_ptr<CompletionRuntime> make() {
        auto runtime = CompletionRuntime::create();
        if (!runtime)
            ADD_FAILURE() << runtime.error().message();
        return std::move(*runtime);
    }
};

using Runtimes = ::testing::Types<Readiness, Completion>;

struct RuntimeNames {
    template <class T>
    static std::string GetName(int) {
        return std::is_same_v<T, Readiness> ? "Readiness" : "Completion";
    }
};

inline Task<void> nap(Clock::duration duration) {
    co_await sleep_for(duration);
}

// Lets every runnable task run to its next wait (the driving task goes to the back of
// the run queue each time), without depending on how fast the clock moves.
inline Task<void> settle(int passes = 64) {
    for (int i = 0; i < passes; ++i)
        co_await yield_now();
}

// Counts destructions: a probe in a task's frame shows the frame was destroyed.
class Probe {
  public:
    explicit Probe(std::atomic<int>& destroyed) noexcept : destroyed_(&destroyed) {}
    Probe(Probe&& other) noexcept : destroyed_(std::exchange(other.destroyed_, nullptr)) {}
    Probe(const Probe&) = delete;
    ~Probe() {
        if (destroyed_ != nullptr)
            destroyed_->fetch_add(1);
    }

  private:
    std::atomic<int>* destroyed_;
};

}  // namespace quorvelin::runtime::testing

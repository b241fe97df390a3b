#pragma once

// Helpers that several core test files share.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/budget/request_deadline.hpp"
#include "quorvelin/core/error/value_error.hpp"
#include "quorvelin/runtime/readiness_runtime.hpp"

namespace quorvelin::core::test {

using Bytes = std::vector<std::uint8_t>;

// Bytes from hexadecimal text (two digits a byte).
inline Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Runs a task to its end on a runtime of its own.
template <class T>
T run(runtime::Task<T> task) {
    auto rt = runtime::ReadinessRuntime::create();
    EXPECT_TRUE(rt);
    return (*rt)->block_on(std::move(task));
}

// A budget no test input comes near.
inline std::shared_ptr<RequestBudget> roomy() {
    return new_request_budget(1 << 30);
}

inline ValueError structured_limit(std::uint64_t limit, std::uint64_t actual) {
    return value_errors::ResourceLimit{ValueLimitKind::StructuredValue, limit, actual};
}

// A waker that counts its wakes; copies share the count.
struct CountingWaker {
    std::shared_ptr<std::atomic<int>> wakes = std::make_shared<std::atomic<int>>(0);
    void wake() const { ++*wakes; }
    bool wakes_same_task(const CountingWaker& other) const { return wakes == other.wakes; }
    int count() const { return wakes->load(); }
};

// The deadline `left` from now.
inline RequestDeadline in(std::chrono::nanoseconds left) {
    return {std::chrono::steady_clock::now() + left};
}

}  // namespace quorvelin::core::test

#include "quorvelin/core/transport/budget_wait.hpp"

#include "quorvelin/runtime/waker.hpp"

namespace quorvelin::core {

runtime::Task<RequestBudgetReservation> wait_for_request_budget(
    std::shared_ptr<RequestBudget> budget, std::uint64_t bytes) {
    RequestBudgetWait wait = reserve_request_budget(std::move(budget), bytes);
    const runtime::WakeSignal signal;
    const BudgetWaker waker(signal.waker());
    for (;;) {
        if (auto granted = wait.poll(waker)) {
            co_return std::move(*granted);
        }
        // A release between the poll and this wait is remembered by the signal.
        co_await signal.wait();
    }
}

}  // namespace quorvelin::core

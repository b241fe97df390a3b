#pragma once

#include <cstdint>
#include <memory>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::core {

// Waits on the calling task's runtime until the budget grants `bytes`. Never fails; the
// caller bounds it with its own timer, and abandoning it withdraws the wait.
runtime::Task<RequestBudgetReservation> wait_for_request_budget(
    std::shared_ptr<RequestBudget> budget, std::uint64_t bytes);

}  // namespace quorvelin::core

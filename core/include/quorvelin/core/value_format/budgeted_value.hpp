#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"

namespace quorvelin::core {

// Value bytes that stay counted in a client's budget until the last holder of the
// reservation lets go. A value without reservation is counted by whoever holds it.
struct BudgetedValue {
    std::vector<std::uint8_t> bytes;
    std::shared_ptr<RequestBudgetReservation> reservation;
};

}  // namespace quorvelin::core

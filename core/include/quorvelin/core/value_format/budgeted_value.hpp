#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"

namespace quorvelin::core {

// Value bytes that stay counted in a client's budget until the last holder of the
// reservation lets go. The holder count is atomic, so the last holder may let go on any
// thread; the release then wakes every task waiting for room in that budget. A value
// without reservation is counted by whoever holds it.
struct BudgetedValue {
    std::vector<std::uint8_t> bytes;
    std::shared_ptr<RequestBudgetReservation> reservation;
};

// A caller's value on its way to a SET, with the share of the client's budget that counts
// it. Made only from both, so that no path can take the value and leave its share behind
// (the value would then be counted again by its frame): a SET hands the share on to its
// frame, and any other path gives it back with the value.
template <class T>
struct Counted {
    Counted(T counted, RequestBudgetReservation its_share)
        : value(std::move(counted)), share(std::move(its_share)) {}

    T value;
    RequestBudgetReservation share;
};

using CountedBytes = Counted<std::vector<std::uint8_t>>;

// A value that no share counts, said so where it is made.
template <class T>
Counted<T> uncounted(T value) {
    return Counted<T>(std::move(value), {});
}

// Takes `bytes` without copying; a given reservation gets a new shared holder.
BudgetedValue budgeted_value_new(std::vector<std::uint8_t> bytes,
                                 std::optional<RequestBudgetReservation> reservation);

// The value's reservation itself, when this value is its only holder (the value then
// holds none); otherwise an empty one, and the value keeps its holder.
RequestBudgetReservation take_budgeted_value_reservation(BudgetedValue& value);

// A sealed envelope counted by the share of the value it was made from (now freed), grown
// to the envelope's length where it holds less, until the SET's frame takes the share over.
// No share given (no budget): the envelope as it is. A share that cannot grow: ResourceLimit.
std::expected<BudgetedValue, ClientError> counted_by(BudgetedValue sealed,
                                                     RequestBudgetReservation value_share);

// The bytes, without copying; drops this value's holder of the reservation, which gives
// the bytes back to the budget when it was the last one.
std::vector<std::uint8_t> budgeted_value_into_bytes(BudgetedValue value);

}  // namespace quorvelin::core

/*
 * Ties a value's bytes to the request budget reserved for them, so the reservation lasts as long
 * as some copy of the value shares it. It can be taken back by a sole holder, or enlarged when
 * sealing has made the value bigger.
 */
#include "quorvelin/core/value_format/budgeted_value.hpp"

#include <utility>

namespace quorvelin::core {

BudgetedValue budgeted_value_new(std::vector<std::uint8_t> bytes,
                                 std::optional<RequestBudgetReservation> reservation) {
    BudgetedValue value{std::move(bytes), nullptr};
    if (reservation) {
        value.reservation = std::make_shared<RequestBudgetReservation>(std::move(*reservation));
    }
    return value;
}

RequestBudgetReservation take_budgeted_value_reservation(BudgetedValue& value) {
    // A holder count of one cannot grow behind our back: no one else can copy the pointer.
    if (!value.reservation || value.reservation.use_count() != 1) {
        return {};
    }
    // Resetting the pointer afterwards leaves the value without a reservation, rather than with a
    // moved-from one.
    RequestBudgetReservation taken = std::move(*value.reservation);
    value.reservation.reset();
    return taken;
}

std::expected<BudgetedValue, ClientError> counted_by(BudgetedValue sealed,
                                                     RequestBudgetReservation value_share) {
    // Without a budget there is nothing to count, and an existing reservation is kept rather than
    // replaced.
    if (!value_share.budget() || sealed.reservation) {
        return sealed;
    }
    const std::shared_ptr<RequestBudget> budget = value_share.budget();
    // A share of 100 bytes for 116 sealed bytes is raised to 116; a share already large enough is
    // kept whole.
    if (value_share.bytes() < sealed.bytes.size()) {
        auto grown =
            try_reserve_request_budget_over(budget, sealed.bytes.size(), std::move(value_share));
        if (!grown) {
            return std::unexpected(std::move(grown.error()));
        }
        value_share = std::move(*grown);
    }
    return budgeted_value_new(std::move(sealed.bytes), std::move(value_share));
}

std::vector<std::uint8_t> budgeted_value_into_bytes(BudgetedValue value) {
    // Drops only this value's hold; copies sharing the reservation keep it alive.
    value.reservation.reset();
    return std::move(value.bytes);
}

}  // namespace quorvelin::core

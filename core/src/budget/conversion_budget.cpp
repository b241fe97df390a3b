#include "quorvelin/core/budget/conversion_budget.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "quorvelin/core/budget/codec_allocation_budget.hpp"

namespace quorvelin::core {

namespace {

bool make_room(std::vector<RequestBudgetReservation>& reservations) {
    if (reservations.size() < reservations.capacity()) {
        return true;
    }
    try {
        reservations.reserve(std::max<std::size_t>(4, reservations.capacity() * 2));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

constexpr std::uint64_t MIN_AHEAD = 4096;
constexpr std::uint64_t MAX_AHEAD = 1 << 20;

}  // namespace

ReserveInto reserve_into(std::vector<RequestBudgetReservation>& reservations,
                         const std::shared_ptr<RequestBudget>& budget, std::uint64_t bytes) {
    if (bytes == 0) {
        return ReserveInto::Granted;  // always fits, holds nothing
    }
    // A grant in the budget of the last entry joins it: a parse of a million nodes holds
    // one reservation, not a million.
    if (!reservations.empty() && reservations.back().budget() == budget) {
        return reservations.back().try_grow(bytes) ? ReserveInto::Granted : ReserveInto::Refused;
    }
    auto reservation = try_reserve_request_budget(budget, bytes);
    if (!reservation) {
        return ReserveInto::Refused;
    }
    if (!make_room(reservations)) {
        return ReserveInto::ListFull;
    }
    reservations.push_back(std::move(*reservation));
    return ReserveInto::Granted;
}

namespace {

// reserve_value_buffer_bytes, drawing first on `*ahead` (and adding to it) when given.
std::expected<void, ValueError> reserve_value_bytes(ConversionBudget& context, std::uint64_t bytes,
                                                    std::uint64_t* ahead) {
    if (!make_room(context.reservations)) {
        return std::unexpected(value_errors::Allocation{1});
    }
    const std::uint64_t cap = context.limits.max_reservation_bytes;
    if (bytes > cap) {
        return std::unexpected(
            value_errors::ResourceLimit{ValueLimitKind::StructuredValue, cap, bytes});
    }
    if (ahead != nullptr && !context.reservations.empty() &&
        context.reservations.back().budget() == context.budget) {
        if (bytes <= *ahead) {
            *ahead -= bytes;
            return {};
        }
        // Asking for what the credit lacks is refused exactly when asking for all of
        // `bytes` without the credit would be.
        const std::uint64_t needed = bytes - *ahead;
        const std::uint64_t more = std::min<std::uint64_t>(
            std::max<std::uint64_t>(context.reservations.back().bytes(), MIN_AHEAD), MAX_AHEAD);
        if (const std::uint64_t taken = context.reservations.back().try_grow_ahead(needed, more)) {
            *ahead = taken - needed;
            return {};
        }
    } else {
        switch (reserve_into(context.reservations, context.budget, bytes)) {
            case ReserveInto::Granted:
                return {};
            case ReserveInto::Refused:
                break;
            case ReserveInto::ListFull:
                return std::unexpected(value_errors::Allocation{1});
        }
    }
    return std::unexpected(value_errors::ResourceLimit{ValueLimitKind::StructuredValue,
                                                       context.budget->limit(), bytes});
}

std::expected<std::string, ValueError> copy_string(ConversionBudget& context, std::string_view text,
                                                   std::uint64_t* ahead) {
    if (auto reserved = reserve_value_bytes(context, text.size(), ahead); !reserved) {
        return std::unexpected(std::move(reserved.error()));
    }
    try {
        return std::string(text);
    } catch (const std::bad_alloc&) {
        return std::unexpected(value_errors::Allocation{text.size()});
    }
}

}  // namespace

std::expected<void, ValueError> reserve_value_buffer_bytes(ConversionBudget& context,
                                                           std::uint64_t bytes) {
    return reserve_value_bytes(context, bytes, nullptr);
}

std::expected<void, ValueError> ReservingAhead::reserve(std::uint64_t bytes) {
    return reserve_value_bytes(context_, bytes, &ahead_);
}

void ReservingAhead::settle() noexcept {
    if (ahead_ != 0) {
        context_.reservations.back().shrink(std::exchange(ahead_, 0));
    }
}

std::expected<std::vector<std::uint8_t>, ValueError> copy_into_budgeted_buffer(
    ConversionBudget& context, std::span<const std::uint8_t> bytes) {
    if (auto reserved = reserve_value_buffer_bytes(context, bytes.size()); !reserved) {
        return std::unexpected(std::move(reserved.error()));
    }
    try {
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    } catch (const std::bad_alloc&) {
        return std::unexpected(value_errors::Allocation{bytes.size()});
    }
}

std::expected<std::string, ValueError> copy_into_budgeted_string(ConversionBudget& context,
                                                                 std::string_view text) {
    return copy_string(context, text, nullptr);
}

std::expected<std::string, ValueError> ReservingAhead::copy_string(std::string_view text) {
    return quorvelin::core::copy_string(context_, text, &ahead_);
}

bool CodecAllocationBudget::try_reserve(std::uint64_t bytes) {
    if (!budget_) {
        budget_ = codec_budget_->get();
    }
    if (bytes > max_reservation_bytes_) {
        return false;
    }
    return reserve_into(reservations_, budget_, bytes) == ReserveInto::Granted;
}

}  // namespace quorvelin::core

/*
 * Charges the memory of value conversions to a request budget before it is allocated, and keeps
 * the grants as reservations in a list. A caller that keeps a credit may take more than it needs
 * at once, so that later small charges skip the budget's shared counter. The credit is a plain
 * number: its bytes are already counted in the list's last reservation, and what is left unused is
 * given back by shrinking that one.
 */
#include "quorvelin/core/budget/conversion_budget.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "quorvelin/core/budget/codec_allocation_budget.hpp"

namespace quorvelin::core {

namespace {

// Grows the list ahead of push_back, asking for 4, 8, then 16 entries, so that a failed allocation
// comes back as false instead of an exception.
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

// Most extra bytes one charge may ask for: 1,048,576.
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
    // The budget is asked first, so ListFull means that it had room and only the memory for the
    // list entry was missing.
    if (!make_room(reservations)) {
        return ReserveInto::ListFull;
    }
    reservations.push_back(std::move(*reservation));
    return ReserveInto::Granted;
}

// Draws on `credit` first. With a credit of 100, a charge of 30 leaves 70 and does not touch the
// budget, while a charge of 150 asks only for the missing 50. A refusal leaves `credit` as it was.
ReserveInto reserve_ahead_into(std::vector<RequestBudgetReservation>& reservations,
                               const std::shared_ptr<RequestBudget>& budget, std::uint64_t bytes,
                               std::uint64_t& credit, std::uint64_t most_ahead) {
    if (bytes <= credit) {
        credit -= bytes;
        return ReserveInto::Granted;
    }
    // Asking for what the credit lacks is refused exactly when asking for all of `bytes`
    // without the credit would be.
    const std::uint64_t needed = bytes - credit;
    // The first charge to a budget takes nothing extra; it opens the entry that later credit is
    // counted in.
    if (reservations.empty() || reservations.back().budget() != budget) {
        const ReserveInto granted = reserve_into(reservations, budget, needed);
        if (granted == ReserveInto::Granted) {
            credit = 0;
        }
        return granted;
    }
    // The credit at most doubles what the conversion holds, so it stays small.
    const std::uint64_t more = std::min({reservations.back().bytes(), MAX_AHEAD, most_ahead});
    // With 4,096 bytes held, 50 needed and larger caps, 4,096 extra are asked for. The grant is
    // then either 4,146, which leaves a credit of 4,096, or just 50, which leaves none.
    const std::uint64_t taken = reservations.back().try_grow_ahead(needed, more);
    // `needed` is above zero here, so 0 can only mean a refusal.
    if (taken == 0) {
        return ReserveInto::Refused;
    }
    credit = taken - needed;
    return ReserveInto::Granted;
}

// Zeroes the caller's credit before shrinking, so a second call gives back nothing.
void give_back_credit(std::vector<RequestBudgetReservation>& reservations,
                      std::uint64_t& credit) noexcept {
    // The credit sits in the last reservation; without one it already left with them.
    if (const std::uint64_t left = std::exchange(credit, 0); left != 0 && !reservations.empty()) {
        reservations.back().shrink(left);
    }
}

namespace {

// reserve_value_buffer_bytes, drawing first on `*credit` (and adding to it) when given.
std::expected<void, ValueError> reserve_value_bytes(ConversionBudget& context, std::uint64_t bytes,
                                                    std::uint64_t* credit) {
    // Done before the charge, so missing list memory is reported as Allocation with nothing taken,
    // even where the charge would have joined the last entry.
    if (!make_room(context.reservations)) {
        return std::unexpected(value_errors::Allocation{1});
    }
    const std::uint64_t cap = context.limits.max_reservation_bytes;
    // The cap bounds one charge, not their sum: with a cap of 1,000, two charges of 800 pass this
    // test and one of 1,001 fails.
    if (bytes > cap) {
        return std::unexpected(
            value_errors::ResourceLimit{ValueLimitKind::StructuredValue, cap, bytes});
    }
    const ReserveInto granted =
        credit != nullptr
            ? reserve_ahead_into(context.reservations, context.budget, bytes, *credit, cap)
            : reserve_into(context.reservations, context.budget, bytes);
    switch (granted) {
        case ReserveInto::Granted:
            return {};
        case ReserveInto::Refused:
            break;
        case ReserveInto::ListFull:
            return std::unexpected(value_errors::Allocation{1});
    }
    // Carries the budget's limit where the refusal above carries the cap, so the error shows which
    // of the two was hit.
    return std::unexpected(value_errors::ResourceLimit{ValueLimitKind::StructuredValue,
                                                       context.budget->limit(), bytes});
}

std::expected<std::string, ValueError> copy_string(ConversionBudget& context, std::string_view text,
                                                   std::uint64_t* ahead) {
    // Charged before the copy is made. When the copy then fails, the charge stays in the context's
    // list.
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

// Shrinks whichever reservation is last, so it has to run while that is still the one the credit
// was drawn in.
void ReservingAhead::settle() noexcept {
    give_back_credit(context_.reservations, ahead_);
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
    // Qualified because the member of the same name would otherwise hide the free function.
    return quorvelin::core::copy_string(context_, text, &ahead_);
}

const std::shared_ptr<RequestBudget>& CodecAllocationBudget::budget() {
    // Fetched on first use and kept, so all charges made here go to one budget and can join the
    // last reservation.
    if (!budget_) {
        budget_ = codec_budget_->get();
    }
    return budget_;
}

// Answers false alike for a charge above the cap, a full budget and a list that cannot grow.
bool CodecAllocationBudget::try_reserve(std::uint64_t bytes) {
    const auto& budget = this->budget();
    if (bytes > max_reservation_bytes_) {
        return false;
    }
    return reserve_into(reservations_, budget, bytes) == ReserveInto::Granted;
}

// `credit` is a copy: the caller has to keep the returned number as its new credit. When nothing
// is returned, its old credit still stands.
std::optional<std::uint64_t> CodecAllocationBudget::try_reserve_ahead(std::uint64_t bytes,
                                                                      std::uint64_t credit) {
    const auto& budget = this->budget();
    if (bytes > max_reservation_bytes_) {
        return std::nullopt;
    }
    // A credit never above the cap keeps every charge drawn from it within the cap.
    if (reserve_ahead_into(reservations_, budget, bytes, credit, max_reservation_bytes_) !=
        ReserveInto::Granted) {
        return std::nullopt;
    }
    return credit;
}

void CodecAllocationBudget::give_back(std::uint64_t credit) noexcept {
    give_back_credit(reservations_, credit);
}

}  // namespace quorvelin::core

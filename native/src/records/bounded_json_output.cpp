#include "quorvelin/native/records/bounded_json_output.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

namespace quorvelin::native {
namespace {

namespace ve = core::value_errors;
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

core::ValueError expanded_payload_limit(std::uint64_t limit, std::uint64_t actual) {
    return ve::ResourceLimit{core::ValueLimitKind::ExpandedPayloadBytes, limit, actual};
}

std::uint64_t saturating_double(std::uint64_t n) {
    return n > U64_MAX / 2 ? U64_MAX : 2 * n;
}

bool reserve_one(std::vector<core::RequestBudgetReservation>& reservations) noexcept {
    try {
        reservations.reserve(1);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

BoundedJsonOutput::BoundedJsonOutput(const core::ValueCodecLimits& limits,
                                     std::shared_ptr<core::RequestBudget> budget)
    : limits_(limits), budget_(std::move(budget)) {}

std::expected<std::size_t, BoundedJsonWriteError> BoundedJsonOutput::bounded_json_write(
    std::string_view piece) {
    const std::uint64_t n = piece.size();
    const std::uint64_t limit = limits_.max_expanded_payload_bytes;
    const std::uint64_t written = text_.size();
    if (written > U64_MAX - n) {
        return refuse(expanded_payload_limit(limit, U64_MAX));
    }
    const std::uint64_t total = written + n;
    if (total > limit) {
        return refuse(expanded_payload_limit(limit, total));
    }
    if (n > limits_.max_reservation_bytes) {
        return refuse(expanded_payload_limit(limits_.max_reservation_bytes, n));
    }
    // The pieces are charged one by one but held as one reservation: a text of millions of
    // one-byte pieces keeps one record of what it holds, not millions.
    if (reservations_.empty()) {
        if (auto refused = charge_first(n, total)) {
            return refuse(std::move(*refused));
        }
    } else {
        // The budget's own refusal names only the bytes free; the output names its whole
        // limit.
        if (!reservations_.back().try_grow(n)) {
            return refuse(expanded_payload_limit(budget_->limit(), n));
        }
        if (total > text_.capacity() && !make_room(n)) {
            reservations_.back().shrink(n);
            return refuse(ve::Allocation{n});
        }
    }
    // The room was made above, so the copy neither allocates nor throws.
    text_.insert(text_.end(), piece.begin(), piece.end());
    return piece.size();
}

std::optional<core::ValueError> BoundedJsonOutput::charge_first(std::uint64_t n,
                                                                std::uint64_t total) {
    auto reservation = core::try_reserve_request_budget(budget_, n);
    if (!reservation) {
        return expanded_payload_limit(budget_->limit(), n);
    }
    if ((total > text_.capacity() && !make_room(n)) || !reserve_one(reservations_)) {
        return ve::Allocation{n};  // the reservation is released on return
    }
    reservations_.push_back(std::move(*reservation));
    return std::nullopt;
}

bool BoundedJsonOutput::make_room(std::uint64_t extra) noexcept {
    try {
        const std::uint64_t needed = text_.size() + extra;
        const std::uint64_t grown = std::min(std::max(needed, saturating_double(text_.capacity())),
                                             limits_.max_expanded_payload_bytes);
        if (grown > text_.max_size()) {
            return false;
        }
        // Capacity only: a byte of the new room is first touched when a piece is copied
        // there, so room that is never written costs no memory.
        text_.reserve(grown);
        return true;
    } catch (const std::exception&) {
        return false;  // out of memory: reported, never an abort
    }
}

BoundedJsonWriteError BoundedJsonOutput::bounded_json_rejection(core::ValueError error) {
    if (!rejection_) {
        rejection_.emplace(std::move(error));
    }
    return {};
}

std::expected<std::size_t, BoundedJsonWriteError> BoundedJsonOutput::refuse(
    core::ValueError error) {
    return std::unexpected(bounded_json_rejection(std::move(error)));
}

std::optional<core::ValueError> BoundedJsonOutput::take_rejection() {
    return std::exchange(rejection_, std::nullopt);
}

BoundedJsonOutput::TextAndReservations BoundedJsonOutput::into_text_and_reservations() && {
    return {std::exchange(text_, {}), std::move(reservations_)};
}

std::expected<void, core::ValueError> BoundedJsonOutput::write(std::string_view bytes) {
    if (auto accepted = bounded_json_write(bytes); !accepted) {
        if (rejection_) {
            return std::unexpected(*rejection_);
        }
        return std::unexpected(ve::InvalidJson{std::string(accepted.error().message)});
    }
    return {};
}

}  // namespace quorvelin::native

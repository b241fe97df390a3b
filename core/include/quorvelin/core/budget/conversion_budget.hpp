#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/budget/value_codec_limits.hpp"
#include "quorvelin/core/error/value_error.hpp"

namespace quorvelin::core {

// The reservation context of one value operation: the budget it charges, the codec's
// limits and the reservations taken so far. The reservations are held until the context
// is dropped (or the caller takes them to keep with its result).
struct ConversionBudget {
    std::shared_ptr<RequestBudget> budget;
    ValueCodecLimits limits;
    std::vector<RequestBudgetReservation> reservations;
};

enum class ReserveInto : std::uint8_t { Granted, Refused, ListFull };

// Reserves `bytes` in `budget` without waiting and holds the grant in `reservations`: it
// joins the last entry when that is in the same budget, else the list grows by doubling
// (at least four entries). Refused: the budget has no room; ListFull: the list could not
// grow (the grant is released).
ReserveInto reserve_into(std::vector<RequestBudgetReservation>& reservations,
                         const std::shared_ptr<RequestBudget>& budget, std::uint64_t bytes);

// reserve_into for a conversion that keeps a credit (bytes granted earlier, not yet used):
// draws on `credit` first; else asks for what it lacks, refused exactly when asking for
// all of `bytes` would be, and while the budget stays at most half full takes up to
// min(what the last entry holds, 1 MiB, `most_ahead`) more, which becomes the new credit.
//
// Only others sharing the budget can see the credit: it is at most min(1 MiB, what the
// conversion already holds) and is taken only while the budget stays at most half full.
// So another reservation of `n` bytes, made while the credit is held, is refused (or a
// wait for it keeps waiting until the credit goes back) where exact charging would grant
// it only when limit - reserved < n <= limit - reserved + credit, `reserved` counting the
// credit: for `n` up to half the limit that needs the budget to have filled past half
// since the credit was taken; a reservation of more than half the limit can meet it
// sooner. The conversion's own reservations are refused exactly as without the credit.
ReserveInto reserve_ahead_into(std::vector<RequestBudgetReservation>& reservations,
                               const std::shared_ptr<RequestBudget>& budget, std::uint64_t bytes,
                               std::uint64_t& credit, std::uint64_t most_ahead);
// Gives an unused credit back from the last entry; `credit` becomes 0.
void give_back_credit(std::vector<RequestBudgetReservation>& reservations,
                      std::uint64_t& credit) noexcept;

// Reserves `bytes` without waiting: Allocation {1} when the list cannot grow;
// ResourceLimit {StructuredValue, max_reservation_bytes, bytes} above the per-value cap;
// ResourceLimit {StructuredValue, the budget's limit, bytes} when the budget refuses.
std::expected<void, ValueError> reserve_value_buffer_bytes(ConversionBudget& context,
                                                           std::uint64_t bytes);

// Reserves for one conversion that makes many small reservations: each is checked and
// refused exactly as reserve_value_buffer_bytes would (the same errors, at the same
// reservation), but while the budget has plenty of room a grant takes more than asked
// and later reservations draw on it without touching the shared budget. What is left
// goes back at settle (or destruction), before the reservations leave the context. What
// others sharing the budget can see: reserve_ahead_into.
class ReservingAhead {
  public:
    explicit ReservingAhead(ConversionBudget& context) : context_(context) {}
    ReservingAhead(const ReservingAhead&) = delete;
    ReservingAhead& operator=(const ReservingAhead&) = delete;
    ~ReservingAhead() { settle(); }

    std::expected<void, ValueError> reserve(std::uint64_t bytes);
    // copy_into_budgeted_string through reserve.
    std::expected<std::string, ValueError> copy_string(std::string_view text);
    void settle() noexcept;

  private:
    ConversionBudget& context_;
    std::uint64_t ahead_ = 0;  // reserved, not yet asked for
};

// Reserves the length as above, then copies into a buffer of exactly that size
// (Allocation {length} when memory is not obtained).
std::expected<std::vector<std::uint8_t>, ValueError> copy_into_budgeted_buffer(
    ConversionBudget& context, std::span<const std::uint8_t> bytes);
std::expected<std::string, ValueError> copy_into_budgeted_string(ConversionBudget& context,
                                                                 std::string_view text);

}  // namespace quorvelin::core

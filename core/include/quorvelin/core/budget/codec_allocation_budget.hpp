#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/budget/value_codec_budget.hpp"
#include "quorvelin/value/allocation_budget.hpp"

namespace quorvelin::core {

// The client's allocation budget for the CBOR codec: refuses any single request above the
// per-value cap, otherwise reserves in the codec's budget without waiting and keeps the
// grant in the caller's list (released when the caller drops the list).
class CodecAllocationBudget final : public value::AllocationBudget {
  public:
    // Charges whichever budget the codec applies, resolved on the first request.
    CodecAllocationBudget(const ValueCodecBudget& codec_budget, std::uint64_t max_reservation_bytes,
                          std::vector<RequestBudgetReservation>& reservations)
        : codec_budget_(&codec_budget),
          max_reservation_bytes_(max_reservation_bytes),
          reservations_(reservations) {}
    // Charges `budget` directly.
    CodecAllocationBudget(std::shared_ptr<RequestBudget> budget,
                          std::uint64_t max_reservation_bytes,
                          std::vector<RequestBudgetReservation>& reservations)
        : budget_(std::move(budget)),
          max_reservation_bytes_(max_reservation_bytes),
          reservations_(reservations) {}

    bool try_reserve(std::uint64_t bytes) override;
    // Grants ahead as reserve_ahead_into does (the credit never above the cap); what the
    // codec gives back leaves the last reservation.
    std::optional<std::uint64_t> try_reserve_ahead(std::uint64_t bytes,
                                                   std::uint64_t credit) override;
    void give_back(std::uint64_t credit) noexcept override;

  private:
    const std::shared_ptr<RequestBudget>& budget();

    const ValueCodecBudget* codec_budget_ = nullptr;
    std::shared_ptr<RequestBudget> budget_;
    std::uint64_t max_reservation_bytes_;
    std::vector<RequestBudgetReservation>& reservations_;
};

}  // namespace quorvelin::core

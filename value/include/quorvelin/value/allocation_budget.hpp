#pragma once

#include <cstdint>
#include <optional>

namespace quorvelin::value {

// Where the codec charges every allocation before making it. A grant stays recorded with
// the implementation (the codec never gives back what it used); the caller releases it
// when the result, or the failure, is dropped.
class AllocationBudget {
  public:
    virtual ~AllocationBudget() = default;

    // True when `bytes` more may be allocated; the grant is then kept.
    virtual bool try_reserve(std::uint64_t bytes) = 0;

    // For codecs that charge many small allocations: `bytes` more, of which `credit` (less
    // than `bytes`) were granted earlier and not used yet. Refused exactly when
    // try_reserve(bytes) would be, with nothing changed (nullopt); otherwise the credit
    // left, which an implementation may grow by granting more than asked. By default it
    // grants nothing extra, so the credit is always 0 and this is try_reserve.
    virtual std::optional<std::uint64_t> try_reserve_ahead(std::uint64_t bytes,
                                                           std::uint64_t credit) {
        (void)credit;
        return try_reserve(bytes) ? std::optional<std::uint64_t>(0) : std::nullopt;
    }
    // Takes back a credit the codec did not use, before it returns.
    virtual void give_back(std::uint64_t credit) noexcept { (void)credit; }

  protected:
    AllocationBudget() = default;
    AllocationBudget(const AllocationBudget&) = default;
    AllocationBudget& operator=(const AllocationBudget&) = default;
};

// A budget that grants everything: for callers whose only bound is the codec's own limit.
class UnboundedAllocationBudget final : public AllocationBudget {
  public:
    bool try_reserve(std::uint64_t /*bytes*/) override { return true; }
};

}  // namespace quorvelin::value

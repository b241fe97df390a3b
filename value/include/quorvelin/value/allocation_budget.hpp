#pragma once

#include <cstdint>

namespace quorvelin::value {

// Where the codec charges every allocation before making it. A grant stays recorded with
// the implementation (the codec never gives bytes back); the caller releases it when the
// result, or the failure, is dropped.
class AllocationBudget {
  public:
    virtual ~AllocationBudget() = default;

    // True when `bytes` more may be allocated; the grant is then kept.
    virtual bool try_reserve(std::uint64_t bytes) = 0;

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

#pragma once

#include <memory>
#include <mutex>

#include "quorvelin/core/budget/request_budget.hpp"

namespace quorvelin::core {

// The budget a value codec charges: the one attached to it (the client's, at connect),
// else its own budget of DEFAULT_CODEC_BUDGET_BYTES, created once on first use and shared
// by every later use. Thread-safe.
class ValueCodecBudget {
  public:
    ValueCodecBudget() = default;
    explicit ValueCodecBudget(std::shared_ptr<RequestBudget> request_budget)
        : request_budget_(std::move(request_budget)) {}
    ValueCodecBudget(const ValueCodecBudget&) = delete;
    ValueCodecBudget& operator=(const ValueCodecBudget&) = delete;

    // A new shared reference to whichever budget applies (creating the own one if needed).
    std::shared_ptr<RequestBudget> get() const;
    const std::shared_ptr<RequestBudget>& attached() const { return request_budget_; }

  private:
    std::shared_ptr<RequestBudget> request_budget_;
    mutable std::mutex own_mutex_;
    mutable std::shared_ptr<RequestBudget> own_budget_;
};

// The codec's own budget, created on first use (the slot is the codec's).
std::shared_ptr<RequestBudget> default_request_budget(std::shared_ptr<RequestBudget>& own_budget,
                                                      std::mutex& mutex);

}  // namespace quorvelin::core

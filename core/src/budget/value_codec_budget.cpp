/*
 * Supplies the request budget a codec was given, or else one default budget, made under a mutex on
 * first use and returned again by later calls.
 */
#include "quorvelin/core/budget/value_codec_budget.hpp"

namespace quorvelin::core {

std::shared_ptr<RequestBudget> default_request_budget(std::shared_ptr<RequestBudget>& own_budget,
                                                      std::mutex& mutex) {
    std::lock_guard lock(mutex);
    if (!own_budget) {
        own_budget = new_request_budget(DEFAULT_CODEC_BUDGET_BYTES);
    }
    return own_budget;
}

std::shared_ptr<RequestBudget> ValueCodecBudget::get() const {
    if (request_budget_) {
        return request_budget_;
    }
    return default_request_budget(own_budget_, own_mutex_);
}

}  // namespace quorvelin::core

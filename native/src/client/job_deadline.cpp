/*
 * Answers a job whose deadline has passed: an ambiguous outcome if it cut short a mutation that
 * counts, otherwise a plain timeout.
 */
#include "quorvelin/native/client/job_deadline.hpp"

#include <optional>

#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/native/client/submission.hpp"

namespace quorvelin::native {

NativeResult deadline_reached_result(const core::CutShortMutations& cut_short,
                                     JobRequests requests) {
    // An item job's namespace open is skipped: cut short alone, it still yields the plain timeout.
    const std::optional<core::Operation> left = cut_short.first_except(
        requests == JobRequests::Item ? std::optional(core::Operation::NamespaceOpen)
                                      : std::nullopt);
    if (!left)
        return reply_deadline_passed_result();
    return client_error_result(core::ambiguous_outcome(*left, core::client_errors::Timeout{*left}));
}

}  // namespace quorvelin::native

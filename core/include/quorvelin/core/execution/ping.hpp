#pragma once

#include <chrono>
#include <expected>
#include <memory>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/client/client_core.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/protocol/response_frame.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::core {

// Accepts Ok with exactly "PONG"; releases the payload and its reservation.
std::expected<void, ClientError> validate_ping_response(protocol::ResponseFrame response,
                                                        RequestBudgetReservation reservation);

// One PING through the pipeline; the time it took on the monotonic clock, from before
// any check to after the validation, retries and reconnects included.
runtime::Task<std::expected<std::chrono::nanoseconds, ClientError>> ping(
    std::shared_ptr<ClientCore> core);

}  // namespace quorvelin::core

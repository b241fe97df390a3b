/*
 * Checks the answer to a ping and measures how long the whole request took. The coroutine sends
 * the request through the shared pipeline with the check as its callback, and gives back a
 * duration only when that check succeeds.
 */
#include "quorvelin/core/execution/ping.hpp"

#include <algorithm>
#include <array>

#include "quorvelin/core/execution/request_pipeline.hpp"
#include "quorvelin/core/execution/status_admission.hpp"
#include "quorvelin/core/request/request_builders.hpp"

namespace quorvelin::core {

std::expected<void, ClientError> validate_ping_response(protocol::ResponseFrame response,
                                                        RequestBudgetReservation reservation) {
    static constexpr std::array<std::uint8_t, 4> PONG{'P', 'O', 'N', 'G'};
    std::expected<void, ClientError> result;
    if (response.status != protocol::ResponseStatus::Ok) {
        // A wrong status is reported first, so the payload is compared only when the status is Ok.
        result = std::unexpected(unexpected_status_error(Operation::Ping, response.status));
    } else if (!std::ranges::equal(response.payload, PONG)) {
        // The comparison includes the length, so an empty or longer payload fails too.
        result = std::unexpected(
            ClientError(client_errors::UnexpectedResponse{Operation::Ping, "payload is not PONG"}));
    }
    // Drops the payload before the reservation, so the budget is not given back while its bytes
    // are still held.
    response.payload = {};
    reservation.reset();
    return result;
}

runtime::Task<std::expected<std::chrono::nanoseconds, ClientError>> ping(
    std::shared_ptr<ClientCore> core) {
    // Read before the request is awaited, so waits inside the pipeline count toward the result.
    const auto start = std::chrono::steady_clock::now();
    auto answered =
        co_await execute_request(std::move(core), build_ping_request(), validate_ping_response);
    if (!answered) {
        co_return std::unexpected(std::move(answered.error()));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    co_return std::max(std::chrono::nanoseconds::zero(),
                       std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
}

}  // namespace quorvelin::core

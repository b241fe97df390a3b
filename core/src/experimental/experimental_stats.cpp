/*
 * Fetches a statistics report for a namespace and hands it over only after its status, JSON shape
 * and encoding have been checked. The selected namespace is resolved first, then the request is
 * built and run through the pipeline, which is given a validator carrying its own deadline. The
 * validator ends the budget reservation whether the report is accepted or refused.
 */
#include "quorvelin/core/experimental/experimental_stats.hpp"

#include <string>

#include "quorvelin/core/execution/request_pipeline.hpp"
#include "quorvelin/core/execution/status_admission.hpp"
#include "quorvelin/core/namespace/selected_namespace.hpp"
#include "quorvelin/core/request/request_builders.hpp"
#include "quorvelin/value/utf8.hpp"

namespace quorvelin::core {
namespace {

// The status is checked first, since the payload is judged as a report only under Ok. Borrowing
// the response leaves the payload in place for the caller to move out afterwards.
std::expected<void, ClientError> check_report_response(const protocol::ResponseFrame& response,
                                                       std::optional<RequestDeadline> deadline) {
    if (response.status != protocol::ResponseStatus::Ok) {
        return std::unexpected(
            unexpected_status_error(Operation::ExperimentalStats, response.status));
    }
    // This also fails with Timeout when the deadline passes before the outline is finished.
    if (auto shaped = validate_experimental_stats_report(response.payload, deadline); !shaped) {
        return shaped;
    }
    // A payload of the right JSON shape can still be refused here, and then as Protocol, where a
    // wrong shape gives UnexpectedResponse.
    if (const auto fault = value::first_utf8_fault(response.payload)) {
        return std::unexpected(ClientError(client_errors::Protocol{
            "EXPERIMENTAL_STATS response is not UTF-8: " + value::fmt_utf8_fault(*fault)}));
    }
    return {};
}

}  // namespace

std::expected<ExperimentalStatsReport, ClientError> validate_experimental_stats_response(
    protocol::ResponseFrame response, RequestBudgetReservation reservation,
    std::optional<RequestDeadline> deadline) {
    auto accepted = check_report_response(response, deadline);
    // Once it is the caller's, the report no longer counts against the budget.
    reservation.reset();
    if (!accepted) {
        response.payload = {};
        return std::unexpected(std::move(accepted.error()));
    }
    return ExperimentalStatsReport(std::move(response.payload));
}

runtime::Task<std::expected<ExperimentalStatsReport, ClientError>> experimental_stats_in_namespace(
    std::shared_ptr<ClientCore> core, std::uint64_t namespace_id) {
    // A bad namespace ID or a failed build ends the call before the pipeline is entered, so
    // nothing is sent.
    if (auto valid = require_namespace_id(namespace_id); !valid) {
        co_return std::unexpected(std::move(valid.error()));
    }
    auto record = build_experimental_stats_request(namespace_id);
    if (!record) {
        co_return std::unexpected(client_error_from_operation_request_error(record.error()));
    }
    // The check must end within the request's time too. The pipeline takes the request's
    // deadline a moment later from the same timeout; should this one be out of range, the
    // pipeline reports that itself.
    const TimeoutDuration timeout = core->settings().request_timeout;
    // Stays empty when the timeout cannot be turned into a deadline, and the report check then
    // runs without a time limit.
    std::optional<RequestDeadline> deadline;
    if (auto taken = request_deadline_from_timeout(timeout.seconds, timeout.nanoseconds)) {
        deadline = *taken;
    }
    // The settings have to be read before this point, because core is moved away here. The lambda
    // copies the deadline, so it does not depend on this coroutine's local variable.
    co_return co_await execute_request(
        std::move(core), std::move(*record),
        [deadline](protocol::ResponseFrame response, RequestBudgetReservation reservation) {
            return validate_experimental_stats_response(std::move(response), std::move(reservation),
                                                        deadline);
        });
}

runtime::Task<std::expected<ExperimentalStatsReport, ClientError>> experimental_stats(
    std::shared_ptr<ClientCore> core) {
    // Passes a copy of the pointer, because core is needed again once the namespace is known.
    auto namespace_id = co_await resolve_selected_namespace(core);
    if (!namespace_id) {
        co_return std::unexpected(std::move(namespace_id.error()));
    }
    co_return co_await experimental_stats_in_namespace(std::move(core), *namespace_id);
}

}  // namespace quorvelin::core

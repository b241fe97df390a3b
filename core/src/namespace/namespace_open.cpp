/*
 * Opens a namespace by name, creating it on request, and makes it the client's selected one.
 * namespace_open builds the record, runs it through execute_request and hands over a validator
 * that turns the response frame into an outcome. The validator holds the response's budget
 * reservation until the payload is dropped. The selection is written only after a response has
 * passed validation.
 */
#include "quorvelin/core/namespace/namespace_open.hpp"

#include <string>

#include "quorvelin/core/execution/request_pipeline.hpp"
#include "quorvelin/core/execution/status_admission.hpp"
#include "quorvelin/core/namespace/namespace_descriptor.hpp"
#include "quorvelin/core/namespace/selected_namespace.hpp"
#include "quorvelin/core/request/request_builders.hpp"

namespace quorvelin::core {

std::expected<NamespaceDescriptor, ClientError> decode_namespace_descriptor_response(
    Operation operation, std::span<const std::uint8_t> payload) {
    auto descriptor = decode_namespace_descriptor(payload);
    if (!descriptor) {
        return std::unexpected(ClientError(client_errors::UnexpectedResponse{
            operation,
            "invalid namespace descriptor: " + fmt_operation_request_error(descriptor.error())}));
    }
    return *descriptor;
}

std::expected<NamespaceOpenOutcome, ClientError> validate_namespace_open_response(
    bool create_if_missing, protocol::ResponseFrame response,
    RequestBudgetReservation reservation) {
    using protocol::ResponseStatus;
    // Created counts as success only if the caller asked for creation. With create_if_missing
    // false, a Created status becomes an unexpected status error; Ok is accepted either way and
    // reports created as false.
    const bool created = response.status == ResponseStatus::Created;
    std::expected<NamespaceOpenOutcome, ClientError> result;
    if (response.status == ResponseStatus::Ok || (created && create_if_missing)) {
        auto descriptor =
            decode_namespace_descriptor_response(Operation::NamespaceOpen, response.payload);
        if (descriptor) {
            result = NamespaceOpenOutcome{*descriptor, created};
        } else {
            result = std::unexpected(std::move(descriptor.error()));
        }
    } else {
        result =
            std::unexpected(unexpected_status_error(Operation::NamespaceOpen, response.status));
    }
    // The payload goes before the reservation, so that its bytes are not still held once the
    // budget they count against is free again.
    response.payload = {};
    reservation.reset();
    return result;
}

runtime::Task<std::expected<NamespaceOpenOutcome, ClientError>> namespace_open(
    std::shared_ptr<ClientCore> core, std::vector<std::uint8_t> name, bool create_if_missing,
    std::optional<NamespacePolicy> policy) {
    auto record = build_namespace_open_request(std::move(name), create_if_missing, policy);
    if (!record) {
        co_return std::unexpected(client_error_from_operation_request_error(record.error()));
    }
    auto validator = [create_if_missing](protocol::ResponseFrame response,
                                         RequestBudgetReservation reservation) {
        return validate_namespace_open_response(create_if_missing, std::move(response),
                                                std::move(reservation));
    };
    auto outcome = co_await execute_request(core, std::move(*record), validator);
    // A failed open leaves any earlier selection in place.
    if (outcome) {
        select_namespace(*core, outcome->descriptor.namespace_id);
    }
    co_return outcome;
}

}  // namespace quorvelin::core

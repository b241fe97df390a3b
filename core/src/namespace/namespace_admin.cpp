/*
 * Updates a namespace's policy or deletes a namespace, guarded by the revision the caller expects.
 * Each coroutine builds a request record, hands it to execute_request with a validator, and
 * returns what the validator makes of the response. An update is accepted only if the returned
 * descriptor names the same namespace and is exactly one revision ahead. A successful delete also
 * clears that namespace from the core's selection.
 */
#include "quorvelin/core/namespace/namespace_admin.hpp"

#include <format>
#include <limits>

#include "quorvelin/core/execution/request_pipeline.hpp"
#include "quorvelin/core/execution/status_admission.hpp"
#include "quorvelin/core/namespace/namespace_open.hpp"
#include "quorvelin/core/namespace/selected_namespace.hpp"
#include "quorvelin/core/request/request_builders.hpp"

namespace quorvelin::core {
namespace {

ClientError update_refused(std::string message) {
    return client_errors::UnexpectedResponse{Operation::NamespaceUpdatePolicy, std::move(message)};
}

// Checks the status before decoding, because the payload is read as a descriptor only when the
// status is Ok.
std::expected<NamespaceDescriptor, ClientError> check_updated_descriptor(
    NamespaceId requested_namespace_id, std::uint64_t expected_revision,
    const protocol::ResponseFrame& response) {
    if (response.status != protocol::ResponseStatus::Ok) {
        return std::unexpected(
            unexpected_status_error(Operation::NamespaceUpdatePolicy, response.status));
    }
    auto descriptor =
        decode_namespace_descriptor_response(Operation::NamespaceUpdatePolicy, response.payload);
    if (!descriptor) {
        return descriptor;
    }
    if (descriptor->namespace_id != requested_namespace_id) {
        return std::unexpected(update_refused(
            std::format("descriptor namespace ID {} does not match requested namespace ID {}",
                        descriptor->namespace_id, requested_namespace_id)));
    }
    // This must precede the comparison below: adding one to the maximum would wrap to 0. No valid
    // successor exists, so even a well-formed descriptor is refused.
    if (expected_revision == std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(policy_revision_exhausted_error());
    }
    // Expecting revision 7, only 8 is accepted; 7 would mean no change and 9 a further one.
    if (descriptor->revision != expected_revision + 1) {
        return std::unexpected(update_refused(
            std::format("descriptor revision {} does not follow expected revision {}",
                        descriptor->revision, expected_revision)));
    }
    return descriptor;
}

}  // namespace

ClientError policy_revision_exhausted_error() {
    return update_refused("successful policy update cannot follow the maximum revision");
}

std::expected<NamespaceDescriptor, ClientError> validate_namespace_update_policy_response(
    NamespaceId requested_namespace_id, std::uint64_t expected_revision,
    protocol::ResponseFrame response, RequestBudgetReservation reservation) {
    // The check reads the payload, so it runs before the payload is cleared. The reservation is
    // released last, so the budget is not handed back while the response bytes are still held. The
    // descriptor carries its own values and does not depend on the payload.
    auto result = check_updated_descriptor(requested_namespace_id, expected_revision, response);
    response.payload = {};
    reservation.reset();
    return result;
}

std::expected<void, ClientError> validate_namespace_delete_response(
    protocol::ResponseFrame response, RequestBudgetReservation reservation) {
    // Starts out as success, since a default-constructed expected<void> holds a value. Both
    // failure branches only assign to it, so the cleanup at the end runs on every path.
    std::expected<void, ClientError> result;
    if (response.status != protocol::ResponseStatus::Deleted) {
        result =
            std::unexpected(unexpected_status_error(Operation::NamespaceDelete, response.status));
    } else if (!response.payload.empty()) {
        result = std::unexpected(ClientError(client_errors::UnexpectedResponse{
            Operation::NamespaceDelete,
            "NAMESPACE_DELETE success responses must have an empty payload"}));
    }
    response.payload = {};
    reservation.reset();
    return result;
}

runtime::Task<std::expected<NamespaceDescriptor, ClientError>> namespace_update_policy(
    std::shared_ptr<ClientCore> core, NamespaceId namespace_id, std::uint64_t expected_revision,
    NamespacePolicy policy) {
    // A request that cannot be built ends here, before anything is passed to execute_request.
    auto record = build_namespace_update_policy_request(namespace_id, expected_revision, policy);
    if (!record) {
        co_return std::unexpected(client_error_from_operation_request_error(record.error()));
    }
    // Captures by value the two numbers the response is checked against. The validator itself
    // lives in the coroutine frame, so it stays valid while the request is awaited.
    auto validator = [namespace_id, expected_revision](protocol::ResponseFrame response,
                                                       RequestBudgetReservation reservation) {
        return validate_namespace_update_policy_response(
            namespace_id, expected_revision, std::move(response), std::move(reservation));
    };
    co_return co_await execute_request(std::move(core), std::move(*record), validator);
}

runtime::Task<std::expected<void, ClientError>> namespace_delete(std::shared_ptr<ClientCore> core,
                                                                 NamespaceId namespace_id,
                                                                 std::uint64_t expected_revision) {
    auto record = build_namespace_delete_request(namespace_id, expected_revision);
    if (!record) {
        co_return std::unexpected(client_error_from_operation_request_error(record.error()));
    }
    // core is copied here, not moved as in the update, because it is needed again once the request
    // completes.
    auto deleted =
        co_await execute_request(core, std::move(*record), validate_namespace_delete_response);
    // Any failure leaves the selection alone, since the delete has not been confirmed.
    if (deleted) {
        clear_selected_namespace(*core, namespace_id);
    }
    co_return deleted;
}

}  // namespace quorvelin::core

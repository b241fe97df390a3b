#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/client/client_core.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/namespace/namespace_policy.hpp"
#include "quorvelin/protocol/response_frame.hpp"
#include "quorvelin/runtime/task.hpp"

// Policy update and deletion of a namespace named by its ID, each at the revision the
// caller last saw. Both change server state: one attempt, and every failure after the
// request was written is ambiguous.
namespace quorvelin::core {

// UnexpectedResponse {NamespaceUpdatePolicy, "successful policy update cannot follow the
// maximum revision"}: a success claimed for a revision that has no successor.
ClientError policy_revision_exhausted_error();

// Ok with the descriptor of the requested namespace at the revision after the expected
// one; the policy is taken as the server returns it. Releases the payload and its
// reservation on every path.
std::expected<NamespaceDescriptor, ClientError> validate_namespace_update_policy_response(
    NamespaceId requested_namespace_id, std::uint64_t expected_revision,
    protocol::ResponseFrame response, RequestBudgetReservation reservation);

// Deleted with an empty payload. Releases the payload and its reservation on every path.
std::expected<void, ClientError> validate_namespace_delete_response(
    protocol::ResponseFrame response, RequestBudgetReservation reservation);

// NAMESPACE_UPDATE_POLICY; the namespace's new descriptor. The request builder refuses a
// zero ID or revision (Protocol) before anything is registered.
runtime::Task<std::expected<NamespaceDescriptor, ClientError>> namespace_update_policy(
    std::shared_ptr<ClientCore> core, NamespaceId namespace_id, std::uint64_t expected_revision,
    NamespacePolicy policy);

// NAMESPACE_DELETE; when it succeeds and the namespace was the client's selection, the
// selection is cleared.
runtime::Task<std::expected<void, ClientError>> namespace_delete(std::shared_ptr<ClientCore> core,
                                                                 NamespaceId namespace_id,
                                                                 std::uint64_t expected_revision);

}  // namespace quorvelin::core

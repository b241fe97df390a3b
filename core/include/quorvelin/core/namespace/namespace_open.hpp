#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/client/client_core.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/namespace/namespace_policy.hpp"
#include "quorvelin/protocol/response_frame.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::core {

struct NamespaceOpenOutcome {
    NamespaceDescriptor descriptor;
    bool created = false;  // the server answered Created
    bool operator==(const NamespaceOpenOutcome&) const = default;
};

// The descriptor in a response payload; a malformed one is UnexpectedResponse
// {operation, "invalid namespace descriptor: <the decoder's text>"}.
std::expected<NamespaceDescriptor, ClientError> decode_namespace_descriptor_response(
    Operation operation, std::span<const std::uint8_t> payload);

// Ok, or Created when the request asked to create, carrying a descriptor. Releases the
// payload and its reservation on every path.
std::expected<NamespaceOpenOutcome, ClientError> validate_namespace_open_response(
    bool create_if_missing, protocol::ResponseFrame response, RequestBudgetReservation reservation);

// NAMESPACE_OPEN of `name`, creating it with `policy` when asked to; the namespace
// opened becomes the client's selection, whoever asked. Arguments are checked before
// anything else, so a closed client still reports them. With create_if_missing the
// request changes server state: one attempt, and a failure once it was written is
// ambiguous.
runtime::Task<std::expected<NamespaceOpenOutcome, ClientError>> namespace_open(
    std::shared_ptr<ClientCore> core, std::vector<std::uint8_t> name, bool create_if_missing,
    std::optional<NamespacePolicy> policy);

}  // namespace quorvelin::core

#pragma once

// What the item operations share around the pipeline: the checks before it and the
// handling of answers that carry no payload.

#include <array>
#include <cstddef>
#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/execution/status_admission.hpp"
#include "quorvelin/core/key/item_id.hpp"
#include "quorvelin/core/namespace/namespace_id.hpp"
#include "quorvelin/core/request/operation_request_error.hpp"
#include "quorvelin/core/request/request_builders.hpp"
#include "quorvelin/protocol/response_frame.hpp"

namespace quorvelin::core::item_detail {

// A builder's refusal reaches the caller as Protocol with the builder's text.
inline std::expected<RequestRecord, ClientError> built(RequestResult result) {
    if (!result) {
        return std::unexpected(client_error_from_operation_request_error(result.error()));
    }
    return std::move(*result);
}

// GET and DELETE (`traits`), refused as every operation on a namespace refuses ID 0.
inline std::expected<RequestRecord, ClientError> item_request(NamespaceId namespace_id,
                                                              const ItemId& item_id,
                                                              OperationTraits traits) {
    return build_item_key_request(traits, namespace_id, item_id_to_protocol(item_id),
                                  invalid_namespace_id_error);
}

// Frees the payload and gives its budget share back now, before the validator answers,
// rather than whenever the caller's arguments die.
inline void discard_response(protocol::ResponseFrame& response,
                             RequestBudgetReservation& reservation) {
    std::vector<std::uint8_t>().swap(response.payload);
    reservation.reset();
}

template <class Outcome>
struct StatusOutcome {
    protocol::ResponseStatus status;
    Outcome outcome;
};

// The outcome that a status stands for, when the answer carries no payload as it must.
template <class Outcome, std::size_t N>
std::expected<Outcome, ClientError> outcome_of_empty_answer(
    Operation operation, std::string_view payload_error,
    const std::array<StatusOutcome<Outcome>, N>& outcomes, protocol::ResponseFrame response,
    RequestBudgetReservation reservation) {
    const protocol::ResponseStatus status = response.status;
    const bool empty = response.payload.empty();
    discard_response(response, reservation);
    for (const auto& entry : outcomes) {
        if (entry.status != status) {
            continue;
        }
        if (!empty) {
            return std::unexpected(ClientError(
                client_errors::UnexpectedResponse{operation, std::string(payload_error)}));
        }
        return entry.outcome;
    }
    return std::unexpected(unexpected_status_error(operation, status));
}

}  // namespace quorvelin::core::item_detail

#include "quorvelin/core/item/set.hpp"

#include <utility>

#include "item/item_request.hpp"
#include "quorvelin/core/execution/request_pipeline.hpp"

namespace quorvelin::core {

std::expected<SetOptions, ClientError> validate_set_options(const SetOptions& options) {
    if (options.ttl_milliseconds == std::uint64_t{0}) {
        return std::unexpected(
            configuration_error("set.time_to_live_ms", "must be greater than zero"));
    }
    return options;
}

std::expected<SetOutcome, ClientError> validate_set_response(protocol::ResponseFrame response,
                                                             RequestBudgetReservation reservation) {
    using item_detail::StatusOutcome;
    using S = protocol::ResponseStatus;
    static constexpr std::array<StatusOutcome<SetOutcome>, 3> OUTCOMES{{
        {S::Created, SetOutcome::Created},
        {S::Replaced, SetOutcome::Replaced},
        {S::NotStored, SetOutcome::NotStored},
    }};
    return item_detail::outcome_of_empty_answer(
        Operation::Set, "SET success responses must have an empty payload", OUTCOMES,
        std::move(response), std::move(reservation));
}

runtime::Task<std::expected<SetOutcome, ClientError>> set(std::shared_ptr<ClientCore> core,
                                                          NamespaceId namespace_id, ItemId item_id,
                                                          BudgetedValue value, SetOptions options) {
    // A refused SET gives the value's share back before it answers.
    auto refuse = [&value](ClientError error) {
        value = BudgetedValue{};
        return std::unexpected(std::move(error));
    };
    if (auto valid = require_namespace_id(namespace_id); !valid) {
        co_return refuse(std::move(valid.error()));
    }
    const protocol::WireItemId wire_item_id = item_id_to_protocol(item_id);
    if (auto valid = validate_set_options(options); !valid) {
        co_return refuse(std::move(valid.error()));
    }
    // The value's share goes on with its bytes into the frame, whose send step takes it
    // over: the bytes are counted once, and without a gap. The record is built in the
    // pipeline's frame, where it stays, so it moves once, out of the builder's result.
    RequestBudgetReservation counted = take_budgeted_value_reservation(value);
    co_return co_await execute_built_request(
        std::move(core),
        [&] {
            return item_detail::built(build_set_request(
                namespace_id, wire_item_id, options, budgeted_value_into_bytes(std::move(value))));
        },
        validate_set_response, std::move(counted));
}

runtime::Task<std::expected<SetOutcome, ClientError>> client_set(const ConnectedClient& client,
                                                                 NamespaceId namespace_id,
                                                                 ItemId item_id,
                                                                 BudgetedValue value,
                                                                 SetOptions options) {
    return set(client.core, namespace_id, item_id, std::move(value), options);
}

}  // namespace quorvelin::core

/*
 * Runs one get, set or delete on an item addressed by namespace and item ID, in raw, JSON,
 * structured or v0 form, and turns the core's answer into a NativeResult or a ClientError.
 * run_exact_item_operation picks the core call by operation code, and record_of converts what
 * comes back. The JSON forms have coroutines of their own because they need the codec's limits and
 * request budget around the core call. Callers test a code with is_exact_item_operation before
 * running it.
 */
#include "quorvelin/native/jobs/exact_item_operation.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "quorvelin/core/config/transport_config.hpp"
#include "quorvelin/core/item/delete.hpp"
#include "quorvelin/core/item/get.hpp"
#include "quorvelin/core/item/protected_operations.hpp"
#include "quorvelin/core/item/set.hpp"
#include "quorvelin/core/json/json_parser.hpp"

namespace quorvelin::native {
namespace {

using Outcome = std::expected<NativeResult, core::ClientError>;

// An error skips to_record and is moved on unchanged; on success the value is moved into
// to_record, so the consumed outcome must not be read again.
template <class T, class ToRecord>
Outcome record_of(std::expected<T, core::ClientError> outcome, ToRecord&& to_record) {
    if (!outcome)
        return std::unexpected(std::move(outcome.error()));
    return to_record(std::move(*outcome));
}

// An empty vector still counts as a present value; only nullopt gives the absent record.
NativeResult optional_bytes_result(std::optional<std::vector<std::uint8_t>> bytes) {
    return bytes ? value_result(std::move(*bytes)) : absent_result();
}

// The coroutine frame keeps only the client reference and the view of the text, so the caller must
// keep both alive until the task ends.
runtime::Task<Outcome> set_json(const core::ConnectedClient& client, core::NamespaceId namespace_id,
                                core::ItemId item_id, std::span<const std::uint8_t> text,
                                core::SetOptions options) {
    const core::ValueCodec& codec = client.key_context->codec;
    const std::shared_ptr<core::RequestBudget> budget = core::value_codec_request_budget(codec);
    auto parsed = core::parse_json_value(text, codec.limits(), budget);
    // Malformed or over-limit text ends here, before any request is sent.
    if (!parsed)
        co_return std::unexpected(core::ClientError(core::client_errors::Value{parsed.error()}));
    // The tree goes to the SET; its reservations stay here until the SET has ended.
    auto stored = co_await core::ffi_adapter_set_json(client, namespace_id, item_id,
                                                      std::move(parsed->value), options);
    // Runs before the outcome is examined, so a failed SET gives its reservations back too.
    parsed->reservations.clear();
    co_return record_of(std::move(stored), set_outcome_result);
}

runtime::Task<Outcome> get_json(const core::ConnectedClient& client, core::NamespaceId namespace_id,
                                core::ItemId item_id) {
    auto found = co_await core::ffi_adapter_get_json(client, namespace_id, item_id);
    if (!found)
        co_return std::unexpected(std::move(found.error()));
    // The record is built under the same budget and limits that set_json parses with.
    const core::ValueCodec& codec = client.key_context->codec;
    co_return structured_value_result(std::move(*found), core::value_codec_request_budget(codec),
                                      codec.limits());
}

}  // namespace

// The two range tests rely on the numbering of the codes: a new code placed inside either range is
// accepted here, and without a case in run_exact_item_operation it ends in internal_fault.
bool is_exact_item_operation(std::uint32_t operation) noexcept {
    return (operation >= QUORVELIN_OPERATION_GET && operation <= QUORVELIN_OPERATION_DELETE) ||
           (operation >= QUORVELIN_OPERATION_GET_JSON && operation <= QUORVELIN_OPERATION_SET_V0);
}

runtime::Task<Outcome> run_exact_item_operation(
    const core::ConnectedClient& client, std::uint32_t operation, core::NamespaceId namespace_id,
    core::ItemId item_id, std::vector<std::uint8_t> value, core::SetOptions options) {
    switch (operation) {
        case QUORVELIN_OPERATION_GET:
            co_return record_of(co_await core::get(client.core, namespace_id, item_id),
                                optional_value_result);
        case QUORVELIN_OPERATION_SET:
            co_return record_of(
                co_await core::client_set(client, namespace_id, item_id,
                                          core::budgeted_value_new(std::move(value), std::nullopt),
                                          options),
                set_outcome_result);
        case QUORVELIN_OPERATION_DELETE:
            co_return record_of(co_await core::client_delete(client, namespace_id, item_id),
                                delete_outcome_result);
        case QUORVELIN_OPERATION_GET_JSON:
            co_return co_await get_json(client, namespace_id, item_id);
        // The value is lent as a view instead of moved: it stays in this coroutine's frame, which
        // outlives the awaited set_json.
        case QUORVELIN_OPERATION_SET_JSON:
            co_return co_await set_json(client, namespace_id, item_id, value, options);
        case QUORVELIN_OPERATION_GET_STRUCTURED:
            co_return record_of(
                co_await core::ffi_adapter_get_structured(client, namespace_id, item_id),
                optional_bytes_result);
        case QUORVELIN_OPERATION_SET_STRUCTURED:
            co_return record_of(co_await core::ffi_adapter_set_structured(
                                    client, namespace_id, item_id, std::move(value), options),
                                set_outcome_result);
        case QUORVELIN_OPERATION_GET_V0:
            co_return record_of(co_await core::protected_get_v0(client, namespace_id, item_id),
                                optional_bytes_result);
        case QUORVELIN_OPERATION_SET_V0:
            co_return record_of(co_await core::ffi_adapter_set_v0(client, namespace_id, item_id,
                                                                  std::move(value), options),
                                set_outcome_result);
        default:
            break;
    }
    internal_fault("not an exact item operation");
}

}  // namespace quorvelin::native

#include <optional>
#include <type_traits>
#include <utility>

#include "quorvelin/core/client/connection_management.hpp"
#include "quorvelin/core/config/transport_config.hpp"
#include "quorvelin/core/execution/ping.hpp"
#include "quorvelin/core/execution/request_pipeline.hpp"
#include "quorvelin/core/experimental/experimental_stats.hpp"
#include "quorvelin/core/experimental/experimental_sync.hpp"
#include "quorvelin/core/item/delete.hpp"
#include "quorvelin/core/item/get.hpp"
#include "quorvelin/core/item/protected_operations.hpp"
#include "quorvelin/core/item/set.hpp"
#include "quorvelin/core/json/json_parser.hpp"
#include "quorvelin/core/key/client_keys.hpp"
#include "quorvelin/core/key/item_id.hpp"
#include "quorvelin/core/namespace/namespace_id.hpp"
#include "quorvelin/core/namespace/selected_namespace.hpp"
#include "quorvelin/core/value_format/payload_formats.hpp"
#include "quorvelin/core/value_format/value_envelope.hpp"
#include "quorvelin/native/jobs/input_room.hpp"
#include "quorvelin/native/jobs/item_requests.hpp"
#include "quorvelin/native/jobs/job_bodies.hpp"

namespace quorvelin::native {
namespace {

using Bytes = std::vector<std::uint8_t>;
using core::ClientError;
using core::CountedBytes;
using core::NamespaceId;
using ItemLocation = std::pair<NamespaceId, core::ItemId>;

ClientError unsupported_operation() {
    return core::configuration_error("operation",
                                     "unsupported operation from the generated Smithy contract");
}

bool is_keyless(std::uint32_t operation) {
    return operation == QUORVELIN_OPERATION_PING ||
           operation == QUORVELIN_OPERATION_EXPERIMENTAL_STATS ||
           operation == QUORVELIN_OPERATION_EXPERIMENTAL_SYNC ||
           operation == QUORVELIN_OPERATION_RECONNECT;
}

bool is_value_format_code(std::uint32_t operation) {
    return operation >= QUORVELIN_OPERATION_GET_JSON && operation <= QUORVELIN_OPERATION_SET_V0;
}

// An operation's outcome as a record, its error passed on unchanged.
template <class T, class Build>
ItemOutcome record_of(std::expected<T, ClientError> outcome, Build build) {
    if (!outcome) {
        return std::unexpected(std::move(outcome.error()));
    }
    if constexpr (std::is_void_v<T>) {
        return build();
    } else {
        return build(std::move(*outcome));
    }
}

ItemOutcome set_record(std::expected<core::SetOutcome, ClientError> outcome) {
    return record_of(std::move(outcome), set_outcome_result);
}

ItemOutcome delete_record(std::expected<core::DeleteOutcome, ClientError> outcome) {
    return record_of(std::move(outcome), delete_outcome_result);
}

ItemOutcome bytes_record(std::expected<std::optional<Bytes>, ClientError> outcome) {
    return record_of(std::move(outcome), [](std::optional<Bytes> bytes) {
        return bytes ? value_result(std::move(*bytes)) : absent_result();
    });
}

ItemOutcome done_record(std::expected<void, ClientError> outcome) {
    return record_of(std::move(outcome), done_result);
}

// An outcome as the record type its caller returns: unchanged, or as the record that
// reports its error.
template <class Record>
Record as_record(ItemOutcome outcome) {
    if constexpr (std::is_same_v<Record, ItemOutcome>) {
        return outcome;
    } else {
        return outcome ? std::move(*outcome) : item_error_result(std::move(outcome.error()));
    }
}

// An operation's outcome straight as the record type its caller returns: as_record of
// record_of, without the outcome record in between.
template <class Record, class T, class Build>
Record record_as(std::expected<T, ClientError> outcome, Build build) {
    if constexpr (std::is_same_v<Record, ItemOutcome>) {
        return record_of(std::move(outcome), build);
    } else {
        return outcome ? build(std::move(*outcome)) : item_error_result(std::move(outcome.error()));
    }
}

// Ping, the experimental operations and reconnect: the same on both paths, no key.
template <class Record>
runtime::Task<Record> keyless_operation(core::ConnectedClient client, std::uint32_t operation) {
    switch (operation) {
        case QUORVELIN_OPERATION_PING: {
            auto elapsed = co_await core::ping(std::move(client.core));
            if (!elapsed) {
                co_return as_record<Record>(std::unexpected(std::move(elapsed.error())));
            }
            co_return as_record<Record>(done_result());  // the latency is not reported
        }
        case QUORVELIN_OPERATION_EXPERIMENTAL_STATS:
            co_return as_record<Record>(
                record_of(co_await core::experimental_stats(std::move(client.core)),
                          [](core::ExperimentalStatsReport report) {
                              return value_result(std::move(report).take_bytes());
                          }));
        case QUORVELIN_OPERATION_EXPERIMENTAL_SYNC:
            co_return as_record<Record>(
                done_record(co_await core::experimental_sync(std::move(client.core))));
        default:
            co_return as_record<Record>(
                done_record(co_await core::reconnect(std::move(client.core))));
    }
}

// Where a value-format code's item lives: fixed (the raw path: namespace 1 and the
// caller's item ID), or the canonical key's item in the selected namespace.
struct ItemTarget {
    std::optional<ItemLocation> fixed;
    Bytes canonical_key;
};

runtime::Task<std::expected<ItemLocation, ClientError>> locate(const core::ConnectedClient& client,
                                                               const ItemTarget& target) {
    if (target.fixed) {
        co_return *target.fixed;
    }
    co_return co_await core::resolve_canonical_item(client, target.canonical_key);
}

void release_in_order(std::vector<core::RequestBudgetReservation>& reservations) {
    for (core::RequestBudgetReservation& reservation : reservations) {
        reservation.reset();
    }
    reservations.clear();
}

// set_json: the text is parsed (charged to the codec's budget) before the item is located,
// and the parse stays charged until the SET has ended, whatever its outcome. The text
// itself is freed once parsed; what is left of its share counts the envelope, once sealed,
// until the frame takes it.
runtime::Task<ItemOutcome> set_json_operation(core::ConnectedClient client, ItemTarget target,
                                              CountedBytes text, core::SetOptions options) {
    const core::ValueCodec& codec = client.key_context->codec;
    std::shared_ptr<core::RequestBudget> budget = core::value_codec_request_budget(codec);
    auto parsed =
        core::parse_json_value(std::span<const std::uint8_t>(text.value), codec.limits(), budget);
    // The text is gone once parsed, and so is its part of the share.
    text.share.shrink(text.value.size());
    Bytes().swap(text.value);
    if (!parsed) {
        co_return std::unexpected(core::client_error_from_value_error(std::move(parsed.error())));
    }
    auto where = co_await locate(client, target);
    if (!where) {
        release_in_order(parsed->reservations);
        co_return std::unexpected(std::move(where.error()));
    }
    auto outcome = co_await core::ffi_adapter_set_json(
        client, where->first, where->second,
        core::Counted<core::JsonValue>(std::move(parsed->value), std::move(text.share)), options);
    release_in_order(parsed->reservations);
    co_return set_record(std::move(outcome));
}

// Codes 16 to 21, through the protected value paths.
runtime::Task<ItemOutcome> value_format_operation(core::ConnectedClient client,
                                                  std::uint32_t operation, ItemTarget target,
                                                  CountedBytes value, core::SetOptions options) {
    if (operation == QUORVELIN_OPERATION_SET_JSON) {
        co_return co_await set_json_operation(std::move(client), std::move(target),
                                              std::move(value), options);
    }
    auto where = co_await locate(client, target);
    if (!where) {
        co_return std::unexpected(std::move(where.error()));
    }
    const auto [namespace_id, item_id] = *where;
    switch (operation) {
        case QUORVELIN_OPERATION_GET_JSON: {
            auto json = co_await core::ffi_adapter_get_json(client, namespace_id, item_id);
            if (!json) {
                co_return std::unexpected(std::move(json.error()));
            }
            const core::ValueCodec& codec = client.key_context->codec;
            co_return structured_value_result(
                std::move(*json), core::value_codec_request_budget(codec), codec.limits());
        }
        case QUORVELIN_OPERATION_GET_STRUCTURED:
            co_return bytes_record(
                co_await core::ffi_adapter_get_structured(client, namespace_id, item_id));
        case QUORVELIN_OPERATION_SET_STRUCTURED:
            co_return set_record(co_await core::ffi_adapter_set_structured(
                client, namespace_id, item_id, std::move(value), options));
        case QUORVELIN_OPERATION_GET_V0:
            co_return bytes_record(co_await core::protected_get_v0(client, namespace_id, item_id));
        default:
            co_return set_record(co_await core::ffi_adapter_set_v0(client, namespace_id, item_id,
                                                                   std::move(value), options));
    }
}

// Raw get, set and delete: the caller's bytes, no envelope, in the given namespace or, when
// none is given, the selected one. The client core's request is awaited here, with no task
// between it and the job's own.
template <class Record>
runtime::Task<Record> raw_item_operation(std::shared_ptr<core::ClientCore> core,
                                         std::uint32_t operation,
                                         std::optional<NamespaceId> in_namespace,
                                         core::ItemId item_id, CountedBytes value,
                                         core::SetOptions options) {
    NamespaceId namespace_id = 0;
    if (in_namespace) {
        namespace_id = *in_namespace;
    } else {
        // A first request opens the namespace while it holds the input; the open takes the
        // room kept beside it, and the SET's frame then grows into what the open gave back.
        if (core::selected_namespace(*core) == 0) {
            value.share.shrink(ITEM_REQUEST_ROOM);
        }
        auto selected = co_await core::resolve_selected_namespace(core);
        if (!selected) {
            co_return as_record<Record>(std::unexpected(std::move(selected.error())));
        }
        namespace_id = *selected;
    }
    switch (operation) {
        case QUORVELIN_OPERATION_GET: {
            // Every raw read: the pipeline is awaited here, its check making the record, with
            // no task of core's GET between.
            auto record = core::get_request(namespace_id, item_id);
            if (!record) {
                co_return as_record<Record>(std::unexpected(std::move(record.error())));
            }
            NativeResult answer;
            auto check = [&answer](protocol::ResponseFrame&& frame,
                                   core::RequestBudgetReservation&& reservation)
                -> std::expected<void, ClientError> {
                auto got = core::validate_get_response(std::move(frame), std::move(reservation));
                if (!got) {
                    return std::unexpected(std::move(got.error()));
                }
                answer = optional_value_result(std::move(*got));
                return {};
            };
            core::RequestBudgetReservation counted;
            auto done = co_await core::execute_with_retry_checked(
                *core, *record, core::ResponseCheck(check), counted);
            if (!done) {
                co_return as_record<Record>(std::unexpected(std::move(done.error())));
            }
            co_return std::move(answer);
        }
        case QUORVELIN_OPERATION_SET:
            // The bytes go to the frame with the share that counts them, so the send step
            // counts them once.
            co_return record_as<Record>(
                co_await core::set(
                    std::move(core), namespace_id, item_id,
                    core::budgeted_value_new(std::move(value.value), std::move(value.share)),
                    options),
                set_outcome_result);
        default:
            co_return record_as<Record>(
                co_await core::delete_item(std::move(core), namespace_id, item_id),
                delete_outcome_result);
    }
}

// The record of a task that ends in an outcome: a task of its own, for the paths that are
// not raw item requests.
runtime::Task<NativeResult> record_task(runtime::Task<ItemOutcome> operation) {
    co_return as_record<NativeResult>(co_await std::move(operation));
}

runtime::Task<NativeResult> ready_record(NativeResult record) {
    co_return record;
}

runtime::Task<ItemOutcome> ready_outcome(ItemOutcome outcome) {
    co_return outcome;
}

// Enveloped get: a structured payload has no raw form and is answered with the
// internal-failure record.
// Every step is awaited in this task, as a raw read's are: the namespace first (the item ID
// hashes it in), then the pipeline. No task of the core's item lookup or GET between, nor
// one to make its record.
template <class Record>
runtime::Task<Record> contract_get(core::ConnectedClient client, Bytes key) {
    auto namespace_id = co_await core::resolve_selected_namespace(client.core);
    if (!namespace_id) {
        co_return as_record<Record>(std::unexpected(std::move(namespace_id.error())));
    }
    auto item_id = core::item_id_for_canonical_key(
        client.key_context->client_keys, client.key_context->key_spec, *namespace_id, key);
    if (!item_id) {
        co_return as_record<Record>(std::unexpected(std::move(item_id.error())));
    }
    auto record = core::get_request(*namespace_id, *item_id);
    if (!record) {
        co_return as_record<Record>(std::unexpected(std::move(record.error())));
    }
    std::optional<core::BudgetedValue> stored;
    auto check =
        [&stored](
            protocol::ResponseFrame&& frame,
            core::RequestBudgetReservation&& reservation) -> std::expected<void, ClientError> {
        auto got =
            core::validate_get_with_reservation_response(std::move(frame), std::move(reservation));
        if (!got) {
            return std::unexpected(std::move(got.error()));
        }
        stored = std::move(*got);
        return {};
    };
    core::RequestBudgetReservation counted;
    auto done = co_await core::execute_with_retry_checked(*client.core, *record,
                                                          core::ResponseCheck(check), counted);
    if (!done) {
        co_return as_record<Record>(std::unexpected(std::move(done.error())));
    }
    if (!stored) {
        co_return absent_result();
    }
    auto opened = core::client_value_result(core::open_contract_value(
        client.key_context->codec, *namespace_id, item_id->bytes(), std::move(*stored)));
    if (!opened) {
        co_return as_record<Record>(std::unexpected(std::move(opened.error())));
    }
    co_return formatted_value_result(std::move(*opened));
}

runtime::Task<ItemOutcome> contract_set(core::ConnectedClient client, Bytes key, CountedBytes value,
                                        core::SetOptions options) {
    auto where = co_await core::resolve_canonical_item(client, key);
    if (!where) {
        co_return std::unexpected(std::move(where.error()));
    }
    const auto [namespace_id, item_id] = *where;
    // The caller's bytes are sealed where they lie, counted by their share meanwhile.
    auto sealed = core::client_value_result(core::encode_value_envelope(
        client.key_context->codec, namespace_id, item_id.bytes(), core::PayloadFormat::OpaqueBytes,
        core::BorrowedPayload{.bytes = value.value, .counted = true}));
    Bytes().swap(value.value);
    if (!sealed) {
        co_return std::unexpected(std::move(sealed.error()));
    }
    co_return set_record(co_await core::set_counted_value(std::move(client), namespace_id, item_id,
                                                          std::move(*sealed), options,
                                                          std::move(value.share)));
}

runtime::Task<ItemOutcome> contract_delete(core::ConnectedClient client, Bytes key) {
    co_return delete_record(
        co_await core::ffi_adapter_delete_canonical(std::move(client), std::move(key)));
}

}  // namespace

// Checks the inputs at once and hands over to the operation's task: no frame of its own.
runtime::Task<NativeResult> execute_raw_operation(const core::ConnectedClient& client,
                                                  std::uint32_t operation,
                                                  const core::ItemId& item_id, CountedBytes&& value,
                                                  core::SetOptions options) {
    if (is_keyless(operation)) {
        return keyless_operation<NativeResult>(client, operation);
    }
    if (!is_exact_item_operation(operation)) {
        return ready_record(client_error_result(unsupported_operation()));
    }
    if (is_value_format_code(operation)) {
        return record_task(exact_item_operation(client, operation, core::VESK0_NAMESPACE_ID,
                                                item_id, std::move(value), options));
    }
    return raw_item_operation<NativeResult>(client.core, operation, std::nullopt, item_id,
                                            std::move(value), options);
}

bool is_exact_item_operation(std::uint32_t operation) noexcept {
    return (operation >= QUORVELIN_OPERATION_GET && operation <= QUORVELIN_OPERATION_DELETE) ||
           is_value_format_code(operation);
}

runtime::Task<ItemOutcome> exact_item_operation(core::ConnectedClient client,
                                                std::uint32_t operation, NamespaceId namespace_id,
                                                core::ItemId item_id, CountedBytes value,
                                                core::SetOptions options) {
    // Hands over to the operation's own task: no frame of its own.
    if (is_value_format_code(operation)) {
        ItemTarget target{.fixed = ItemLocation{namespace_id, item_id}, .canonical_key = {}};
        return value_format_operation(std::move(client), operation, std::move(target),
                                      std::move(value), options);
    }
    return raw_item_operation<ItemOutcome>(std::move(client.core), operation, namespace_id, item_id,
                                           std::move(value), options);
}

// Hands over to the operation's own task: no frame of its own. A GET's unused value goes
// as it returns, before the request waits for its answer.
runtime::Task<ItemOutcome> dispatch_contract_operation(core::ConnectedClient client,
                                                       std::uint32_t operation, Bytes key,
                                                       CountedBytes value,
                                                       core::SetOptions options) {
    if (is_keyless(operation)) {
        return keyless_operation<ItemOutcome>(std::move(client), operation);
    }
    switch (operation) {
        case QUORVELIN_OPERATION_GET:
            return contract_get<ItemOutcome>(std::move(client), std::move(key));
        case QUORVELIN_OPERATION_SET:
            return contract_set(std::move(client), std::move(key), std::move(value), options);
        case QUORVELIN_OPERATION_DELETE:
            return contract_delete(std::move(client), std::move(key));
        default:
            break;
    }
    if (!is_value_format_code(operation)) {
        return ready_outcome(std::unexpected(unsupported_operation()));
    }
    ItemTarget target{.fixed = std::nullopt, .canonical_key = std::move(key)};
    return value_format_operation(std::move(client), operation, std::move(target), std::move(value),
                                  options);
}

runtime::Task<NativeResult> execute_request(const core::ConnectedClient& client, bool raw,
                                            std::uint32_t operation,
                                            core::RequestBudgetReservation&& input_reservation,
                                            Bytes&& key, const core::ItemId& item_id, Bytes&& value,
                                            core::SetOptions options) {
    // The input's share goes with the value: a SET hands it to its frame, which carries the
    // key and the value and so counts their bytes once; any other request gives it back
    // before it waits for an answer, whose bytes it may need.
    trim_input_share(operation, raw, input_reservation);
    CountedBytes counted(std::move(value), std::move(input_reservation));
    if (raw) {
        // The item ID is all the request needs of the key: bytes kept for a code that
        // addresses no item go unread.
        { const Bytes unread = std::move(key); }
        return execute_raw_operation(client, operation, item_id, std::move(counted), options);
    }
    if (operation == QUORVELIN_OPERATION_GET) {
        return contract_get<NativeResult>(client, std::move(key));
    }
    return record_task(dispatch_contract_operation(client, operation, std::move(key),
                                                   std::move(counted), options));
}

runtime::Task<NativeResult> structured_fields_request(core::ConnectedClient client,
                                                      std::uint32_t operation, Bytes canonical_key,
                                                      Bytes value, core::SetOptions options) {
    ItemOutcome outcome = std::unexpected(core::configuration_error(
        "operation", "structured native ABI supports only GET, SET, and DELETE"));
    switch (operation) {
        case QUORVELIN_OPERATION_GET:
            outcome = bytes_record(co_await core::get_structured_by_canonical_key(
                std::move(client), std::move(canonical_key)));
            break;
        case QUORVELIN_OPERATION_SET:
            outcome = set_record(co_await core::set_structured_by_canonical_key(
                std::move(client), std::move(canonical_key), std::move(value), options));
            break;
        case QUORVELIN_OPERATION_DELETE:
            outcome = delete_record(co_await core::ffi_adapter_delete_canonical(
                std::move(client), std::move(canonical_key)));
            break;
        default:
            break;
    }
    co_return outcome ? std::move(*outcome) : item_error_result(std::move(outcome.error()));
}

namespace {

template <class Job>
JobTask<NativeResult> execute_inputs(const core::ConnectedClient& client, Job& job) {
    return execute_request(client, job.raw, job.operation, std::move(job.input_reservation),
                           std::move(job.key), job.item_id, std::move(job.value), job.set_options);
}

}  // namespace

JobTask<NativeResult> execute_job(const core::ConnectedClient& client, ExecuteJob& job) {
    return execute_inputs(client, job);
}

JobTask<NativeResult> admitted_job_body(const core::ConnectedClient& client, AsyncExecuteJob& job) {
    return execute_inputs(client, job);
}

JobTask<NativeResult> structured_fields_job(const core::ConnectedClient& client,
                                            StructuredFieldsJob& job) {
    return structured_fields_request(client, job.operation, std::move(job.canonical_key),
                                     std::move(job.value), job.set_options);
}

// The asynchronous call takes no set options.
JobTask<NativeResult> admitted_job_body(const core::ConnectedClient& client,
                                        AsyncStructuredFieldsJob& job) {
    return structured_fields_request(client, job.operation, std::move(job.canonical_key),
                                     std::move(job.value), {});
}

}  // namespace quorvelin::native

// The synchronous execute calls: arguments checked and copied on the caller's thread, one
// job on the client's queue, and the wait for its record under the client's timeout.

#include <expected>
#include <format>
#include <string>
#include <utility>
#include <variant>

#include "quorvelin/core/key/item_id.hpp"
#include "quorvelin/core/request/operation_code.hpp"
#include "quorvelin/native/client/submission.hpp"
#include "quorvelin/native/exports/client_refusal.hpp"
#include "quorvelin/native/exports/export_guard.hpp"
#include "quorvelin/native/exports/request_inputs.hpp"
#include "quorvelin/quorvelin_client.h"

namespace quorvelin::native {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A refusal after the copy: the reservation goes back and the copies are freed first.
NativeResult refuse_copied(CopiedInputs& inputs, std::string_view text) {
    // The text has to live outside the inputs, because this assignment runs before the text is
    // read. The callers pass either a literal or an error held by a separate object.
    inputs = CopiedInputs{};
    return invalid_argument_result(text);
}

// The two ways a C caller can describe SET arguments. condition_form and flags_form each mark one
// member present and leave the other at its defaults, so the check in submit_execute receives both
// and can tell which one was given.
struct SetForms {
    FfiSetCondition condition;
    FfiSetOptions options;
};

// The checked, copied inputs of an execute call (the key already in the form the job
// takes) as one Execute job; only the SET arguments can still be refused here. The copies
// move once, into the job's record, which then moves once, into the queue.
NativeResult submit_execute(NativeClient& client, std::uint32_t operation, bool raw,
                            CopiedInputs& copied, const SetForms& forms) {
    // This has to run before the moves below: it looks at whether the copied key and value are
    // empty, and a moved-from buffer no longer answers that. It is called for every operation, not
    // just SET, with the operation code as its first argument.
    auto set_options = checked_typed_request(operation, copied.key.empty(), copied.value.empty(),
                                             forms.condition, forms.options);
    if (!set_options) {
        return refuse_copied(copied, set_options.error());
    }
    // The job is built with an empty ExecuteJob already in place, and its members are then filled
    // where they lie. Building the ExecuteJob apart and putting it in afterwards would add another
    // move of the buffers.
    WorkerJob job{.payload = WorkerJob::Payload(std::in_place_type<ExecuteJob>)};
    // get_if cannot return null here, since the line above has just made ExecuteJob the active
    // alternative.
    ExecuteJob& execute = *std::get_if<ExecuteJob>(&job.payload);
    execute.raw = raw;
    execute.operation = operation;
    // The reservation travels in the same job as the bytes it was taken for. Left behind in
    // copied, it would belong to the caller's frame and not to the queued work.
    execute.input_reservation = std::move(copied.reservation);
    execute.key = std::move(copied.key);
    execute.item_id = copied.item_id;
    execute.value = std::move(copied.value);
    execute.set_options = *set_options;
    return submit_built_and_wait<ExecuteJob>(client, std::move(job));
}

// Takes both buffers by value, so the callers move theirs in and nothing is copied again. A GET
// passes an empty value. The designated initializers have to follow the order in which
// StructuredFieldsJob declares its members, or this does not compile.
NativeResult submit_structured_fields(NativeClient& client, std::uint32_t operation,
                                      Bytes canonical_key, Bytes value) {
    return submit_and_wait(client, StructuredFieldsJob{.operation = operation,
                                                       .canonical_key = std::move(canonical_key),
                                                       .value = std::move(value),
                                                       .reply = {},
                                                       .set_options = {}});
}

// The checks every execute call makes before anything is queued, in their order, then the
// copies of the caller's buffers; the refusal's record otherwise.
std::expected<CopiedInputs, NativeResult> checked_inputs(
    NativeClient* client, std::uint32_t operation, bool raw, const std::uint8_t* key,
    std::size_t key_len, const std::uint8_t* value, std::size_t value_len, KeyCopy key_copy,
    std::uint32_t key_spec = 0) {
    // This stays ahead of the other checks: the copy below reads client->request_budget, and
    // callers dereference the client as soon as this function has succeeded.
    if (auto refusal = client_refusal(client)) {
        return std::unexpected(std::move(*refusal));
    }
    // An unknown code is turned away before the input check, so the caller reads that the
    // operation is unsupported and not a complaint about the lengths of its key or value.
    if (!operation_code_accepted(operation)) {
        return std::unexpected(invalid_argument_result(unsupported_operation_text(operation)));
    }
    // Only the lengths are passed, not the pointers, so a request refused here has had none of its
    // key or value bytes read.
    if (auto checked = validate_operation_inputs(operation, raw, key_len, value_len); !checked) {
        return std::unexpected(invalid_argument_result(checked.error()));
    }
    // From here on the request owns its bytes. Whatever makes the copy fail, the caller receives
    // its text in an invalid-argument record, just as for the checks above.
    auto copied = copy_request_buffers(key, key_len, value, value_len, client->request_budget,
                                       key_copy, key_spec);
    if (!copied) {
        return std::unexpected(invalid_argument_result(copied.error()));
    }
    // The move is needed because *copied is an lvalue: without it the returned expected would be
    // built by copying the buffers and the reservation.
    return std::move(*copied);
}

// The untyped path. The form of the key copy follows from the operation and the raw flag through
// key_copy_for, and key_spec stays at its default of 0. The same raw flag then goes into the job,
// so the copy and the job agree on it.
NativeResult execute_blocking(NativeClient* client, std::uint32_t operation,
                              const std::uint8_t* key, std::size_t key_len,
                              const std::uint8_t* value, std::size_t value_len, bool raw,
                              const SetForms& forms) {
    auto copied = checked_inputs(client, operation, raw, key, key_len, value, value_len,
                                 key_copy_for(operation, raw));
    if (!copied) {
        return std::move(copied.error());
    }
    // Dereferencing the client is allowed only here, after checked_inputs has returned without a
    // refusal.
    return submit_execute(*client, operation, raw, *copied, forms);
}

// The typed path differs from execute_blocking in two ways: raw is fixed to false, and key_spec
// selects how the caller's key bytes are encoded into canonical form. An operation that refuses a
// key asks for a plain byte copy in place of the encoding.
NativeResult execute_typed_blocking(NativeClient* client, std::uint32_t operation,
                                    std::uint32_t key_spec, const std::uint8_t* key,
                                    std::size_t key_len, const std::uint8_t* value,
                                    std::size_t value_len, const SetForms& forms) {
    // A typed key is encoded from the caller's bytes, with no copy of them made first.
    auto copied = checked_inputs(
        client, operation, false, key, key_len, value, value_len,
        operation_refuses_key(operation) ? KeyCopy::Bytes : KeyCopy::Canonical, key_spec);
    if (!copied) {
        return std::move(copied.error());
    }
    return submit_execute(*client, operation, false, *copied, forms);
}

// Nothing is judged here. The condition code, has_ttl and ttl_ms are passed on as given, even a
// ttl_ms that comes with has_ttl 0, and checked_typed_request decides later whether they fit the
// operation.
SetForms condition_form(std::uint32_t condition, std::uint8_t has_ttl, std::uint64_t ttl_ms) {
    return {.condition = {.present = true,
                          .condition = condition,
                          .has_ttl = has_ttl,
                          .ttl_ms = ttl_ms},
            .options = {}};
}

// This form has no has_ttl of its own, so ttl_ms is handed over together with the flag byte and is
// left for the later check to interpret.
SetForms flags_form(std::uint8_t set_flags, std::uint64_t ttl_ms) {
    return {.condition = {},
            .options = {.present = true, .set_flags = set_flags, .ttl_ms = ttl_ms}};
}

// The field count each structured code takes through the field-array call.
std::optional<std::size_t> structured_field_count(std::uint32_t operation) {
    // A GET sends just the canonical key, at index 0; a SET sends the key at index 0 and the value
    // at index 1. An empty answer means that the field-array call does not take the code, even if
    // it is a valid operation elsewhere.
    switch (operation) {
        case QUORVELIN_OPERATION_GET:
            return 1;
        case QUORVELIN_OPERATION_SET:
            return 2;
        default:
            return std::nullopt;
    }
}

// Runs its checks from general to specific: client, operation code, array pointer, operation
// supported here, field count. Only then are the fields copied, so a caller with several mistakes
// is told about the first in that order.
NativeResult execute_fields(NativeClient* client, std::uint32_t operation,
                            const QuorvelinStructuredField* fields, std::size_t count) {
    if (auto refusal = client_refusal(client)) {
        return std::move(*refusal);
    }
    if (!operation_code_accepted(operation)) {
        return invalid_argument_result(unsupported_operation_text(operation));
    }
    // A null array with a count of 0 passes this check and is caught by the count check instead. A
    // GET called that way is told that it needs exactly 1 field and got 0.
    if (count != 0 && fields == nullptr) {
        return invalid_argument_result("structured operation fields pointer must not be null");
    }
    const auto required = structured_field_count(operation);
    if (!required) {
        return invalid_argument_result("structured fields ABI currently accepts only GET and SET");
    }
    // Besides refusing the call, this keeps the indexes below in range: index 0 is read for both
    // operations, and index 1 only for SET, whose count must be 2 by then.
    if (count != *required) {
        const auto name = core::fmt_operation_code(static_cast<core::OperationCode>(operation));
        return invalid_argument_result(std::format(
            "structured {} requires exactly {} fields, got {}", name, *required, count));
    }
    auto canonical_key =
        copy_structured_field(fields, count, 0, "canonical key", StructuredFieldRole::CanonicalKey);
    // The error is returned as it stands, without the invalid_argument_result wrapping that the
    // plain buffer copies need.
    if (!canonical_key) {
        return std::move(canonical_key.error());
    }
    // Stays empty for a GET, and that empty value is what the job then carries.
    Bytes structured_value;
    if (operation == QUORVELIN_OPERATION_SET) {
        auto copied = copy_structured_field(fields, count, 1, "structured value",
                                            StructuredFieldRole::StructuredValue);
        if (!copied) {
            canonical_key->clear();
            return std::move(copied.error());
        }
        structured_value = std::move(*copied);
    }
    return submit_structured_fields(*client, operation, std::move(*canonical_key),
                                    std::move(structured_value));
}

// The single-key shortcut for a structured GET. It wraps the pointer and length in a one-element
// field array, so the key goes through the same copy and the same role check as in execute_fields.
NativeResult execute_unary(NativeClient* client, std::uint32_t operation,
                           const std::uint8_t* canonical_key, std::size_t canonical_key_len) {
    if (auto refusal = client_refusal(client)) {
        return std::move(*refusal);
    }
    // Two different texts can come out of this branch. A valid code such as SET is told that the
    // call takes only GET, while an unknown code is told that it is unsupported.
    if (operation != QUORVELIN_OPERATION_GET) {
        return invalid_argument_result(
            operation_code_accepted(operation)
                ? std::string(
                      "structured unary ABI currently accepts only GET canonical-key bodies")
                : unsupported_operation_text(operation));
    }
    // This field lives on the stack and still points at the caller's bytes. That is enough,
    // because the copy is made before the function returns and the job receives only the copied
    // key.
    const QuorvelinStructuredField field{canonical_key, canonical_key_len, 1};
    auto key = copy_structured_field(&field, 1, 0, "structured canonical key",
                                     StructuredFieldRole::CanonicalKey);
    if (!key) {
        return std::move(key.error());
    }
    return submit_structured_fields(*client, QUORVELIN_OPERATION_GET, std::move(*key), {});
}

// Tests numeric ranges, so it relies on the codes from GET to DELETE and from GET_JSON to SET_V0
// lying next to each other. A new code numbered inside either range counts as addressing an item
// without any change here.
bool scoped_addresses_item(std::uint32_t operation) {
    return (operation >= QUORVELIN_OPERATION_GET && operation <= QUORVELIN_OPERATION_DELETE) ||
           (operation >= QUORVELIN_OPERATION_GET_JSON && operation <= QUORVELIN_OPERATION_SET_V0);
}

// Addresses an item by namespace ID and exact item-ID bytes, with no key encoding. Some refusals
// come before the copy and some after it; the order decides which message a request with several
// mistakes receives, so moving a check changes what callers see.
NativeResult execute_scoped(NativeClient* client, std::uint32_t operation,
                            std::uint64_t namespace_id, const std::uint8_t* item_id,
                            std::size_t item_id_len, const std::uint8_t* value,
                            std::size_t value_len, std::uint8_t set_flags, std::uint64_t ttl_ms) {
    if (auto refusal = client_refusal(client)) {
        return std::move(*refusal);
    }
    // Zero is never accepted as a namespace ID. This comes before the operation check, so a call
    // with namespace 0 and an unknown code hears about the namespace.
    if (namespace_id == 0) {
        return invalid_argument_result("namespace_id must be a positive server-assigned ID");
    }
    if (!operation_code_accepted(operation)) {
        return invalid_argument_result(unsupported_operation_text(operation));
    }
    if (scoped_addresses_item(operation)) {
        // An ID of exactly MAX_ITEM_ID_BYTES passes; one byte more is refused, with both numbers
        // in the text. Nothing has been copied at this point.
        if (item_id_len > core::MAX_ITEM_ID_BYTES) {
            return invalid_argument_result(
                std::format("item_id must contain at most {} bytes, got {}",
                            core::MAX_ITEM_ID_BYTES, item_id_len));
        }
        if ((operation == QUORVELIN_OPERATION_GET || operation == QUORVELIN_OPERATION_DELETE) &&
            value_len != 0) {
            return invalid_argument_result("operation does not accept a value");
        }
    }
    // These two operations take neither an item nor a value, so a nonzero length of either one is
    // enough to refuse the call.
    if ((operation == QUORVELIN_OPERATION_EXPERIMENTAL_STATS ||
         operation == QUORVELIN_OPERATION_EXPERIMENTAL_SYNC) &&
        (item_id_len != 0 || value_len != 0)) {
        return invalid_argument_result("operation does not accept item_id or value");
    }
    // The item ID takes the key's place in the shared copy routine, which is why it comes back as
    // copied->key and is moved into the job's item_id further down.
    auto copied =
        copy_request_buffers(item_id, item_id_len, value, value_len, client->request_budget);
    if (!copied) {
        return invalid_argument_result(copied.error());
    }
    // Scoped calls know only the flags form, so the condition argument is left empty. From this
    // point the copies exist, and each refusal has to go through refuse_copied so that they are
    // released first.
    auto options = set_options_for_operation(operation, {}, flags_form(set_flags, ttl_ms).options);
    if (!options) {
        return refuse_copied(*copied, options.error());
    }
    if (operation == QUORVELIN_OPERATION_PING) {
        return refuse_copied(
            *copied, "operation is not available through the namespace-scoped exact-ID ABI");
    }
    // The text is the same as for GET and DELETE above, but the check comes later: for these reads
    // a failed copy or bad SET options are reported before an unwanted value is.
    if ((operation == QUORVELIN_OPERATION_GET_JSON ||
         operation == QUORVELIN_OPERATION_GET_STRUCTURED ||
         operation == QUORVELIN_OPERATION_GET_V0) &&
        value_len != 0) {
        return refuse_copied(*copied, "operation does not accept a value");
    }
    // Another numeric range: each code from NAMESPACE_OPEN to NAMESPACE_DELETE is refused,
    // including one added between them later.
    if ((operation >= QUORVELIN_OPERATION_NAMESPACE_OPEN &&
         operation <= QUORVELIN_OPERATION_NAMESPACE_DELETE) ||
        operation == QUORVELIN_OPERATION_RECONNECT) {
        return refuse_copied(*copied,
                             "namespace management and reconnect use dedicated native ABI calls");
    }
    // The reservation and both buffers leave copied here, so no refuse_copied may follow. The
    // options were checked above, which makes the dereference valid.
    return submit_and_wait(*client,
                           ScopedExecuteJob{.operation = operation,
                                            .namespace_id = namespace_id,
                                            .input_reservation = std::move(copied->reservation),
                                            .item_id = std::move(copied->key),
                                            .value = std::move(copied->value),
                                            .reply = {},
                                            .set_options = *options});
}

}  // namespace
}  // namespace quorvelin::native

using quorvelin::native::condition_form;
using quorvelin::native::execute_blocking;
using quorvelin::native::execute_typed_blocking;
using quorvelin::native::flags_form;
using quorvelin::native::guarded_export;

extern "C" {

// The condition form with raw false. The result of the lambda becomes the returned record through
// guarded_export, as in the other calls that use it.
QuorvelinNativeResult* quorvelin_client_execute(QuorvelinNativeClient* client, uint32_t operation,
                                                const uint8_t* key, size_t key_len,
                                                const uint8_t* value, size_t value_len,
                                                uint32_t condition, uint8_t has_ttl,
                                                uint64_t ttl_ms) QUORVELIN_NOEXCEPT {
    return guarded_export([&] {
        return execute_blocking(client, operation, key, key_len, value, value_len, false,
                                condition_form(condition, has_ttl, ttl_ms));
    });
}

// Raw set to true changes three things along the way: the input check, the form of the key copy
// and the flag stored in the job.
QuorvelinNativeResult* quorvelin_client_execute_raw(QuorvelinNativeClient* client,
                                                    uint32_t operation, const uint8_t* key,
                                                    size_t key_len, const uint8_t* value,
                                                    size_t value_len, uint32_t condition,
                                                    uint8_t has_ttl,
                                                    uint64_t ttl_ms) QUORVELIN_NOEXCEPT {
    return guarded_export([&] {
        return execute_blocking(client, operation, key, key_len, value, value_len, true,
                                condition_form(condition, has_ttl, ttl_ms));
    });
}

// Same path as quorvelin_client_execute, but the SET arguments arrive as a flag byte and a TTL in
// place of a condition code.
QuorvelinNativeResult* quorvelin_client_execute_with_options(QuorvelinNativeClient* client,
                                                             uint32_t operation, const uint8_t* key,
                                                             size_t key_len, const uint8_t* value,
                                                             size_t value_len, uint8_t set_flags,
                                                             uint64_t ttl_ms) QUORVELIN_NOEXCEPT {
    return guarded_export([&] {
        return execute_blocking(client, operation, key, key_len, value, value_len, false,
                                flags_form(set_flags, ttl_ms));
    });
}

QuorvelinNativeResult* quorvelin_client_execute_raw_with_options(
    QuorvelinNativeClient* client, uint32_t operation, const uint8_t* key, size_t key_len,
    const uint8_t* value, size_t value_len, uint8_t set_flags, uint64_t ttl_ms) QUORVELIN_NOEXCEPT {
    return guarded_export([&] {
        return execute_blocking(client, operation, key, key_len, value, value_len, true,
                                flags_form(set_flags, ttl_ms));
    });
}

QuorvelinNativeResult* quorvelin_client_execute_typed(QuorvelinNativeClient* client,
                                                      uint32_t operation, uint32_t key_spec,
                                                      const uint8_t* key, size_t key_len,
                                                      const uint8_t* value, size_t value_len,
                                                      uint32_t condition, uint8_t has_ttl,
                                                      uint64_t ttl_ms) QUORVELIN_NOEXCEPT {
    return guarded_export([&] {
        return execute_typed_blocking(client, operation, key_spec, key, key_len, value, value_len,
                                      condition_form(condition, has_ttl, ttl_ms));
    });
}

QuorvelinNativeResult* quorvelin_client_execute_typed_with_options(
    QuorvelinNativeClient* client, uint32_t operation, uint32_t key_spec, const uint8_t* key,
    size_t key_len, const uint8_t* value, size_t value_len, uint8_t set_flags,
    uint64_t ttl_ms) QUORVELIN_NOEXCEPT {
    return guarded_export([&] {
        return execute_typed_blocking(client, operation, key_spec, key, key_len, value, value_len,
                                      flags_form(set_flags, ttl_ms));
    });
}

// Executes and reads the record in one crossing of the C boundary. It needs no guard around the
// execution, since the typed call it uses already has one. The record is still returned after its
// fields have been read into out, so the caller holds both.
QuorvelinNativeResult* quorvelin_client_execute_read(
    QuorvelinNativeClient* client, uint32_t operation, uint32_t key_spec, const uint8_t* key,
    size_t key_len, const uint8_t* value, size_t value_len, uint8_t set_flags, uint64_t ttl_ms,
    QuorvelinNativeResultFields* out) QUORVELIN_NOEXCEPT {
    QuorvelinNativeResult* result = quorvelin_client_execute_typed_with_options(
        client, operation, key_spec, key, key_len, value, value_len, set_flags, ttl_ms);
    quorvelin_client_result_read(result, out);
    return result;
}

QuorvelinNativeResult* quorvelin_client_execute_fields(QuorvelinNativeClient* client,
                                                       uint32_t operation,
                                                       const QuorvelinStructuredField* fields,
                                                       size_t count) QUORVELIN_NOEXCEPT {
    return guarded_export(
        [&] { return quorvelin::native::execute_fields(client, operation, fields, count); });
}

QuorvelinNativeResult* quorvelin_client_execute_unary(QuorvelinNativeClient* client,
                                                      uint32_t operation,
                                                      const uint8_t* canonical_key,
                                                      size_t canonical_key_len) QUORVELIN_NOEXCEPT {
    return guarded_export([&] {
        return quorvelin::native::execute_unary(client, operation, canonical_key,
                                                canonical_key_len);
    });
}

QuorvelinNativeResult* quorvelin_client_execute_scoped(QuorvelinNativeClient* client,
                                                       uint32_t operation, uint64_t namespace_id,
                                                       const uint8_t* item_id, size_t item_id_len,
                                                       const uint8_t* value, size_t value_len,
                                                       uint8_t set_flags,
                                                       uint64_t ttl_ms) QUORVELIN_NOEXCEPT {
    return guarded_export([&] {
        return quorvelin::native::execute_scoped(client, operation, namespace_id, item_id,
                                                 item_id_len, value, value_len, set_flags, ttl_ms);
    });
}

}  // extern "C"

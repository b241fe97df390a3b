/*
 * Turns the operation code, key, value and SET options that a caller passes over the C interface
 * into owned buffers and checked options, or into an error. Raw byte requests are checked by
 * length in validate_operation_inputs and copied by copy_request_buffers, which takes a KeyCopy
 * such as key_copy_for yields. Typed requests pass through checked_typed_request, which
 * build_typed_request runs before it keeps the buffers. Both paths share the predicates on
 * operation codes, so a new code must be placed in each of them. The functions hold no state
 * between calls.
 */
#include "quorvelin/native/exports/request_inputs.hpp"

#include <format>
#include <limits>
#include <utility>

#include "quorvelin/core/budget/caller_buffer.hpp"
#include "quorvelin/core/error/key_error.hpp"
#include "quorvelin/core/item/caller_input_limits.hpp"
#include "quorvelin/core/key/canonical_key.hpp"
#include "quorvelin/core/key/item_id.hpp"
#include "quorvelin/core/request/operation_code.hpp"
#include "quorvelin/native/jobs/input_room.hpp"

namespace quorvelin::native {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace ore = core::operation_request_errors;

constexpr auto NULL_POINTER_TEXT = core::NullPointerText::IsNullForBytes;
constexpr std::string_view KEY_LABEL = "application_key";
constexpr std::string_view VALUE_LABEL = "value";

// Shared by the three places that measure a raw key, so that the refusal reads the same whichever
// one meets it first.
std::string item_id_too_long(std::size_t length) {
    return std::format("item_id must contain at most {} bytes, got {}", core::MAX_ITEM_ID_BYTES,
                       length);
}

// Codes 2, 3, 4 and 16 to 21 address an item, so a raw key is its ID.
bool addresses_item(std::uint32_t operation) {
    // Both ranges are closed and rest on the numeric order of the codes: a code later added
    // between two ends would be taken as addressing an item without any change here.
    return (operation >= QUORVELIN_OPERATION_GET && operation <= QUORVELIN_OPERATION_DELETE) ||
           (operation >= QUORVELIN_OPERATION_GET_JSON && operation <= QUORVELIN_OPERATION_SET_V0);
}

// The flags-byte form: the code's own options, or nothing at all for other codes.
std::expected<core::SetOptions, std::string> options_from_flags(std::uint32_t operation,
                                                                const FfiSetOptions& options) {
    // Only the four SET codes have their flags decoded. For another code even a malformed flags
    // byte gets the plain SET refusal below, not a decoding error.
    if (operation_takes_set_options(operation)) {
        auto converted = set_options_from_ffi(options.set_flags, options.ttl_ms);
        if (!converted) {
            return std::unexpected(core::fmt_operation_request_error(converted.error()));
        }
        return *converted;
    }
    // Zero flags with a zero TTL count as no options, so a GET that fills in the record with zeros
    // passes, while a GET with ttl_ms 5 is refused.
    if (options.set_flags != 0 || options.ttl_ms != 0) {
        return std::unexpected("SET flags and TTL require a SET operation");
    }
    return core::SetOptions{};
}

// The condition form: the range checks come before the code's own rule.
std::expected<core::SetOptions, std::string> options_from_condition(
    std::uint32_t operation, const FfiSetCondition& condition) {
    // The value is compared as passed, before the cast to a byte below could cut it down. This
    // bound is also what allows the result of from_number to be dereferenced without a test.
    if (condition.condition > core::SetCondition::IfPresent.number()) {
        return std::unexpected(std::format("unsupported SET condition {}", condition.condition));
    }
    core::SetOptions options{.condition = *core::SetCondition::from_number(
                                 static_cast<std::uint8_t>(condition.condition))};
    // has_ttl tells a missing TTL from a zero one: when it is 0, ttl_ms is ignored whatever it
    // holds; when it is set, a ttl_ms of 0 is refused.
    if (condition.has_ttl != 0) {
        if (condition.ttl_ms == 0) {
            return std::unexpected("SET TTL must be greater than zero milliseconds");
        }
        // The TTL and its mode are set together, matching the flags form, where a TTL is stored
        // only in ExplicitTtl mode.
        options.ttl_milliseconds = condition.ttl_ms;
        options.expiration_mode = core::ExpirationMode::ExplicitTtl;
    }
    // A code other than SET may still pass this form if it asks for nothing: condition Any and no
    // TTL.
    if (!operation_takes_set_options(operation) &&
        (options.condition != core::SetCondition::Any || options.ttl_milliseconds)) {
        return std::unexpected("SET options require a SET operation");
    }
    return options;
}

}  // namespace

bool operation_code_accepted(std::uint32_t operation) noexcept {
    return (operation >= QUORVELIN_OPERATION_PING &&
            operation <= QUORVELIN_OPERATION_NAMESPACE_DELETE) ||
           (operation >= QUORVELIN_OPERATION_GET_JSON && operation <= QUORVELIN_OPERATION_SET_V0) ||
           operation == QUORVELIN_OPERATION_RECONNECT;
}

bool operation_takes_set_options(std::uint32_t operation) noexcept {
    return operation == QUORVELIN_OPERATION_SET || operation == QUORVELIN_OPERATION_SET_JSON ||
           operation == QUORVELIN_OPERATION_SET_STRUCTURED ||
           operation == QUORVELIN_OPERATION_SET_V0;
}

// Also false for a code that is not accepted at all, so a false here does not prove the operation
// valid; checked_typed_request tests the code first for that reason.
bool operation_refuses_key(std::uint32_t operation) noexcept {
    return operation == QUORVELIN_OPERATION_PING ||
           operation == QUORVELIN_OPERATION_EXPERIMENTAL_STATS ||
           operation == QUORVELIN_OPERATION_EXPERIMENTAL_SYNC ||
           operation == QUORVELIN_OPERATION_RECONNECT;
}

// Builds on operation_refuses_key, so a code that refuses a key refuses a value too. The reverse
// does not hold: GET takes a key but no value.
bool operation_refuses_value(std::uint32_t operation) noexcept {
    return operation_refuses_key(operation) || operation == QUORVELIN_OPERATION_GET ||
           operation == QUORVELIN_OPERATION_DELETE || operation == QUORVELIN_OPERATION_GET_JSON ||
           operation == QUORVELIN_OPERATION_GET_STRUCTURED ||
           operation == QUORVELIN_OPERATION_GET_V0;
}

std::string unsupported_operation_text(std::uint32_t operation) {
    return std::format("unsupported operation {}", operation);
}

// Works from lengths alone and reads no caller memory, so it can run before the pointers are
// checked. It does not test whether the operation code is accepted.
std::expected<void, std::string> validate_operation_inputs(std::uint32_t operation, bool raw,
                                                           std::size_t key_length,
                                                           std::size_t value_length) {
    if (raw && addresses_item(operation) && key_length > core::MAX_ITEM_ID_BYTES) {
        return std::unexpected(item_id_too_long(key_length));
    }
    // The value is tested before the key, so a PING carrying both is refused for its value;
    // checked_typed_request tests them the other way round.
    if (operation_refuses_value(operation) && value_length != 0) {
        return std::unexpected("operation does not accept a value");
    }
    if (operation_refuses_key(operation) && key_length != 0) {
        return std::unexpected("operation does not accept an application key");
    }
    return {};
}

// Never yields KeyCopy::Canonical: a caller that wants the key encoded has to ask
// copy_request_buffers for it directly.
KeyCopy key_copy_for(std::uint32_t operation, bool raw) noexcept {
    return raw && addresses_item(operation) ? KeyCopy::ItemId : KeyCopy::Bytes;
}

// Runs in a fixed order: pointers, total length, budget, then copies, so memory is only taken once
// the budget has admitted it. key_spec is read only for KeyCopy::Canonical.
std::expected<CopiedInputs, std::string> copy_request_buffers(
    const std::uint8_t* key, std::size_t key_length, const std::uint8_t* value,
    std::size_t value_length, const std::shared_ptr<core::RequestBudget>& budget, KeyCopy key_copy,
    std::uint32_t key_spec) {
    // Both pointers are checked before anything is reserved or copied.
    auto key_bytes = core::readable_caller_bytes(key, key_length, KEY_LABEL, NULL_POINTER_TEXT);
    if (!key_bytes) {
        return std::unexpected(std::move(key_bytes.error()));
    }
    auto value_bytes =
        core::readable_caller_bytes(value, value_length, VALUE_LABEL, NULL_POINTER_TEXT);
    if (!value_bytes) {
        return std::unexpected(std::move(value_bytes.error()));
    }
    // Written as a subtraction because the sum itself could wrap. With value_length four below the
    // maximum, a key of 4 bytes passes and one of 5 is refused.
    if (key_length > std::numeric_limits<std::size_t>::max() - value_length) {
        return std::unexpected("FFI input length exceeds the platform address space");
    }
    // The room beside the input goes back as the job starts, unless a raw SET's frame needs it.
    const std::uint64_t input = std::uint64_t{key_length} + value_length;
    // The sum stops at UINT64_MAX instead of wrapping, since a wrapped total would ask the budget
    // for far less than the input needs.
    auto reservation = core::try_reserve_request_budget(
        budget, input > UINT64_MAX - ITEM_REQUEST_ROOM ? UINT64_MAX : input + ITEM_REQUEST_ROOM);
    if (!reservation) {
        return std::unexpected("FFI input admission failed: " +
                               core::fmt_client_error(reservation.error()));
    }
    CopiedInputs copied{.key = {}, .item_id = {}, .value = {}, .reservation = {}};
    if (key_copy == KeyCopy::ItemId) {
        // Measured here as well because item_id_from_short_bytes has no error path of its own in
        // this call. The ID goes into item_id, and key stays empty.
        if (key_length > core::MAX_ITEM_ID_BYTES) {
            return std::unexpected(item_id_too_long(key_length));
        }
        copied.item_id = core::item_id_from_short_bytes(*key_bytes);
    } else if (key_copy == KeyCopy::Canonical) {
        auto canonical = canonical_typed_key(key_spec, *key_bytes);
        if (!canonical) {
            return std::unexpected(std::move(canonical.error()));
        }
        copied.key = std::move(*canonical);
    } else {
        // A failed allocation drops the reservation on its way out.
        auto bytes = core::copy_caller_buffer(*key_bytes, KEY_LABEL);
        if (!bytes) {
            return std::unexpected(std::move(bytes.error()));
        }
        copied.key = std::move(*bytes);
    }
    // Most calls carry no value (every GET and DELETE): nothing to copy then.
    if (!value_bytes->empty()) {
        auto value_copy = core::copy_caller_buffer(*value_bytes, VALUE_LABEL);
        if (!value_copy) {
            return std::unexpected(std::move(value_copy.error()));
        }
        copied.value = std::move(*value_copy);
    }
    // The reservation moves into the result last. On the earlier returns it is still a local and
    // ends with the call; from here it lives as long as the copied inputs.
    copied.reservation = std::move(*reservation);
    return copied;
}

// The byte holds three two-bit fields: condition in bits 0 and 1, expiration in bits 2 and 3,
// eviction in bits 4 and 5. Flags 0x25 give condition 1, expiration 1 and eviction 2.
std::expected<core::SetOptions, core::OperationRequestError> set_options_from_ffi(
    std::uint8_t flags, std::uint64_t ttl_ms) {
    // The error carries only the bits that are not understood: flags 0x45 report 0x40.
    if ((flags & 0xC0) != 0) {
        return std::unexpected(ore::UnknownRequestFlags{static_cast<std::uint8_t>(flags & 0xC0)});
    }
    const std::uint8_t condition = flags & 0x03;
    const std::uint8_t expiration = (flags >> 2) & 0x03;
    const std::uint8_t eviction = (flags >> 4) & 0x03;
    if (condition == 3) {
        return std::unexpected(ore::ConflictingConditions{});
    }
    if (expiration == core::ExpirationMode::ExplicitTtl.number() && ttl_ms == 0) {
        return std::unexpected(ore::TtlRequired{});
    }
    // Tested before the rule on unwanted TTLs, so expiration 3 with a nonzero TTL is reported as
    // invalid options and not as a TTL that is not allowed.
    if (expiration == 3) {
        return std::unexpected(ore::InvalidSetOptions{});
    }
    if (expiration != core::ExpirationMode::ExplicitTtl.number() && ttl_ms != 0) {
        return std::unexpected(ore::TtlNotAllowed{});
    }
    if (eviction == 3) {
        return std::unexpected(ore::InvalidSetOptions{});
    }
    // Each field is now 0, 1 or 2, as 3 was refused above; the unchecked dereferences depend on
    // that.
    core::SetOptions options{
        .condition = *core::SetCondition::from_number(condition),
        .expiration_mode = *core::ExpirationMode::from_number(expiration),
        .eviction_mode = *core::EvictionMode::from_number(eviction),
    };
    if (options.expiration_mode == core::ExpirationMode::ExplicitTtl) {
        options.ttl_milliseconds = ttl_ms;
    }
    return options;
}

std::expected<core::SetOptions, std::string> set_options_for_operation(
    std::uint32_t operation, const FfiSetCondition& condition, const FfiSetOptions& options) {
    // The flags form wins when both records are present, and the condition record is then not even
    // checked.
    if (options.present) {
        return options_from_flags(operation, options);
    }
    if (condition.present) {
        return options_from_condition(operation, condition);
    }
    return core::SetOptions{};
}

std::expected<std::vector<std::uint8_t>, std::string> convert_typed_key(
    std::uint32_t key_spec, std::vector<std::uint8_t> key, bool raw) {
    // A raw key is returned as it came, only bounded in length, and key_spec is not looked at, so
    // an unsupported one goes unnoticed here.
    if (raw) {
        if (key.size() > core::MAX_ITEM_ID_BYTES) {
            return std::unexpected(item_id_too_long(key.size()));
        }
        return key;
    }
    return canonical_typed_key(key_spec, key);
}

std::expected<std::vector<std::uint8_t>, std::string> canonical_typed_key(
    std::uint32_t key_spec, std::span<const std::uint8_t> key) {
    core::KeyType key_type = core::KeyType::Text;
    switch (key_spec) {
        case QUORVELIN_KEY_SPEC_TEXT:
            key_type = core::KeyType::Text;
            break;
        case QUORVELIN_KEY_SPEC_BYTES:
            key_type = core::KeyType::Bytes;
            break;
        case QUORVELIN_KEY_SPEC_INTEGER:
            key_type = core::KeyType::Integer;
            break;
        default:
            return std::unexpected(std::format("unsupported key specification {}", key_spec));
    }
    // The key type comes from the caller's key_spec, but the core KeySpec is fixed to
    // NamespaceHash for all three types.
    auto canonical =
        core::canonical_key_from_application_key(key_type, core::KeySpec::NamespaceHash, key);
    if (!canonical) {
        return std::unexpected(core::fmt_key_error(canonical.error()));
    }
    // The move is spelled out because a member of a local is not moved by a plain return and would
    // be copied.
    return std::move(canonical->encoded);
}

// Takes only whether the key and value are empty, so a request can be checked without handing over
// its bytes. The first failure decides the text: code, options, key, then value.
std::expected<core::SetOptions, std::string> checked_typed_request(std::uint32_t operation,
                                                                   bool key_empty, bool value_empty,
                                                                   const FfiSetCondition& condition,
                                                                   const FfiSetOptions& options) {
    if (!operation_code_accepted(operation)) {
        return std::unexpected(unsupported_operation_text(operation));
    }
    auto set_options = set_options_for_operation(operation, condition, options);
    if (!set_options) {
        return std::unexpected(std::move(set_options.error()));
    }
    if (operation_refuses_key(operation) && !key_empty) {
        return std::unexpected("operation does not accept an application key");
    }
    if (operation_refuses_value(operation) && !value_empty) {
        return std::unexpected("operation does not accept a value");
    }
    if (!operation_takes_set_options(operation) && *set_options != core::SetOptions{}) {
        return std::unexpected("SET options require a SET operation");
    }
    return *set_options;
}

std::expected<TypedRequest, std::string> build_typed_request(std::uint32_t operation,
                                                             std::vector<std::uint8_t> key,
                                                             std::vector<std::uint8_t> value,
                                                             const FfiSetCondition& condition,
                                                             const FfiSetOptions& options) {
    // Emptiness is read before the buffers are moved below. On a refusal both buffers, taken by
    // value, are freed with the call.
    auto set_options =
        checked_typed_request(operation, key.empty(), value.empty(), condition, options);
    if (!set_options) {
        return std::unexpected(std::move(set_options.error()));
    }
    return TypedRequest{.operation = operation,
                        .key = std::move(key),
                        .value = std::move(value),
                        .set_options = *set_options};
}

std::expected<std::vector<std::uint8_t>, NativeResult> copy_structured_field(
    const QuorvelinStructuredField* fields, std::size_t count, std::size_t index,
    std::string_view label, StructuredFieldRole role) {
    // Nothing is read through fields until the index is known to be inside it: with a count of 2,
    // index 2 gets the same answer as a field marked absent.
    if (fields == nullptr || index >= count) {
        return std::unexpected(
            invalid_argument_result(std::format("structured {} field must be present", label)));
    }
    const QuorvelinStructuredField& field = fields[index];
    if (field.present == 0) {
        return std::unexpected(
            invalid_argument_result(std::format("structured {} field must be present", label)));
    }
    // Comes before the length check, so a field that fails both is reported as an invalid
    // argument, while one that is only too long gets the core's own client error.
    auto bytes = core::readable_caller_bytes(field.data, field.len, label, NULL_POINTER_TEXT);
    if (!bytes) {
        return std::unexpected(invalid_argument_result(std::move(bytes.error())));
    }
    // Too long to be valid: refused as the operation would refuse it, before any copy.
    const auto fits = role == StructuredFieldRole::StructuredValue
                          ? core::check_structured_value_length(field.len)
                          : core::check_canonical_key_length(field.len);
    if (!fits) {
        return std::unexpected(client_error_result(fits.error()));
    }
    auto copy = core::copy_caller_buffer(*bytes, label);
    if (!copy) {
        return std::unexpected(invalid_argument_result(std::move(copy.error())));
    }
    return std::move(*copy);
}

}  // namespace quorvelin::native

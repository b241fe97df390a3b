/*
 * Builds the records that the scripting calls answer with, and copies caller buffers for them.
 * Errors flow through python_error_result, which pairs the error's display text with the kind
 * chosen by python_error_kind; plain texts go through python_failure and are always of kind Error.
 * Both end in python_result.
 */
#include <utility>

#include "quorvelin/core/budget/caller_buffer.hpp"
#include "quorvelin/scripting/python_client.hpp"

namespace quorvelin::scripting {
namespace {

// A size limit of the value format, also the structured codec's own limits that reach the
// caller wrapped in the value error.
bool is_value_size_limit(const core::ValueError& error) {
    namespace ve = core::value_errors;
    // A wrapped codec error is judged by its inner error alone: its resource limit counts as a
    // size limit, its other errors do not.
    if (const auto* structured = error.get_if<ve::Structured>()) {
        return structured->error.get_if<value::structured_value_errors::ResourceLimit>() != nullptr;
    }
    return error.get_if<ve::ResourceLimit>() != nullptr ||
           error.get_if<ve::EncodedValueTooLarge>() != nullptr ||
           error.get_if<ve::DecodedValueTooLarge>() != nullptr;
}

}  // namespace

// Leaves the client pointer null; python_connect fills it in afterwards.
PythonResultPtr python_result(QuorvelinResultKind kind, std::vector<std::uint8_t> data) {
    auto result = std::make_unique<PythonResult>();
    result->data = std::move(data);
    result->kind = kind;
    return result;
}

PythonResultPtr python_failure(std::string_view text) {
    return python_result(QUORVELIN_RESULT_KIND_ERROR,
                         std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Server errors are settled by their status code: Overloaded gives ResourceExhausted, for example,
// while a code outside the three listed gives Error.
QuorvelinResultKind python_error_kind(const core::ClientError& error) {
    namespace ce = core::client_errors;
    using protocol::ResponseStatus;
    if (error.get_if<ce::ResponseTooLarge>() != nullptr ||
        error.get_if<ce::ResourceLimit>() != nullptr) {
        return QUORVELIN_RESULT_KIND_RESOURCE_EXHAUSTED;
    }
    if (const auto* server = error.get_if<ce::Server>()) {
        const bool limit = server->code == ResponseStatus::TooLarge ||
                           server->code == ResponseStatus::Overloaded ||
                           server->code == ResponseStatus::NoCapacity;
        return limit ? QUORVELIN_RESULT_KIND_RESOURCE_EXHAUSTED : QUORVELIN_RESULT_KIND_ERROR;
    }
    if (error.get_if<ce::AmbiguousOutcome>() != nullptr) {
        return QUORVELIN_RESULT_KIND_OUTCOME_UNKNOWN;
    }
    // The native records report these as plain errors; the scripting host keeps them limits.
    if (const auto* value = error.get_if<ce::Value>();
        value != nullptr && is_value_size_limit(value->error)) {
        return QUORVELIN_RESULT_KIND_RESOURCE_EXHAUSTED;
    }
    return QUORVELIN_RESULT_KIND_ERROR;
}

PythonResultPtr python_error_result(const core::ClientError& error) {
    const std::string text = core::fmt_client_error(error);
    return python_result(python_error_kind(error),
                         std::vector<std::uint8_t>(text.begin(), text.end()));
}

// The order matters: the pointer check comes first, then the length check, and the copy last, so
// an oversized buffer is refused before memory is allocated for it.
std::expected<std::vector<std::uint8_t>, PythonResultPtr> copy_caller_bytes(
    const std::uint8_t* pointer, std::size_t length, std::string_view label, LengthCheck fits) {
    auto bytes =
        core::readable_caller_bytes(pointer, length, label, core::NullPointerText::MustNotBeNull);
    if (!bytes) {
        return std::unexpected(python_failure(bytes.error()));
    }
    // An empty buffer skips the length check, so whether an empty key or value is acceptable is
    // left to the operation.
    if (fits != nullptr && length != 0) {
        if (auto checked = fits(length); !checked) {
            return std::unexpected(python_error_result(checked.error()));
        }
    }
    auto copy = core::copy_caller_buffer(*bytes, label);
    if (!copy) {
        return std::unexpected(python_failure(copy.error()));
    }
    // The returned type has another error type than copy, so the vector itself is moved out, which
    // avoids a second copy of the bytes.
    return std::move(*copy);
}

}  // namespace quorvelin::scripting

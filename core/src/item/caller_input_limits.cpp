/*
 * Judges a caller's key or structured value by its byte length alone, so neither check needs the
 * bytes themselves. Both compare against one bound, taken from the default codec limits.
 */
#include "quorvelin/core/item/caller_input_limits.hpp"

#include "quorvelin/core/budget/value_codec_limits.hpp"
#include "quorvelin/core/error/value_error.hpp"
#include "quorvelin/core/key/canonical_key.hpp"

namespace quorvelin::core {
namespace {

// Every codec is built with the default limits, so this is the structured decoder's bound.
std::uint64_t structured_value_bytes() {
    return structured_value_limits(ValueCodecLimits{}).bytes;
}

}  // namespace

// Success means only that the length is within the structured decoder's bound; a length equal to
// the bound passes.
std::expected<void, ClientError> check_canonical_key_length(std::uint64_t length) {
    if (length > structured_value_bytes()) {
        return std::unexpected(client_error_from_key_error(
            key_errors::TooLarge{.size = length, .maximum = MAX_CANONICAL_KEY_BYTES}));
    }
    return {};
}

// The bound is read once, so the limit named in the error is the one that was compared.
std::expected<void, ClientError> check_structured_value_length(std::uint64_t length) {
    const std::uint64_t limit = structured_value_bytes();
    if (length > limit) {
        return std::unexpected(client_error_from_value_error(
            value_errors::Structured{value::structured_value_errors::ResourceLimit{
                .resource = value::StructuredValueLimitKind::Bytes,
                .limit = limit,
                .actual = length}}));
    }
    return {};
}

}  // namespace quorvelin::core

/*
 * Turns a caller's raw pointer and length into a span, or into the words of a refusal when the
 * pointer is null although the length is not zero. The words are built in one cold helper, so an
 * accepted buffer costs little more than two comparisons.
 */
#include "quorvelin/core/budget/caller_buffer.hpp"

#include <format>

namespace quorvelin::core {

namespace {

// Every call checks its buffers; only a refusal builds words, out of line and cold.
[[gnu::cold, gnu::noinline]] std::string null_pointer_words(std::size_t length,
                                                            std::string_view label,
                                                            NullPointerText text) {
    if (text == NullPointerText::MustNotBeNull) {
        return std::format("{} pointer must not be null for a non-empty buffer", label);
    }
    return std::format("{} pointer is null for {} bytes", label, length);
}

}  // namespace

std::optional<std::string> null_pointer_refusal(const std::uint8_t* pointer, std::size_t length,
                                                std::string_view label, NullPointerText text) {
    // Null with length 0 passes as an empty buffer; null with length 5 is refused.
    if (pointer != nullptr || length == 0) [[likely]] {
        return std::nullopt;
    }
    return null_pointer_words(length, label, text);
}

std::expected<std::span<const std::uint8_t>, std::string> readable_caller_bytes(
    const std::uint8_t* pointer, std::size_t length, std::string_view label, NullPointerText text) {
    if (auto refused = null_pointer_refusal(pointer, length, label, text)) {
        return std::unexpected(std::move(*refused));
    }
    return std::span<const std::uint8_t>(pointer, length);
}

// Only words the failure; the caller that failed to allocate decides how to report it.
std::string allocation_refusal(std::size_t length, std::string_view label) {
    return std::format("failed to allocate {} bytes for {}", length, label);
}

}  // namespace quorvelin::core

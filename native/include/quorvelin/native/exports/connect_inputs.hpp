#pragma once

// The connect exports' reading of their arguments: every check runs on the caller's thread,
// in a fixed order, before any thread is started; the first failure is the text of the
// connect's failure record.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelin/core/key/client_keys.hpp"
#include "quorvelin/native/records/native_result.hpp"
#include "quorvelin/quorvelin_client.h"

namespace quorvelin::native {

// A value_keys count from which the entries could not fit in 2^63 - 1 bytes.
inline constexpr std::size_t MAX_VALUE_KEY_ENTRIES = 0x555555555555555;

// The flags a transport selector stands for.
struct TransportFlags {
    std::uint8_t use_tls_over_tcp = 0;
    std::uint8_t verify_server = 1;
    bool pipelined = false;
};
// Bit 0 picks TLS over TCP; selectors below 2 verify the server against the caller's roots
// (2 and 3 still verify it, against the platform's); QUORVELIN_TRANSPORT_PIPELINED added to
// 1 or 3 pipelines. Any other selector: none.
std::optional<TransportFlags> transport_flags(std::uint32_t selector) noexcept;

// Length 0: empty (the pointer is not read). NULL with a length: "{label} pointer is null for
// {length} bytes".
std::expected<std::vector<std::uint8_t>, std::string> copy_bytes_argument(
    const std::uint8_t* pointer, std::size_t length, std::string_view label);
// As copy_bytes_argument, then "{label} is not valid UTF-8: {why}".
std::expected<std::string, std::string> copy_utf8_argument(const std::uint8_t* pointer,
                                                           std::size_t length,
                                                           std::string_view label);
// Length 0: no keys; else exactly 32 bytes, from which the item-ID and value roots are derived.
std::expected<std::optional<core::ClientKeys>, std::string> read_client_root_key(
    const std::uint8_t* pointer, std::size_t length);

// The Connected record, or the connect's failure text.
std::expected<NativeResult, std::string> connect_native_client(
    const QuorvelinNativeConnectOptions& options, TransportFlags flags);
std::expected<NativeResult, std::string> connect_native_client_with_keyring(
    const QuorvelinKeyringOptions& options, TransportFlags flags);

}  // namespace quorvelin::native

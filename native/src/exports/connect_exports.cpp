// The connect exports, the interface version, the connection-state read and the client free.
#include <atomic>
#include <format>
#include <memory>

#include "quorvelin/native/client/native_client.hpp"
#include "quorvelin/native/exports/connect_inputs.hpp"
#include "quorvelin/native/exports/export_guard.hpp"
#include "quorvelin/quorvelin_client.h"

namespace nv = quorvelin::native;

namespace {

// Kept apart from the keyring text so that the caller can tell which of the two records was null.
constexpr std::string_view kNullOptions = "connect options pointer must not be null";
constexpr std::string_view kNullKeyringOptions = "keyring connect options pointer must not be null";

// Folds the two ways a connect can fail into one result. An error string, whether from a bad
// argument or from a worker that could not be spawned, becomes an invalid-argument result; a
// NativeResult is passed on as it stands.
nv::NativeResult connect_outcome(std::expected<nv::NativeResult, std::string> outcome) {
    return outcome ? std::move(*outcome) : nv::invalid_argument_result(outcome.error());
}

// Names the whole selector as the caller passed it, pipelined bit included, and not just the part
// that failed to match.
nv::NativeResult unsupported_selector(std::uint32_t selector) {
    return nv::invalid_argument_result(std::format("unsupported transport selector {}", selector));
}

// The shared body of the plain connects. It may throw, for instance from std::format, so it has to
// run inside guarded_export: the exports are noexcept, and an exception that left one would end
// the process.
nv::NativeResult connect_options(const QuorvelinNativeConnectOptions* options,
                                 std::uint32_t selector) {
    // Must come first, since the record is dereferenced below. A call with both a null record and
    // a bad selector is therefore told about the record.
    if (options == nullptr)
        return nv::invalid_argument_result(kNullOptions);
    const auto flags = nv::transport_flags(selector);
    if (!flags)
        return unsupported_selector(selector);
    return connect_outcome(nv::connect_native_client(*options, *flags));
}

// The keyring twin of connect_options, with the same order of checks. The base record inside
// `options` is checked for null further down, in connect_native_client_with_keyring.
nv::NativeResult connect_keyring(const QuorvelinKeyringOptions* options, std::uint32_t selector) {
    if (options == nullptr)
        return nv::invalid_argument_result(kNullKeyringOptions);
    const auto flags = nv::transport_flags(selector);
    if (!flags)
        return unsupported_selector(selector);
    return connect_outcome(nv::connect_native_client_with_keyring(*options, *flags));
}

}  // namespace

extern "C" {

// Fixed when the library is built, so a caller can compare it with the constant in the header it
// was compiled against.
uint32_t quorvelin_client_abi_version(void) noexcept {
    return QUORVELIN_NATIVE_ABI_VERSION;
}

// The three zeros ahead of the timeouts are encryption_profile, retry_max_attempts and
// max_in_flight, in that order. The last two become 2 attempts and 256 requests in connect_with. A
// zero timeout has no such default and is refused.
QuorvelinNativeResult* quorvelin_client_connect(
    const uint8_t* address, size_t address_len, const uint8_t* server_name, size_t server_name_len,
    const uint8_t* certificate, size_t certificate_len, const uint8_t* data_protection_key,
    size_t data_protection_key_len, uint8_t compression_enabled, uint32_t compression_level,
    uint64_t compression_min_bytes, uint64_t compression_min_savings, uint64_t connect_timeout_ms,
    uint64_t request_timeout_ms) noexcept {
    // No client identity, profile 0 (Robust with a key), default retries and in-flight limit.
    return quorvelin_client_connect_ex(
        address, address_len, server_name, server_name_len, certificate, certificate_len, nullptr,
        0, nullptr, 0, data_protection_key, data_protection_key_len, compression_enabled,
        compression_level, compression_min_bytes, compression_min_savings, 0, 0, 0,
        connect_timeout_ms, request_timeout_ms);
}

// Packs the flat arguments into the record the other connects take, so that both forms go through
// the same checks. The record only borrows the caller's pointers, which must stay readable until
// the call returns; what the client keeps is copied or derived during the connect.
QuorvelinNativeResult* quorvelin_client_connect_ex(
    const uint8_t* address, size_t address_len, const uint8_t* server_name, size_t server_name_len,
    const uint8_t* certificate, size_t certificate_len, const uint8_t* client_certificate_chain,
    size_t client_certificate_chain_len, const uint8_t* client_private_key,
    size_t client_private_key_len, const uint8_t* data_protection_key,
    size_t data_protection_key_len, uint8_t compression_enabled, uint32_t compression_level,
    uint64_t compression_min_bytes, uint64_t compression_min_savings, uint32_t encryption_profile,
    uint64_t retry_max_attempts, uint64_t max_in_flight, uint64_t connect_timeout_ms,
    uint64_t request_timeout_ms) noexcept {
    // Designated initialisers have to follow the record's declaration order, which differs from
    // the parameter order: the timeouts precede retries and the in-flight limit here. The
    // parameters are runs of the same integer type, so a swapped pair would compile unnoticed.
    const QuorvelinNativeConnectOptions options{
        .address = address,
        .address_len = address_len,
        .server_name = server_name,
        .server_name_len = server_name_len,
        .certificate = certificate,
        .certificate_len = certificate_len,
        .client_certificate_chain = client_certificate_chain,
        .client_certificate_chain_len = client_certificate_chain_len,
        .client_private_key = client_private_key,
        .client_private_key_len = client_private_key_len,
        .data_protection_key = data_protection_key,
        .data_protection_key_len = data_protection_key_len,
        .compression_enabled = compression_enabled,
        .compression_level = compression_level,
        .compression_min_bytes = compression_min_bytes,
        .compression_min_savings = compression_min_savings,
        .encryption_profile = encryption_profile,
        .connect_timeout_ms = connect_timeout_ms,
        .request_timeout_ms = request_timeout_ms,
        .retry_max_attempts = retry_max_attempts,
        .max_in_flight = max_in_flight,
    };
    // The lambda refers to the local record, so it has to finish before this function returns.
    return nv::guarded_export([&] { return connect_options(&options, QUORVELIN_TRANSPORT_QUIC); });
}

QuorvelinNativeResult* quorvelin_client_connect_with_options(
    const QuorvelinNativeConnectOptions* options) noexcept {
    return nv::guarded_export([&] { return connect_options(options, QUORVELIN_TRANSPORT_QUIC); });
}

// An unknown selector comes back as an invalid-argument result, with no worker spawned.
QuorvelinNativeResult* quorvelin_client_connect_transport(
    const QuorvelinNativeConnectOptions* options, uint32_t transport_selector) noexcept {
    return nv::guarded_export([&] { return connect_options(options, transport_selector); });
}

QuorvelinNativeResult* quorvelin_client_connect_with_keyring_options(
    const QuorvelinKeyringOptions* options) noexcept {
    return nv::guarded_export([&] { return connect_keyring(options, QUORVELIN_TRANSPORT_QUIC); });
}

// The selector is read by the same transport_flags as the plain form, so a given value picks the
// same transport in both.
QuorvelinNativeResult* quorvelin_client_connect_with_keyring_options_transport(
    const QuorvelinKeyringOptions* options, uint32_t transport_selector) noexcept {
    return nv::guarded_export([&] { return connect_keyring(options, transport_selector); });
}

uint32_t quorvelin_client_connection_state(const QuorvelinNativeClient* client) noexcept {
    if (client == nullptr)
        return QUORVELIN_CONNECTION_STATE_INVALID;
    // A forked child has no connection of its own to report.
    if (!client->origin.is_current())
        return QUORVELIN_CONNECTION_STATE_CLOSED;
    // Taken without a lock, so the state may have moved on by the time the caller looks at it. The
    // acquire order makes visible whatever a writer stored before releasing this value.
    return client->connection_state->load(std::memory_order_acquire);
}

void quorvelin_client_free(QuorvelinNativeClient* client) noexcept {
    // The handle's destructor runs the stop sequence, then drops the queued jobs unrun.
    nv::free_client(client);
}

}  // extern "C"

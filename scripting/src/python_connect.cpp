/*
 * Turns a caller's address bytes into a connected client record. The bytes are copied, checked as
 * UTF-8, parsed as a socket address and made an endpoint, and then a new runtime drives the
 * connect task to its end on the calling thread. A step that fails returns its error record at
 * once, so a client is built only after the connection stands.
 */
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorvelin/core/client/connect.hpp"
#include "quorvelin/core/tls/alpn_profile.hpp"
#include "quorvelin/core/transport/quic_readiness/quic_readiness_transport.hpp"
#include "quorvelin/protocol/internal_fault.hpp"
#include "quorvelin/runtime/socket_address.hpp"
#include "quorvelin/scripting/python_client.hpp"
#include "quorvelin/value/utf8.hpp"

namespace quorvelin::scripting {

core::ClientOptions scripting_host_options(core::Endpoint endpoint, core::ClientKeys keys) {
    core::ClientOptions options =
        core::default_client_options(std::move(endpoint), std::move(keys));
    // Version 1 alone is listed, and the input is constant, so a refusal here is a broken
    // invariant and not a caller's error.
    const std::array<std::uint32_t, 1> versions{1};
    auto alpn = core::alpn_profile_from_versions(versions, 1);
    if (!alpn) {
        internal_fault("the generated Vesk 0 ALPN profile must be valid");
    }
    options = core::options_with_alpn_profile(std::move(options), std::move(*alpn));
    options =
        core::options_with_server_trust(std::move(options), core::server_trust::SkipVerification{});
    // A reference into options, so the settings below land in the value returned.
    core::ValueProtectionOptions& protection = options.value_protection;
    protection.compression.mode = core::ValueCompression::Uncompressed;
    protection.profile = core::ProtectionProfile::Unprotected;
    protection.encryption_profile_explicit = true;
    return options;
}

PythonResultPtr python_connect(const std::uint8_t* address, std::size_t address_length) {
    auto copied = copy_caller_bytes(address, address_length, "address");
    if (!copied) {
        return std::move(copied.error());
    }
    if (const auto invalid = value::first_utf8_fault(*copied)) {
        return python_failure("address must be valid UTF-8: " + value::fmt_utf8_fault(*invalid));
    }
    // The view borrows the bytes of copied, which must outlive the parse.
    const std::string_view text(reinterpret_cast<const char*>(copied->data()), copied->size());
    const std::optional<runtime::SocketAddress> socket_address =
        runtime::SocketAddress::parse(text);
    if (!socket_address) {
        return python_failure("invalid server address: invalid socket address syntax");
    }
    auto endpoint = core::endpoint_from_socket_address(*socket_address, "localhost");
    if (!endpoint) {
        return python_error_result(endpoint.error());
    }
    auto created = runtime::ReadinessRuntime::create();
    if (!created) {
        return python_failure("failed to create client runtime: " + created.error().message());
    }
    std::unique_ptr<runtime::ReadinessRuntime> client_runtime = std::move(*created);

    core::ClientOptions options = scripting_host_options(
        std::move(*endpoint), core::derive_client_keys(scripting_host_root_key()));
    // Later operations block on this same runtime, which is why it moves into the client below. On
    // failure, connected is destroyed before client_runtime, being declared after it.
    auto connected = client_runtime->block_on(core::connect_client(
        std::make_shared<core::QuicReadinessTransport>(core::quic_engine_from_environment()),
        std::move(options)));
    if (!connected) {
        return python_error_result(connected.error());
    }

    auto client = std::make_unique<PythonClient>();
    client->runtime = std::move(client_runtime);
    client->client_core = std::move(connected->core);
    client->key_context = std::move(connected->key_context);
    // The record is allocated while the unique_ptr still owns the client; release comes once there
    // is a record to hold the pointer. That pointer is raw, so freeing the record does not free
    // the client.
    PythonResultPtr result = python_result(QUORVELIN_RESULT_KIND_CONNECTED);
    result->client = client.release();
    return result;
}

}  // namespace quorvelin::scripting

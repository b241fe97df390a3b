// Client cores connected to the in-process test server on each transport the benchmarks
// compare: TLS over TCP on the readiness runtime, QUIC on each runtime.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "quorvelin/core/client/connect.hpp"
#include "quorvelin/core/tls/certificate_input.hpp"
#include "quorvelin/core/transport/quic_completion/quic_completion_transport.hpp"
#include "quorvelin/core/transport/quic_readiness/quic_readiness_transport.hpp"
#include "quorvelin/core/transport/tcp/tls_over_tcp.hpp"
#include "quorvelin/runtime/completion_runtime.hpp"
#include "quorvelin/runtime/readiness_runtime.hpp"
#include "quorvelin/testserver/server.hpp"

namespace quorvelin::bench {

// Three flavor structs share one set of static members, and `ConnectedClient` picks its runtime,
// transport and server port from them at compile time, so a benchmark switches transport by
// changing one template argument. Constructing a client creates the runtime, builds the TLS
// configuration from the test server's CA file, then drives the connect to its end on that
// runtime. A failure in either of the last two steps leaves `core` null and its text in `failure`,
// so callers check before they use `core`. Teardown runs in the opposite order.
struct TlsOverTcp {
    static constexpr const char* name = "TLS over TCP (readiness)";
    static constexpr bool quic = false;
    static std::unique_ptr<runtime::Scheduler> runtime() {
        return std::move(runtime::ReadinessRuntime::create().value());
    }
    static std::shared_ptr<const core::Transport> transport() {
        return std::make_shared<core::TlsOverTcpTransport>();
    }
    static std::uint16_t port(const testserver::TestServer& server) { return server.tcp_port(); }
};
struct QuicReadiness {
    static constexpr const char* name = "QUIC (readiness)";
    static constexpr bool quic = true;
    static std::unique_ptr<runtime::Scheduler> runtime() {
        return std::move(runtime::ReadinessRuntime::create().value());
    }
    static std::shared_ptr<const core::Transport> transport() {
        return std::make_shared<core::QuicReadinessTransport>(core::quic_engine_from_environment());
    }
    static std::uint16_t port(const testserver::TestServer& server) { return server.quic_port(); }
};
struct QuicCompletion {
    static constexpr const char* name = "QUIC (completion)";
    static constexpr bool quic = true;
    static std::unique_ptr<runtime::Scheduler> runtime() {
        return std::move(runtime::CompletionRuntime::create().value());
    }
    static std::shared_ptr<const core::Transport> transport() {
        return std::make_shared<core::QuicCompletionTransport>(
            core::quic_engine_from_environment());
    }
    static std::uint16_t port(const testserver::TestServer& server) { return server.quic_port(); }
};

// A file that cannot be opened gives an empty vector rather than an error, because the iterator of
// a failed stream already equals the end iterator.
inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
}

// A runtime and a client core connected to `server` on the flavor's transport, or the
// reason there is none; at most `max_in_flight` requests at once.
template <class Flavor>
struct ConnectedClient {
    // Declared before `core`, since the constructor's initializer list creates it and the connect
    // below runs on it.
    std::unique_ptr<runtime::Scheduler> runtime;
    // Stays null when the constructor returns early.
    std::shared_ptr<core::ClientCore> core;
    std::string failure;

    explicit ConnectedClient(const testserver::TestServer& server, std::uint64_t max_in_flight = 16)
        : runtime(Flavor::runtime()) {
        using namespace quorvelin::core;
        auto tls = build_tls_client_config(
            server_trust::Custom{parse_certificate_input(read_file(server.ca_path())).value()},
            std::nullopt, generated_alpn_profile());
        if (!tls) {
            failure = fmt_client_error(tls.error());
            return;
        }
        const std::uint16_t port = Flavor::port(server);
        // Apart from the port, the plan is the same for every flavor, so a measured difference
        // comes from the runtime and the transport. The TCP or UDP peer is the numeric loopback
        // address, while `server_name` is given separately as "localhost".
        CoreConnectPlan plan{
            .host = "127.0.0.1",
            .port = port,
            .address = runtime::SocketAddress::ipv4_loopback(port),
            .max_in_flight_bytes = 67'108'883,
            .settings =
                ClientCoreSettings{
                    .tls_setup = std::move(*tls),
                    .server_name = "localhost",
                    .server_address = {},
                    .alpn_profile = generated_alpn_profile(),
                    .connect_timeout = {10, 0},
                    .request_timeout = {10, 0},
                    .max_attempts = 1,
                    .max_in_flight = max_in_flight,
                },
        };
        // Blocks the constructing thread until the connect has succeeded or failed, so no
        // half-connected client is ever handed to a benchmark.
        auto connected = runtime->block_on(connect_core(Flavor::transport(), std::move(plan)));
        if (!connected) {
            failure = fmt_client_error(connected.error());
            return;
        }
        core = std::move(*connected);
    }

    // The core goes first, while the runtime it was connected on still exists. `reset` drops only
    // this reference: a copy of `core` kept elsewhere would outlive the runtime.
    ~ConnectedClient() {
        core.reset();
        runtime.reset();
    }
};

}  // namespace quorvelin::bench

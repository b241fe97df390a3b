/*
 * Gives each way of reaching the server the same static shape, so a fixture template such as
 * TestServerCores can take any of them as its parameter. The fixture gets its runtime, its
 * transport and the port to dial from one type, which keeps the three matched. The type lists feed
 * typed tests, and FlavorNames labels their instances.
 */
#pragma once

// The three ways a client reaches the test server: a transport, the runtime that drives
// it, and the server port it dials.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

#include "quorvelin/core/error/transport_backend.hpp"
#include "quorvelin/core/transport/quic_completion/quic_completion_transport.hpp"
#include "quorvelin/core/transport/quic_readiness/quic_readiness_transport.hpp"
#include "quorvelin/core/transport/tcp/tls_over_tcp.hpp"
#include "quorvelin/runtime/completion_runtime.hpp"
#include "quorvelin/runtime/readiness_runtime.hpp"
#include "quorvelin/testserver/server.hpp"

namespace quorvelin::core::e2e {

// Has no kBackend, so a typed test that reads it can run over QuicFlavors but does not compile
// over AllFlavors.
struct TlsOverTcp {
    using Runtime = runtime::ReadinessRuntime;
    static std::shared_ptr<const Transport> make_transport() {
        return std::make_shared<TlsOverTcpTransport>();
    }
    static std::uint16_t port(const testserver::TestServer& server) { return server.tcp_port(); }
};

struct Readiness {
    using Runtime = runtime::ReadinessRuntime;
    static constexpr TransportBackend kBackend = TransportBackend::QuicReadiness;
    static std::shared_ptr<const Transport> make_transport() {
        // The engine is looked up again for each transport made, not once per process.
        return std::make_shared<QuicReadinessTransport>(quic_engine_from_environment());
    }
    static std::uint16_t port(const testserver::TestServer& server) { return server.quic_port(); }
};

// Dials the same server port as Readiness; the two differ only on the client's side.
struct Completion {
    using Runtime = runtime::CompletionRuntime;
    static constexpr TransportBackend kBackend = TransportBackend::QuicCompletion;
    static std::shared_ptr<const Transport> make_transport() {
        return std::make_shared<QuicCompletionTransport>(quic_engine_from_environment());
    }
    static std::uint16_t port(const testserver::TestServer& server) { return server.quic_port(); }
};

using QuicFlavors = ::testing::Types<Readiness, Completion>;
using AllFlavors = ::testing::Types<TlsOverTcp, Readiness, Completion>;

// GoogleTest passes the type's index, which is not needed here. The last branch takes every
// remaining type, so a new flavor would be labelled Completion until it has a branch of its own.
struct FlavorNames {
    template <class T>
    static std::string GetName(int) {
        if constexpr (std::is_same_v<T, TlsOverTcp>) {
            return "TlsOverTcp";
        } else if constexpr (std::is_same_v<T, Readiness>) {
            return "Readiness";
        } else {
            return "Completion";
        }
    }
};

}  // namespace quorvelin::core::e2e

#pragma once

// The three ways a client reaches the test server, for tests that run one table of cases
// on each: TLS over TCP on the readiness runtime, and QUIC on either runtime.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

#include "quorvelin/core/transport/quic_completion/quic_completion_transport.hpp"
#include "quorvelin/core/transport/quic_readiness/quic_readiness_transport.hpp"
#include "quorvelin/core/transport/tcp/tls_over_tcp.hpp"
#include "quorvelin/runtime/completion_runtime.hpp"
#include "quorvelin/runtime/readiness_runtime.hpp"
#include "quorvelin/testserver/server.hpp"

namespace quorvelin::core::e2e {

struct TlsOverTcpFlavor {
    using Runtime = runtime::ReadinessRuntime;
    static std::shared_ptr<const Transport> make_transport() {
        return std::make_shared<TlsOverTcpTransport>();
    }
    static std::uint16_t port(const testserver::TestServer& server) { return server.tcp_port(); }
};

struct QuicReadinessFlavor {
    using Runtime = runtime::ReadinessRuntime;
    static std::shared_ptr<const Transport> make_transport() {
        return std::make_shared<QuicReadinessTransport>();
    }
    static std::uint16_t port(const testserver::TestServer& server) { return server.quic_port(); }
};

struct QuicCompletionFlavor {
    using Runtime = runtime::CompletionRuntime;
    static std::shared_ptr<const Transport> make_transport() {
        return std::make_shared<QuicCompletionTransport>();
    }
    static std::uint16_t port(const testserver::TestServer& server) { return server.quic_port(); }
};

using AllTransports = ::testing::Types<TlsOverTcpFlavor, QuicReadinessFlavor, QuicCompletionFlavor>;

struct TransportNames {
    template <class T>
    static std::string GetName(int) {
        if constexpr (std::is_same_v<T, TlsOverTcpFlavor>) {
            return "TlsOverTcp";
        } else if constexpr (std::is_same_v<T, QuicReadinessFlavor>) {
            return "QuicReadiness";
        } else {
            return "QuicCompletion";
        }
    }
};

}  // namespace quorvelin::core::e2e

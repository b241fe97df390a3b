/*
 * Pins how transport failures are worded and how they turn into the error a client sees. Failures
 * are built with the transport_failure_ helpers, passed through
 * client_error_from_transport_failure and compared as whole ClientError values, in places also as
 * formatted text. The kind of failure decides which error comes out and which of its fields are
 * kept. Durations have a table of their own, since the message of a timeout embeds one.
 */
#include "quorvelin/core/transport/transport_failure.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <system_error>

#include "quorvelin/core/tls/tls_policy.hpp"

namespace quorvelin::core {
namespace {

using namespace std::chrono_literals;

// The unit is the largest one in which the value is at least 1, and the rest follows as a decimal
// fraction without trailing zeros. So 12500ns gives 12.5µs and 1'500'001ns gives 1.500001ms.
TEST(TransportFailure, DurationsInTheirLargestUnit) {
    struct Case {
        std::chrono::nanoseconds duration;
        const char* text;
    };
    // The rows sit on both sides of each unit change. Nothing is rounded up into the next unit:
    // 999'999'999ns stays 999.999999ms. Seconds are the largest unit, so an hour reads 3600s, and
    // zero falls back to ns.
    const Case cases[] = {
        {0ns, "0ns"},
        {800ns, "800ns"},
        {999ns, "999ns"},
        {1us, "1\u00b5s"},
        {12500ns, "12.5\u00b5s"},
        {1001ns, "1.001\u00b5s"},
        {250ms, "250ms"},
        {1'500'001ns, "1.500001ms"},
        {999'999'999ns, "999.999999ms"},
        {1s, "1s"},
        {2s, "2s"},
        {1500ms, "1.5s"},
        {1'000'000'001ns, "1.000000001s"},
        {3600s, "3600s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_duration(c.duration), c.text) << c.duration.count();
    }
}

TEST(TransportFailure, ConstructorsAndConversion) {
    using enum TransportBackend;
    // client_error is the formatted text and is read for timeouts alone; the other rows leave it
    // null.
    struct Case {
        TransportFailure failure;
        TransportFailure expected;
        const char* client_error;
    };
    // The expected failures are plain aggregates in the order message, backend, kind, operation.
    // The runtime helper takes no operation and fills in ConnectionSetup itself.
    const Case cases[] = {
        {transport_failure_runtime(QuicReadiness, "no runtime here"),
         {"no runtime here", QuicReadiness, TransportFailureKind::RuntimeUnavailable,
          Operation::ConnectionSetup},
         nullptr},
        {transport_failure_timeout(QuicCompletion, Operation::StreamWrite, 1500ms),
         {"timed out after 1.5s", QuicCompletion, TransportFailureKind::TimedOut,
          Operation::StreamWrite},
         "operation timed out during stream write"},
        {transport_failure_from_text(QuicCompletion, Operation::Handshake,
                                     "server did not negotiate an ALPN protocol"),
         {"server did not negotiate an ALPN protocol", QuicCompletion,
          TransportFailureKind::OperationFailed, Operation::Handshake},
         nullptr},
        {transport_failure_from_error(QuicReadiness, Operation::EndpointInitialization,
                                      std::make_error_code(std::errc::address_in_use)),
         {std::make_error_code(std::errc::address_in_use).message(), QuicReadiness,
          TransportFailureKind::OperationFailed, Operation::EndpointInitialization},
         nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.failure, c.expected);
        const auto error = client_error_from_transport_failure(c.failure);
        // The branch follows the expected kind, so a failure built with the wrong kind is still
        // held against the error its row calls for.
        switch (c.expected.kind) {
            case TransportFailureKind::RuntimeUnavailable:
                EXPECT_EQ(error, ClientError(client_errors::Runtime{c.expected.backend,
                                                                    c.expected.message}));
                break;
            case TransportFailureKind::TimedOut:
                // Only the phase survives.
                EXPECT_EQ(error, ClientError(client_errors::Timeout{c.expected.operation}));
                // The duration is gone from the text: "timed out after 1.5s" becomes a sentence
                // that names just the stream write.
                EXPECT_EQ(fmt_client_error(error), c.client_error);
                break;
            case TransportFailureKind::OperationFailed:
                EXPECT_EQ(error,
                          ClientError(client_errors::Transport{
                              c.expected.backend, c.expected.operation, c.expected.message}));
                break;
        }
    }
}

// Offering h3 alone breaks the policy, which gives a real policy error to carry through the
// conversion.
TEST(TransportFailure, PolicyFailureBeforeQuicConnectKeepsTheWholeText) {
    TlsClientConfig config;
    config.alpn_protocols = {"h3"};
    auto policy = enforce_tls_policy(config);
    ASSERT_FALSE(policy);
    // The error is moved out of policy, which is valid only because the assertion above
    // established that it holds one.
    const auto error = client_error_from_transport_failure(transport_failure_from_error(
        TransportBackend::QuicCompletion, Operation::TlsInitialization, std::move(policy.error())));
    const auto* transport = error.get_if<client_errors::Transport>();
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->operation, Operation::TlsInitialization);
    EXPECT_EQ(transport->message, "invalid tls.alpn_protocols: must offer only quorvelin/1");
    EXPECT_EQ(fmt_client_error(error),
              std::format("{} QUIC TLS initialization failed: invalid tls.alpn_protocols: must "
                          "offer only quorvelin/1",
                          fmt_transport_backend(TransportBackend::QuicCompletion)));
}

TEST(TransportFailure, SameKindFromBothBackendsDiffersOnlyInBackend) {
    const auto readiness = client_error_from_transport_failure(transport_failure_runtime(
        TransportBackend::QuicReadiness, "an active runtime is required"));
    const auto completion = client_error_from_transport_failure(transport_failure_runtime(
        TransportBackend::QuicCompletion, "an active runtime is required"));
    EXPECT_NE(readiness, completion);
    EXPECT_EQ(completion.get_if<client_errors::Runtime>()->message,
              readiness.get_if<client_errors::Runtime>()->message);
    // The failure itself carries ConnectionSetup, but a runtime error has no operation, so the
    // text must not mention that phase.
    EXPECT_EQ(fmt_client_error(readiness).find("connection setup"), std::string::npos);
}

}  // namespace
}  // namespace quorvelin::core

/*
 * Pins the wording and numbering of client errors and of the operations they mention, so a changed
 * message or a reordered enum shows up as a failing test. Two tables walk the error variants and
 * the operations by index, and that index doubles as the expected enum value. The remaining tests
 * look at renamed server statuses, copies of nested errors, the debug form and the conversions
 * from other error types. The tests share no state, so they can run in any order.
 */
#include "quorvelin/core/error/client_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quorvelin::core {
namespace {

namespace ce = client_errors;
using protocol::ResponseStatus;

TEST(ClientError, EveryVariantInOrderWithItsDisplay) {
    // A row's position is its expected kind, so rows cannot be sorted or grouped freely: a variant
    // inserted into the middle of the enum needs its row at the same place.
    struct Case {
        ClientError error;
        const char* text;
    };
    const Case cases[] = {
        {ce::Configuration{"timeouts.connect", "must be greater than zero"},
         "invalid timeouts.connect: must be greater than zero"},
        {ce::Connection{"connection state lock is poisoned"},
         "connection failed: connection state lock is poisoned"},
        {ce::Timeout{Operation::StreamAcquisition},
         "operation timed out during stream acquisition"},
        {ce::Runtime{TransportBackend::QuicReadiness, "no runtime"},
         "readiness runtime unavailable: no runtime"},
        {ce::Transport{TransportBackend::QuicCompletion, Operation::Handshake, "refused"},
         "completion QUIC handshake failed: refused"},
        {ce::Server{ResponseStatus::Overloaded, "busy"}, "server returned Overloaded: busy"},
        {ce::UnexpectedResponse{Operation::Ping, "payload is not PONG"},
         "unexpected PING response: payload is not PONG"},
        {ce::ResponseTooLarge{67108883}, "response exceeds protocol limit of 67108883 bytes"},
        // The maximum comes first, then the refused amount.
        {ce::ResourceLimit{100, 50}, "client in-flight byte budget 50 bytes exceeded by 100"},
        {ce::Tls{"bad certificate"}, "TLS configuration failed: bad certificate"},
        {ce::Protocol{"frame length overflow"}, "protocol failed: frame length overflow"},
        {ce::Io{"Connection refused"}, "I/O failed: Connection refused"},
        {ce::Value{value_errors::Authentication{}},
         "value transformation failed: value authentication failed"},
        {ce::Key{key_errors::Truncated{}}, "key transformation failed: canonical key is truncated"},
        {ce::ClientClosed{}, "client is closed"},
        {ambiguous_outcome(Operation::Set, ce::Timeout{Operation::ResponseHeaderRead}),
         "SET result is unknown after request transmission: operation timed out during response "
         "header read"},
    };
    // Stops the build when a row is added or dropped without changing this number. It counts rows,
    // not enumerators, so a variant appended to the enum needs both a row and a higher count here.
    static_assert(std::size(cases) == 16);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // Timeout stands in row 2, so its kind must convert to 2; AmbiguousOutcome stands last, at
        // 15.
        EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
        // An ambiguous outcome prints its own sentence and then the text of its cause, so new
        // wording for Timeout shows up in rows 2 and 15 alike.
        EXPECT_EQ(fmt_client_error(cases[i].error), cases[i].text);
    }
    // Closed to a forked child, by the process that made the client.
    EXPECT_EQ(fmt_client_error(ce::ClientClosed{.creating_process = 4242}),
              "client was created in another process (pid 4242); a forked child must connect "
              "its own client");
}

// The printed server name is not always the enumerator's: UnsupportedOpcode becomes
// UnsupportedOperation and InternalError becomes Internal, while NamespaceNotFound stays as it is.
// Printing the enumerator's own name would break the first two.
TEST(ClientError, ServerCodesUseServerErrorNames) {
    const auto text = [](ResponseStatus status) {
        return fmt_client_error(ce::Server{status, "m"});
    };
    EXPECT_EQ(text(ResponseStatus::UnsupportedOpcode), "server returned UnsupportedOperation: m");
    EXPECT_EQ(text(ResponseStatus::InternalError), "server returned Internal: m");
    EXPECT_EQ(text(ResponseStatus::NamespaceNotFound), "server returned NamespaceNotFound: m");
}

// The cause is reached through a pointer-like member, so copying and comparing must deal with the
// error behind it and not with the pointer's address.
TEST(ClientError, AmbiguousOutcomeOwnsItsCauseAndCopiesDeeply) {
    ClientError original =
        ambiguous_outcome(Operation::Delete, ce::Connection{"TLS-over-TCP lane has failed"});
    ClientError copy = original;
    EXPECT_EQ(copy, original);
    // Replaces the source with another variant, so it no longer holds its cause. The checks that
    // follow read the copy, which must not depend on what the original held.
    original = ce::ClientClosed{};
    const auto* ambiguous = copy.get_if<ce::AmbiguousOutcome>();
    // Ends the test if the copy holds another variant, because the next checks would dereference
    // null.
    ASSERT_NE(ambiguous, nullptr);
    EXPECT_EQ(ambiguous->operation, Operation::Delete);
    EXPECT_EQ(ambiguous->cause->kind(), ClientErrorKind::Connection);
    EXPECT_EQ(fmt_client_error(copy),
              "DELETE result is unknown after request transmission: connection failed: "
              "TLS-over-TCP lane has failed");
    // The operation is the same and the causes differ, so equality that looked at the operation
    // alone would fail here.
    EXPECT_NE(ambiguous_outcome(Operation::Set, ce::ClientClosed{}),
              ambiguous_outcome(Operation::Set, ce::Timeout{Operation::RequestWrite}));
}

// The debug form has three shapes: named fields in braces, a bare name when there is nothing to
// show, and parentheses around a wrapped error, as in Key(Overflow). A nested cause is printed in
// its own debug form.
TEST(ClientError, DebugFormNamesVariantAndFields) {
    EXPECT_EQ(client_error_debug(
                  ambiguous_outcome(Operation::Set, ce::Timeout{Operation::ResponseHeaderRead})),
              "AmbiguousOutcome { operation: Set, cause: Timeout { operation: "
              "ResponseHeaderRead } }");
    // Debug text uses shortened names as well: InternalError prints as Internal here, and
    // QuicReadiness as Readiness in the next check.
    EXPECT_EQ(client_error_debug(ce::Server{ResponseStatus::InternalError, "x"}),
              "Server { code: Internal, message: \"x\" }");
    EXPECT_EQ(client_error_debug(
                  ce::Transport{TransportBackend::QuicReadiness, Operation::StreamWrite, "w"}),
              "Transport { backend: Readiness, operation: StreamWrite, message: \"w\" }");
    // Without a creating process the field disappears together with its braces; with 7 it is
    // printed.
    EXPECT_EQ(client_error_debug(ce::ClientClosed{}), "ClientClosed");
    EXPECT_EQ(client_error_debug(ce::ClientClosed{.creating_process = 7}),
              "ClientClosed { creating_process: 7 }");
    EXPECT_EQ(client_error_debug(ce::Key{key_errors::Overflow{}}), "Key(Overflow)");
}

TEST(ClientError, Conversions) {
    EXPECT_EQ(configuration_error("retry.max_attempts", "must be greater than zero"),
              ClientError(ce::Configuration{"retry.max_attempts", "must be greater than zero"}));
    // The protocol error survives as text and not as a nested value, so code that needs the status
    // number 0x8c must look at it before the conversion.
    EXPECT_EQ(client_error_from_protocol_error(protocol::protocol_errors::UnknownStatus{0x8c}),
              ClientError(ce::Protocol{"unknown status 0x8c"}));
    const auto io =
        client_error_from_io_error(std::error_code(ECONNREFUSED, std::system_category()));
    ASSERT_EQ(io.kind(), ClientErrorKind::Io);
    // The expected text comes from the same error code, because the wording for ECONNREFUSED
    // belongs to the platform and a literal would tie the test to one system.
    EXPECT_EQ(fmt_client_error(io),
              "I/O failed: " + std::error_code(ECONNREFUSED, std::system_category()).message());
    EXPECT_EQ(client_error_from_value_error(value_errors::Allocation{8}).kind(),
              ClientErrorKind::Value);
    EXPECT_EQ(client_error_from_key_error(key_errors::InvalidNamespace{}).kind(),
              ClientErrorKind::Key);
}

// The first nine operations are requests and print in upper case with underscores; the others are
// phases of the work and print as ordinary words. The debug name repeats the enumerator in both
// groups.
TEST(Operation, DisplayAndDebugNames) {
    struct Case {
        Operation operation;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {Operation::Ping, "PING", "Ping"},
        {Operation::Get, "GET", "Get"},
        {Operation::Set, "SET", "Set"},
        {Operation::Delete, "DELETE", "Delete"},
        {Operation::ExperimentalStats, "EXPERIMENTAL_STATS", "ExperimentalStats"},
        {Operation::ExperimentalSync, "EXPERIMENTAL_SYNC", "ExperimentalSync"},
        {Operation::NamespaceOpen, "NAMESPACE_OPEN", "NamespaceOpen"},
        {Operation::NamespaceUpdatePolicy, "NAMESPACE_UPDATE_POLICY", "NamespaceUpdatePolicy"},
        {Operation::NamespaceDelete, "NAMESPACE_DELETE", "NamespaceDelete"},
        {Operation::DnsResolution, "DNS resolution", "DnsResolution"},
        {Operation::ConnectionSetup, "connection setup", "ConnectionSetup"},
        {Operation::ConnectionRetry, "connection retry", "ConnectionRetry"},
        {Operation::StreamAcquisition, "stream acquisition", "StreamAcquisition"},
        {Operation::RequestWrite, "request write", "RequestWrite"},
        {Operation::ResponseHeaderRead, "response header read", "ResponseHeaderRead"},
        {Operation::ResponseBodyRead, "response body read", "ResponseBodyRead"},
        {Operation::TlsInitialization, "TLS initialization", "TlsInitialization"},
        {Operation::EndpointInitialization, "endpoint initialization", "EndpointInitialization"},
        {Operation::ConnectionInitialization, "connection initialization",
         "ConnectionInitialization"},
        {Operation::Handshake, "handshake", "Handshake"},
        {Operation::StreamOpen, "stream open", "StreamOpen"},
        {Operation::StreamWrite, "stream write", "StreamWrite"},
        {Operation::StreamRead, "stream read", "StreamRead"},
    };
    static_assert(std::size(cases) == 23);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(static_cast<std::size_t>(cases[i].operation), i);
        EXPECT_EQ(fmt_operation(cases[i].operation), cases[i].display);
        EXPECT_EQ(operation_debug_name(cases[i].operation), cases[i].debug);
    }
    // The wire opcode is not the enumerator value: NamespaceDelete has value 8 in the table above
    // and opcode 9 here, so a plain cast would pick the wrong operation. The neighbours 0 and 10
    // give no operation at all.
    EXPECT_EQ(operation_from_wire_opcode(9), Operation::NamespaceDelete);
    EXPECT_EQ(operation_from_wire_opcode(0), std::nullopt);
    EXPECT_EQ(operation_from_wire_opcode(10), std::nullopt);
    // Requires the two backends to be told apart, without fixing the words used for them.
    EXPECT_NE(fmt_transport_backend(TransportBackend::QuicReadiness),
              fmt_transport_backend(TransportBackend::QuicCompletion));
}

}  // namespace
}  // namespace quorvelin::core

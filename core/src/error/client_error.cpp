/*
 * Builds client errors and renders them as text, once as a sentence for people and once in a
 * structured debug form. An error is a variant, and its ambiguous-outcome alternative owns another
 * error through a box, so errors can form a chain. Both public renderers first peel off those
 * wrappers in a loop, adding text for each, and then pass the innermost error to a leaf function
 * that visits the variant. The leaf functions must not be given a wrapper. The factory functions
 * at the end turn errors of other layers into this type.
 */
#include "quorvelin/core/error/client_error.hpp"

#include <format>

#include "error/overloaded.hpp"
#include "quorvelin/protocol/internal_fault.hpp"

namespace quorvelin::core {

namespace ce = client_errors;

ClientError::ClientError(const ClientError& other) = default;
ClientError::ClientError(ClientError&& other) noexcept = default;
ClientError& ClientError::operator=(const ClientError& other) = default;
ClientError& ClientError::operator=(ClientError&& other) noexcept = default;
ClientError::~ClientError() = default;

// The heap allocation is what lets an error contain another error: held by value, the type would
// have to contain itself and have no finite size.
BoxedClientError::BoxedClientError(ClientError error)
    : error_(std::make_unique<ClientError>(std::move(error))) {}

// The copy is deep. Copying an ambiguous outcome clones its cause as well, and so on down the
// chain, so the two boxes share nothing. The source must hold an error, since it is dereferenced
// here.
BoxedClientError::BoxedClientError(const BoxedClientError& other)
    : error_(std::make_unique<ClientError>(*other.error_)) {}

BoxedClientError& BoxedClientError::operator=(const BoxedClientError& other) {
    // The clone is complete before the old error is released, so if the allocation throws, this
    // box keeps its value. The self check just saves a needless clone.
    if (this != &other)
        error_ = std::make_unique<ClientError>(*other.error_);
    return *this;
}

BoxedClientError::~BoxedClientError() = default;

bool BoxedClientError::operator==(const BoxedClientError& other) const {
    // With at least one box empty, comparing the pointers gives true when both are empty and false
    // when one is. Past this point both hold an error and are compared by value, so equal errors
    // at different addresses count as equal.
    if (!error_ || !other.error_)
        return error_ == other.error_;
    return *error_ == *other.error_;
}

// debug_leaf starts its text with these names, so changing a string here changes the debug output
// too.
std::string_view client_error_kind_name(ClientErrorKind kind) {
    switch (kind) {
        case ClientErrorKind::Configuration:
            return "Configuration";
        case ClientErrorKind::Connection:
            return "Connection";
        case ClientErrorKind::Timeout:
            return "Timeout";
        case ClientErrorKind::Runtime:
            return "Runtime";
        case ClientErrorKind::Transport:
            return "Transport";
        case ClientErrorKind::Server:
            return "Server";
        case ClientErrorKind::UnexpectedResponse:
            return "UnexpectedResponse";
        case ClientErrorKind::ResponseTooLarge:
            return "ResponseTooLarge";
        case ClientErrorKind::ResourceLimit:
            return "ResourceLimit";
        case ClientErrorKind::Tls:
            return "Tls";
        case ClientErrorKind::Protocol:
            return "Protocol";
        case ClientErrorKind::Io:
            return "Io";
        case ClientErrorKind::Value:
            return "Value";
        case ClientErrorKind::Key:
            return "Key";
        case ClientErrorKind::ClientClosed:
            return "ClientClosed";
        case ClientErrorKind::AmbiguousOutcome:
            return "AmbiguousOutcome";
    }
    // Reached for a value outside the enumerators, such as one cast from an integer. With no
    // default label in the switch, compilers can warn when a new enumerator has no case.
    return "Unknown";
}

namespace {

// The display of every variant but AmbiguousOutcome, which the caller unwraps.
std::string display_leaf(const ClientError& error) {
    // There is no catch-all lambda, so a new alternative fails to compile until it gets its own
    // text here. Every lambda must return the same type, as std::visit requires.
    return std::visit(
        detail::Overloaded{
            [](const ce::Configuration& e) {
                return std::format("invalid {}: {}", e.field, e.message);
            },
            [](const ce::Connection& e) { return std::format("connection failed: {}", e.message); },
            [](const ce::Timeout& e) {
                return std::format("operation timed out during {}", fmt_operation(e.operation));
            },
            [](const ce::Runtime& e) {
                return std::format("{} runtime unavailable: {}", fmt_transport_backend(e.backend),
                                   e.message);
            },
            [](const ce::Transport& e) {
                return std::format("{} QUIC {} failed: {}", fmt_transport_backend(e.backend),
                                   fmt_operation(e.operation), e.message);
            },
            [](const ce::Server& e) {
                return std::format("server returned {}: {}",
                                   protocol::fmt_server_error_code(e.code), e.message);
            },
            [](const ce::UnexpectedResponse& e) {
                return std::format("unexpected {} response: {}", fmt_operation(e.operation),
                                   e.message);
            },
            [](const ce::ResponseTooLarge& e) {
                return std::format("response exceeds protocol limit of {} bytes", e.maximum);
            },
            [](const ce::ResourceLimit& e) {
                return std::format("client in-flight byte budget {} bytes exceeded by {}",
                                   e.maximum, e.requested);
            },
            [](const ce::Tls& e) { return std::format("TLS configuration failed: {}", e.message); },
            [](const ce::Protocol& e) { return std::format("protocol failed: {}", e.message); },
            [](const ce::Io& e) { return std::format("I/O failed: {}", e.message); },
            [](const ce::Value& e) {
                return std::format("value transformation failed: {}", fmt_value_error(e.error));
            },
            [](const ce::Key& e) {
                return std::format("key transformation failed: {}", fmt_key_error(e.error));
            },
            [](const ce::ClientClosed& e) {
                // Zero means there is no process id to report. Any other value selects the longer
                // message: 4312 gives "(pid 4312)". The explicit std::string matches the return
                // type of std::format, which the lambda needs to deduce a single type.
                if (e.creating_process == 0)
                    return std::string("client is closed");
                return std::format(
                    "client was created in another process (pid {}); a forked child must connect "
                    "its own client",
                    e.creating_process);
            },
            [](const ce::AmbiguousOutcome&) -> std::string {
                // fmt_client_error strips these wrappers before it calls display_leaf, so arriving
                // here means a caller skipped that step. The lambda spells out its return type
                // because its body has no return statement to deduce it from.
                internal_fault("ambiguous outcome is unwrapped before display");
            },
        },
        error.value());
}

std::string debug_leaf(const ClientError& error) {
    // The lambdas capture this name by reference, which works because std::visit runs them before
    // the function returns.
    const auto name = client_error_kind_name(error.kind());
    return std::visit(
        detail::Overloaded{
            [&](const ce::Configuration& e) {
                // Doubled braces in a format string print as single ones. Alternatives with named
                // fields use this form, while those with one unnamed payload use parentheses, as
                // in Tls("bad file").
                return std::format("{} {{ field: \"{}\", message: \"{}\" }}", name, e.field,
                                   e.message);
            },
            [&](const ce::Connection& e) { return std::format("{}(\"{}\")", name, e.message); },
            [&](const ce::Timeout& e) {
                return std::format("{} {{ operation: {} }}", name,
                                   operation_debug_name(e.operation));
            },
            [&](const ce::Runtime& e) {
                return std::format("{} {{ backend: {}, message: \"{}\" }}", name,
                                   transport_backend_debug_name(e.backend), e.message);
            },
            [&](const ce::Transport& e) {
                return std::format("{} {{ backend: {}, operation: {}, message: \"{}\" }}", name,
                                   transport_backend_debug_name(e.backend),
                                   operation_debug_name(e.operation), e.message);
            },
            [&](const ce::Server& e) {
                // The server code uses the same formatter as the display text, unlike operations
                // and backends, which have separate debug names.
                return std::format("{} {{ code: {}, message: \"{}\" }}", name,
                                   protocol::fmt_server_error_code(e.code), e.message);
            },
            [&](const ce::UnexpectedResponse& e) {
                return std::format("{} {{ operation: {}, message: \"{}\" }}", name,
                                   operation_debug_name(e.operation), e.message);
            },
            [&](const ce::ResponseTooLarge& e) {
                return std::format("{} {{ maximum: {} }}", name, e.maximum);
            },
            [&](const ce::ResourceLimit& e) {
                return std::format("{} {{ requested: {}, maximum: {} }}", name, e.requested,
                                   e.maximum);
            },
            [&](const ce::Tls& e) { return std::format("{}(\"{}\")", name, e.message); },
            [&](const ce::Protocol& e) { return std::format("{}(\"{}\")", name, e.message); },
            [&](const ce::Io& e) { return std::format("{}(\"{}\")", name, e.message); },
            [&](const ce::Value& e) {
                return std::format("{}({})", name, value_error_debug(e.error));
            },
            [&](const ce::Key& e) { return std::format("{}({})", name, key_error_debug(e.error)); },
            [&](const ce::ClientClosed& e) {
                if (e.creating_process == 0)
                    return std::string(name);
                return std::format("{} {{ creating_process: {} }}", name, e.creating_process);
            },
            [&](const ce::AmbiguousOutcome&) -> std::string {
                internal_fault("ambiguous outcome is unwrapped before debug rendering");
            },
        },
        error.value());
}

}  // namespace

// Ambiguous outcomes nest; both renderings walk the chain iteratively.
std::string fmt_client_error(const ClientError& error) {
    std::string text;
    const ClientError* current = &error;
    // Each pass handles one wrapper, outermost first, so the stack does not grow with the length
    // of the chain. A wrapper around a connection error "reset" gives "<operation> result is
    // unknown after request transmission: connection failed: reset".
    while (const auto* ambiguous = current->get_if<ce::AmbiguousOutcome>()) {
        text += std::format("{} result is unknown after request transmission: ",
                            fmt_operation(ambiguous->operation));
        // current borrows from the caller's error, which owns the whole chain, so nothing is
        // copied on the way down.
        current = &ambiguous->cause.get();
    }
    text += display_leaf(*current);
    return text;
}

std::string client_error_debug(const ClientError& error) {
    std::string text;
    // Counts the braces opened by wrappers, which can be closed only after the innermost error is
    // printed.
    std::size_t open = 0;
    const ClientError* current = &error;
    while (const auto* ambiguous = current->get_if<ce::AmbiguousOutcome>()) {
        text += std::format("AmbiguousOutcome {{ operation: {}, cause: ",
                            operation_debug_name(ambiguous->operation));
        ++open;
        current = &ambiguous->cause.get();
    }
    text += debug_leaf(*current);
    // Two wrappers around Tls("x") leave open at 2, so the text ends in Tls("x") } }.
    for (; open > 0; --open)
        text += " }";
    return text;
}

ClientError configuration_error(std::string_view field, std::string_view message) {
    return ce::Configuration{field, std::string(message)};
}

// The protocol error is turned into text at once, so callers can no longer inspect its original
// form.
ClientError client_error_from_protocol_error(const protocol::ProtocolError& error) {
    return ce::Protocol{protocol::fmt_protocol_error(error)};
}

// Only the message survives; the numeric code and its category are dropped.
ClientError client_error_from_io_error(const std::error_code& error) {
    return ce::Io{error.message()};
}

// The value error is stored whole, as key errors are below, and is turned into text only when the
// client error is rendered.
ClientError client_error_from_value_error(ValueError error) {
    return ce::Value{std::move(error)};
}

ClientError client_error_from_key_error(KeyError error) {
    return ce::Key{std::move(error)};
}

// Takes over the cause and boxes it. The cause may itself be an ambiguous outcome, in which case
// the new operation becomes the outermost one and is printed first.
ClientError ambiguous_outcome(Operation operation, ClientError cause) {
    return ce::AmbiguousOutcome{operation, BoxedClientError(std::move(cause))};
}

}  // namespace quorvelin::core

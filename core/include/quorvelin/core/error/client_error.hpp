#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "quorvelin/core/error/key_error.hpp"
#include "quorvelin/core/error/operation.hpp"
#include "quorvelin/core/error/transport_backend.hpp"
#include "quorvelin/core/error/value_error.hpp"
#include "quorvelin/protocol/protocol_error.hpp"
#include "quorvelin/protocol/response_status.hpp"

namespace quorvelin::core {

class ClientError;

// The cause of an ambiguous outcome: a heap-held error with value semantics.
class BoxedClientError {
  public:
    explicit BoxedClientError(ClientError error);
    BoxedClientError(const BoxedClientError& other);
    BoxedClientError(BoxedClientError&& other) noexcept = default;
    BoxedClientError& operator=(const BoxedClientError& other);
    BoxedClientError& operator=(BoxedClientError&& other) noexcept = default;
    ~BoxedClientError();

    const ClientError& get() const { return *error_; }
    const ClientError& operator*() const { return *error_; }
    const ClientError* operator->() const { return error_.get(); }

    bool operator==(const BoxedClientError& other) const;

  private:
    std::unique_ptr<ClientError> error_;  // never null, except after a move
};

// The variants of ClientError. The order of the alternatives is each variant's number.
namespace client_errors {
struct Configuration {
    std::string_view field;  // a string literal: the setting's dotted path
    std::string message;
    bool operator==(const Configuration&) const = default;
};
struct Connection {
    std::string message;
    bool operator==(const Connection&) const = default;
};
struct Timeout {
    Operation operation;
    bool operator==(const Timeout&) const = default;
};
struct Runtime {
    TransportBackend backend;
    std::string message;
    bool operator==(const Runtime&) const = default;
};
struct Transport {
    TransportBackend backend;
    Operation operation;
    std::string message;
    bool operator==(const Transport&) const = default;
};
struct Server {
    protocol::ResponseStatus code;
    std::string message;
    bool operator==(const Server&) const = default;
};
struct UnexpectedResponse {
    Operation operation;
    std::string message;
    bool operator==(const UnexpectedResponse&) const = default;
};
struct ResponseTooLarge {
    std::uint64_t maximum;
    bool operator==(const ResponseTooLarge&) const = default;
};
struct ResourceLimit {
    std::uint64_t requested;
    std::uint64_t maximum;
    bool operator==(const ResourceLimit&) const = default;
};
struct Tls {
    std::string message;
    bool operator==(const Tls&) const = default;
};
struct Protocol {
    std::string message;
    bool operator==(const Protocol&) const = default;
};
struct Io {
    std::string message;
    bool operator==(const Io&) const = default;
};
struct Value {
    ValueError error;
    bool operator==(const Value&) const = default;
};
struct Key {
    KeyError error;
    bool operator==(const Key&) const = default;
};
struct ClientClosed {
    // Set when the client was made by another process, whose ID this is: the caller is a
    // forked child, which inherited the client but not the threads that serve it.
    std::int64_t creating_process = 0;
    bool operator==(const ClientClosed&) const = default;
};
struct AmbiguousOutcome {
    Operation operation;
    BoxedClientError cause;
    bool operator==(const AmbiguousOutcome&) const = default;
};
}  // namespace client_errors

enum class ClientErrorKind : std::uint8_t {
    Configuration = 0,
    Connection = 1,
    Timeout = 2,
    Runtime = 3,
    Transport = 4,
    Server = 5,
    UnexpectedResponse = 6,
    ResponseTooLarge = 7,
    ResourceLimit = 8,
    Tls = 9,
    Protocol = 10,
    Io = 11,
    Value = 12,
    Key = 13,
    ClientClosed = 14,
    AmbiguousOutcome = 15,
};

// The one error type of the client.
class ClientError {
  public:
    using Variant =
        std::variant<client_errors::Configuration, client_errors::Connection,
                     client_errors::Timeout, client_errors::Runtime, client_errors::Transport,
                     client_errors::Server, client_errors::UnexpectedResponse,
                     client_errors::ResponseTooLarge, client_errors::ResourceLimit,
                     client_errors::Tls, client_errors::Protocol, client_errors::Io,
                     client_errors::Value, client_errors::Key, client_errors::ClientClosed,
                     client_errors::AmbiguousOutcome>;

    // Errors are the rare path. Building, moving and destroying one stays out of line and
    // cold, so that the functions a request walks keep only a call where a sixteen-way
    // variant would be inlined, and the compiler moves the branches that reach it aside.
    template <class Alternative>
    requires std::is_constructible_v<Variant, Alternative>
    [[gnu::cold, gnu::noinline]] ClientError(Alternative alternative)  // NOLINT
        : value_(std::move(alternative)) {}
    [[gnu::cold]] ClientError(const ClientError& other);
    [[gnu::cold]] ClientError(ClientError&& other) noexcept;
    [[gnu::cold]] ClientError& operator=(const ClientError& other);
    [[gnu::cold]] ClientError& operator=(ClientError&& other) noexcept;
    [[gnu::cold]] ~ClientError();

    ClientErrorKind kind() const { return static_cast<ClientErrorKind>(value_.index()); }
    const Variant& value() const { return value_; }

    template <class Alternative>
    const Alternative* get_if() const {
        return std::get_if<Alternative>(&value_);
    }

    bool operator==(const ClientError&) const = default;

  private:
    Variant value_;
};

// The display text ("invalid timeouts.connect: must be greater than zero", ...).
std::string fmt_client_error(const ClientError& error);
// The debug form: the variant name followed by its fields by name. Used only in
// internal-fault messages.
std::string client_error_debug(const ClientError& error);
std::string_view client_error_kind_name(ClientErrorKind kind);

// Conversions into ClientError.
ClientError configuration_error(std::string_view field, std::string_view message);
ClientError client_error_from_protocol_error(const protocol::ProtocolError& error);
ClientError client_error_from_io_error(const std::error_code& error);
ClientError client_error_from_value_error(ValueError error);
ClientError client_error_from_key_error(KeyError error);
ClientError ambiguous_outcome(Operation operation, ClientError cause);

}  // namespace quorvelin::core

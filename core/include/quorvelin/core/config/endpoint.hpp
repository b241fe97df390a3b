#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quorvelin/core/config/endpoint_address.hpp"
#include "quorvelin/core/error/client_error.hpp"

namespace quorvelin::core {

// The server to connect to.
struct Endpoint {
    std::string host;         // name or IP literal, without brackets or port
    std::string server_name;  // sent and verified in the TLS handshake; the host by default
    // Present for an IP literal host or an endpoint made from a socket address: no name
    // resolution is needed then.
    std::optional<EndpointAddress> address;
    std::uint16_t port = 0;  // never 0

    bool operator==(const Endpoint&) const = default;
};

// "host:port", an IPv6 host in brackets. Configuration on "endpoint", "endpoint.port" or
// "endpoint.host".
std::expected<Endpoint, ClientError> parse_endpoint(std::string_view text);

// Configuration on "endpoint.port" for port 0 (checked first) or "endpoint.server_name".
std::expected<Endpoint, ClientError> endpoint_from_socket_address(const EndpointAddress& address,
                                                                  std::string_view server_name);

// The endpoint with another TLS server name; Configuration on "endpoint.server_name".
std::expected<Endpoint, ClientError> endpoint_with_server_name(Endpoint endpoint,
                                                               std::string_view server_name);

}  // namespace quorvelin::core

/*
 * Builds endpoints from text or from a socket address, and checks the port and names before one is
 * returned. Text passes the URI authority check first, then is split at its last colon into host
 * and port. The host also serves as the server name until endpoint_with_server_name replaces it.
 * Failures come back as configuration errors that name the field.
 */
#include "quorvelin/core/config/endpoint.hpp"

#include <arpa/inet.h>

#include <array>
#include <utility>

#include "quorvelin/core/config/server_name.hpp"
#include "quorvelin/core/config/uri_authority.hpp"

namespace quorvelin::core {

namespace {

// Decimal digits with an optional leading '+', at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    // Reached for empty text and for a lone '+'; neither is a port.
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after every digit, so the value never passes 655359 and can't wrap, however long
        // the text is. Leading zeros are accepted: "00443" gives 443.
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint16_t>(value);
}

std::string ip_text(const EndpointAddress& address) {
    std::array<char, INET6_ADDRSTRLEN> buffer{};
    const void* source = nullptr;
    // The family decides which sockaddr layout the native pointer is read as.
    if (address.is_ipv6()) {
        source = &reinterpret_cast<const sockaddr_in6*>(address.native())->sin6_addr;
    } else {
        source = &reinterpret_cast<const sockaddr_in*>(address.native())->sin_addr;
    }
    // A failed conversion gives an empty string, not an error.
    if (inet_ntop(address.family(), source, buffer.data(), buffer.size()) == nullptr) {
        return {};
    }
    return buffer.data();
}

}  // namespace

std::expected<Endpoint, ClientError> parse_endpoint(std::string_view text) {
    if (auto checked = check_uri_authority(text); !checked) {
        return std::unexpected(configuration_error("endpoint", checked.error()));
    }
    // The authority check accepts user information, so it has to be refused here.
    if (text.find('@') != std::string_view::npos) {
        return std::unexpected(
            configuration_error("endpoint", "must not contain user information"));
    }
    // The last colon is the one before the port: "[::1]:443" splits into "[::1]" and "443". A bare
    // "[::1]" yields "1]" as its port and is refused.
    const auto colon = text.rfind(':');
    const auto port =
        colon == std::string_view::npos ? std::nullopt : parse_port(text.substr(colon + 1));
    if (!port) {
        return std::unexpected(configuration_error("endpoint.port", "is required"));
    }
    auto host = text.substr(0, colon);
    // Brackets belong to the URI form only; the name check and the address parser below need "::1"
    // without them.
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (auto valid = validate_server_name("endpoint.host", host); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    // Port 0 parses as a number, so it gets its own message, and only after the host has passed.
    if (*port == 0) {
        return std::unexpected(configuration_error("endpoint.port", "must be greater than zero"));
    }
    // The address is set only when the host is an IP literal; for a DNS name it stays empty.
    return Endpoint{
        .host = std::string(host),
        .server_name = std::string(host),
        .address = parse_ip_literal(host, *port),
        .port = *port,
    };
}

std::expected<Endpoint, ClientError> endpoint_from_socket_address(const EndpointAddress& address,
                                                                  std::string_view server_name) {
    if (address.port() == 0) {
        return std::unexpected(configuration_error("endpoint.port", "must be greater than zero"));
    }
    if (auto valid = validate_server_name("endpoint.server_name", server_name); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    return Endpoint{
        .host = ip_text(address),
        .server_name = std::string(server_name),
        .address = address,
        .port = address.port(),
    };
}

std::expected<Endpoint, ClientError> endpoint_with_server_name(Endpoint endpoint,
                                                               std::string_view server_name) {
    if (auto valid = validate_server_name("endpoint.server_name", server_name); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    endpoint.server_name = std::string(server_name);
    return endpoint;
}

}  // namespace quorvelin::core

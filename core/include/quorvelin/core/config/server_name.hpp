#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "quorvelin/core/config/endpoint_address.hpp"
#include "quorvelin/core/error/client_error.hpp"

namespace quorvelin::core {

// A DNS name as TLS carries it: labels of letters, digits, '-' and '_' (1 to 63 bytes, no '-'
// at either end), at most 253 bytes, an optional final '.', and a last label that is not
// all digits.
bool is_valid_dns_name(std::string_view text);

// The address of a dotted-quad IPv4 or an IPv6 literal (no brackets, no zone), with `port`.
std::optional<EndpointAddress> parse_ip_literal(std::string_view text, std::uint16_t port);

// A valid TLS server name: a DNS name or an IP address literal. Otherwise Configuration on
// `field` (a string literal) with "invalid dns name".
std::expected<void, ClientError> validate_server_name(std::string_view field,
                                                      std::string_view text);

}  // namespace quorvelin::core

#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/runtime/resolver.hpp"
#include "quorvelin/runtime/socket_address.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::core {

// The first address of a resolver answer: Io with the resolver's text, or Connection
// "<host>:<port> resolved to no addresses" for an empty answer.
std::expected<runtime::SocketAddress, ClientError> first_resolved_address(
    const std::string& host, std::uint16_t port,
    std::expected<std::vector<runtime::SocketAddress>, runtime::ResolveError> answer);

// The server's address: the literal when the endpoint gave one (no resolution, no
// timer), else the first address the system resolver answers within `time_left`.
// Timeout{DnsResolution}, Io with the resolver's text, or Connection "<host>:<port>
// resolved to no addresses".
runtime::Task<std::expected<runtime::SocketAddress, ClientError>> resolve_first_address(
    std::string host, std::uint16_t port, std::optional<runtime::SocketAddress> literal,
    std::chrono::nanoseconds time_left);

}  // namespace quorvelin::core

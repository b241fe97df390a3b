#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/runtime/socket_address.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::core {

// The server's address: the literal when the endpoint gave one (no resolution, no
// timer), else the first address the system resolver answers within `time_left`.
// Timeout{DnsResolution}, Io with the resolver's text, or Connection "<host>:<port>
// resolved to no addresses".
runtime::Task<std::expected<runtime::SocketAddress, ClientError>> resolve_first_address(
    std::string host, std::uint16_t port, std::optional<runtime::SocketAddress> literal,
    std::chrono::nanoseconds time_left);

}  // namespace quorvelin::core

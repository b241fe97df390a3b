#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "quorvelin/runtime/socket_address.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::runtime {

struct ResolveError {
    std::string message;
    bool operator==(const ResolveError&) const = default;
};

// Resolves a host name (or address literal) on the calling task's runtime, running
// getaddrinfo on its blocking pool. The lookup owns its inputs and its result, so a
// task abandoned mid-lookup leaves nothing behind that can be written to. Addresses
// come in the resolver's order, without duplicates.
Task<std::expected<std::vector<SocketAddress>, ResolveError>> resolve(std::string host,
                                                                      std::uint16_t port);

}  // namespace quorvelin::runtime

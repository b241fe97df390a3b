#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "quorvelin/runtime/socket_address.hpp"
#include "quorvelin/runtime/task.hpp"

struct addrinfo;

namespace quorvelin::runtime {

struct ResolveError {
    std::string message;
    bool operator==(const ResolveError&) const = default;
};

// The IP addresses of a resolver answer, each with `port`, in the answer's order and
// without duplicates; entries of other families are skipped. An answer without any
// gives an empty list, which callers report as such.
std::vector<SocketAddress> resolved_addresses(const addrinfo* answer, std::uint16_t port);

// Resolves a host name (or address literal) on the calling task's runtime, running
// getaddrinfo on its blocking pool. The lookup owns its inputs and its result, so a
// task abandoned mid-lookup leaves nothing behind that can be written to. Addresses
// come in the resolver's order, without duplicates; the list may be empty.
Task<std::expected<std::vector<SocketAddress>, ResolveError>> resolve(std::string host,
                                                                      std::uint16_t port);

}  // namespace quorvelin::runtime

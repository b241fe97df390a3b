/*
 * Turns a host and port into one socket address. A literal address is returned at once; otherwise
 * the resolver runs under the time left, and its answer goes to first_resolved_address, which
 * takes the first entry or maps the failure to a client error.
 */
#include "quorvelin/core/client/server_address.hpp"

#include <format>

#include "quorvelin/runtime/resolver.hpp"
#include "quorvelin/runtime/timed.hpp"

namespace quorvelin::core {

std::expected<runtime::SocketAddress, ClientError> first_resolved_address(
    const std::string& host, std::uint16_t port,
    std::expected<std::vector<runtime::SocketAddress>, runtime::ResolveError> answer) {
    if (!answer) {
        return std::unexpected(ClientError(client_errors::Io{std::move(answer.error().message)}));
    }
    if (answer->empty()) {
        return std::unexpected(ClientError(
            client_errors::Connection{std::format("{}:{} resolved to no addresses", host, port)}));
    }
    return answer->front();
}

runtime::Task<std::expected<runtime::SocketAddress, ClientError>> resolve_first_address(
    std::string host, std::uint16_t port, std::optional<runtime::SocketAddress> literal,
    std::chrono::nanoseconds time_left) {
    if (literal) {
        co_return *literal;
    }
    auto resolved = co_await runtime::with_timeout(time_left, runtime::resolve(host, port));
    // The outer result only tells whether time ran out; the resolver's own error sits inside it
    // and is handled below.
    if (!resolved) {
        co_return std::unexpected(ClientError(client_errors::Timeout{Operation::DnsResolution}));
    }
    co_return first_resolved_address(host, port, std::move(*resolved));
}

}  // namespace quorvelin::core

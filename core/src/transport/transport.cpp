/*
 * Looks up a server's address for the transport, but only after the runtime check passes; when
 * that check fails, its error is returned and no lookup starts.
 */
#include "quorvelin/core/transport/transport.hpp"

#include "quorvelin/core/client/server_address.hpp"

namespace quorvelin::core {

runtime::Task<std::expected<runtime::SocketAddress, ClientError>> Transport::resolve_server_address(
    std::string host, std::uint16_t port, std::optional<runtime::SocketAddress> literal,
    std::chrono::nanoseconds time_left) const {
    if (auto active = require_runtime(); !active) {
        co_return std::unexpected(std::move(active.error()));
    }
    co_return co_await resolve_first_address(std::move(host), port, literal, time_left);
}

}  // namespace quorvelin::core

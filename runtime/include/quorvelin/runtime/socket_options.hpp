/*
 * Opens, binds, adjusts and queries sockets, with each failure returned as an error_code; new
 * sockets come back owned by a UniqueFd, while calls on an existing one take a plain int that
 * carries no ownership.
 */
#pragma once

#include <expected>
#include <system_error>

#include "quorvelin/runtime/socket_address.hpp"
#include "quorvelin/runtime/unique_fd.hpp"

namespace quorvelin::runtime::detail {

// Socket helpers shared by both runtimes' sockets.
std::expected<UniqueFd, std::error_code> open_socket(int family, int type, bool non_blocking);
std::expected<void, std::error_code> set_nodelay(int fd, bool enabled);
std::expected<SocketAddress, std::error_code> local_address(int fd);
std::expected<SocketAddress, std::error_code> peer_address(int fd);
// Takes no family, unlike open_socket, because the address carries its own.
std::expected<UniqueFd, std::error_code> bound_socket(const SocketAddress& address, int type,
                                                      bool non_blocking);

}  // namespace quorvelin::runtime::detail

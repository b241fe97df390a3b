#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <system_error>
#include <vector>

#include "quorvelin/runtime/completion_runtime.hpp"
#include "quorvelin/runtime/socket_address.hpp"
#include "quorvelin/runtime/task.hpp"
#include "quorvelin/runtime/unique_fd.hpp"

namespace quorvelin::runtime::completion {

// Sockets whose operations are submitted to the calling task's completion runtime and
// complete there. Every operation works on buffers it owns (a write copies, a read
// fills its own buffer), so an abandoned operation can never touch the caller's memory.

class TcpStream {
  public:
    static Task<std::expected<TcpStream, std::error_code>> connect(SocketAddress address);
    explicit TcpStream(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
    TcpStream() = default;

    // Bytes read into the buffer; 0 at the end of the stream.
    Task<std::expected<std::size_t, std::error_code>> read(std::span<std::byte> buffer);
    Task<std::expected<std::size_t, std::error_code>> write(std::span<const std::byte> bytes);
    Task<std::expected<void, std::error_code>> write_all(std::span<const std::byte> bytes);

    std::expected<void, std::error_code> set_nodelay(bool enabled);
    std::expected<void, std::error_code> shutdown_write();
    std::expected<SocketAddress, std::error_code> local_address() const;
    int native_handle() const noexcept { return fd_.get(); }

  private:
    UniqueFd fd_;
};

class TcpListener {
  public:
    static std::expected<TcpListener, std::error_code> bind(const SocketAddress& address,
                                                            int backlog = 128);
    Task<std::expected<TcpStream, std::error_code>> accept();
    std::expected<SocketAddress, std::error_code> local_address() const;

  private:
    explicit TcpListener(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

struct Datagram {
    std::vector<std::byte> bytes;
    SocketAddress peer;
};

class UdpSocket {
  public:
    static std::expected<UdpSocket, std::error_code> bind(const SocketAddress& address);
    // The address given as text ("0.0.0.0:0", "[::]:0"); text that is not an address
    // fails with an invalid-argument error.
    static std::expected<UdpSocket, std::error_code> bind(std::string_view address);

    UdpSocket() = default;

    // sendmsg on the ring; the datagram is moved into the operation.
    Task<std::expected<std::size_t, std::error_code>> send_to(std::vector<std::byte> datagram,
                                                              SocketAddress peer);
    Task<std::expected<std::size_t, std::error_code>> send_to(std::span<const std::byte> datagram,
                                                              SocketAddress peer);
    // recvmsg on the ring into a buffer of `capacity` bytes (a longer datagram is cut).
    Task<std::expected<Datagram, std::error_code>> receive_from(std::size_t capacity);
    std::expected<SocketAddress, std::error_code> local_address() const;
    int native_handle() const noexcept { return fd_.get(); }

  private:
    explicit UdpSocket(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace quorvelin::runtime::completion

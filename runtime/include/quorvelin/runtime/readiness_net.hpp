#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>

#include "quorvelin/runtime/readiness_runtime.hpp"
#include "quorvelin/runtime/socket_address.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::runtime::readiness {

// A non-blocking TCP connection on the readiness runtime. One task may read while
// another writes. It must not outlive the tasks using it.
class TcpStream {
  public:
    // Connects on the calling task's readiness runtime.
    static Task<std::expected<TcpStream, std::error_code>> connect(SocketAddress address);
    static std::expected<TcpStream, std::error_code> adopt(ReadinessRuntime& runtime, UniqueFd fd);

    TcpStream() = default;

    // Bytes read; 0 at the end of the stream.
    Task<std::expected<std::size_t, std::error_code>> read(std::span<std::byte> buffer);
    // One receive without waiting: bytes, 0 at the end of the stream, or nothing while the
    // socket holds nothing.
    std::optional<std::expected<std::size_t, std::error_code>> try_read(
        std::span<std::byte> buffer);
    // `read` without its task, for callers that wait in their own: the receive, or nothing
    // when they have to await `readable()` first and then call this again.
    std::optional<std::expected<std::size_t, std::error_code>> read_now(
        std::span<std::byte> buffer);
    RegisteredFd::ReadinessAwaiter readable() noexcept { return io_.readable(); }
    // Whether a receive may find something new (bytes, the peer's end, an error): false
    // when the last receive emptied the socket and the runtime has looked at it since
    // without an event. Only what arrived after that look is unknown.
    bool may_have_input() const noexcept {
        return !drained_ || io_.hung_up() || !io_.quiet_since(drained_at_);
    }
    // Bytes written (possibly fewer than offered, never 0 for a non-empty span).
    Task<std::expected<std::size_t, std::error_code>> write(std::span<const std::byte> bytes);
    Task<std::expected<void, std::error_code>> write_all(std::span<const std::byte> bytes);
    // One send without waiting: bytes written (possibly fewer than offered), or nothing
    // while the socket has no room.
    std::optional<std::expected<std::size_t, std::error_code>> try_write(
        std::span<const std::byte> bytes);

    std::expected<void, std::error_code> set_nodelay(bool enabled);
    std::expected<void, std::error_code> shutdown_write();
    std::expected<SocketAddress, std::error_code> local_address() const;
    std::expected<SocketAddress, std::error_code> peer_address() const;
    int native_handle() const noexcept { return io_.fd(); }

  private:
    explicit TcpStream(RegisteredFd io) noexcept : io_(std::move(io)) {}
    // A receive that came back short or empty-handed emptied the socket: set with the
    // runtime's count of looks at that moment.
    void note_receive(const std::optional<std::expected<std::size_t, std::error_code>>& done,
                      std::size_t wanted) noexcept;

    RegisteredFd io_;
    bool drained_ = false;          // the last receive emptied the socket
    std::uint64_t drained_at_ = 0;  // the runtime's count of looks when it did
};

class TcpListener {
  public:
    static std::expected<TcpListener, std::error_code> bind(ReadinessRuntime& runtime,
                                                            const SocketAddress& address,
                                                            int backlog = 128);
    Task<std::expected<TcpStream, std::error_code>> accept();
    std::expected<SocketAddress, std::error_code> local_address() const;

  private:
    explicit TcpListener(RegisteredFd io) noexcept : io_(std::move(io)) {}
    RegisteredFd io_;
};

struct ReceivedDatagram {
    std::size_t size;
    SocketAddress peer;
};

class UdpSocket {
  public:
    static std::expected<UdpSocket, std::error_code> bind(ReadinessRuntime& runtime,
                                                          const SocketAddress& address);

    UdpSocket() = default;

    Task<std::expected<std::size_t, std::error_code>> send_to(std::span<const std::byte> datagram,
                                                              SocketAddress peer);
    // A datagram longer than the buffer is cut to it.
    Task<std::expected<ReceivedDatagram, std::error_code>> receive_from(
        std::span<std::byte> buffer);
    std::expected<SocketAddress, std::error_code> local_address() const;
    int native_handle() const noexcept { return io_.fd(); }

  private:
    explicit UdpSocket(RegisteredFd io) noexcept : io_(std::move(io)) {}
    RegisteredFd io_;
};

}  // namespace quorvelin::runtime::readiness

#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelin::runtime {

// An IPv4 or IPv6 socket address.
class SocketAddress {
  public:
    SocketAddress() noexcept;

    // Numeric only: "192.0.2.1:443", "[2001:db8::1]:443", "[fe80::1%2]:443" (a decimal
    // scope ID); nullopt for anything else, host names and spaces included.
    static std::optional<SocketAddress> parse(std::string_view text);
    // nullopt unless the native address is AF_INET or AF_INET6 of the right length.
    static std::optional<SocketAddress> from_native(const sockaddr* address, socklen_t length);
    static SocketAddress ipv4_loopback(std::uint16_t port) noexcept;
    static SocketAddress ipv6_loopback(std::uint16_t port) noexcept;
    // The unspecified address of the given address's family, port 0.
    static SocketAddress unspecified_like(const SocketAddress& other) noexcept;

    int family() const noexcept { return storage_.ss_family; }
    bool is_ipv6() const noexcept { return family() == AF_INET6; }
    std::uint16_t port() const noexcept;
    SocketAddress with_port(std::uint16_t port) const noexcept;
    const sockaddr* native() const noexcept { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t native_length() const noexcept { return length_; }
    std::string to_string() const;

    bool operator==(const SocketAddress& other) const noexcept;

  private:
    // The address held by a filled-in sockaddr_in or sockaddr_in6.
    template <class Native>
    static SocketAddress of(const Native& native) noexcept;

    sockaddr_storage storage_;
    socklen_t length_;
};

}  // namespace quorvelin::runtime

#include "quorvelin/runtime/socket_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace quorvelin::runtime {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

SocketAddress::SocketAddress() noexcept : storage_{}, length_(0) {
    storage_.ss_family = AF_UNSPEC;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    SocketAddress address;
    std::string host;
    std::string_view port_text;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        host = std::string(text.substr(1, close - 1));
        port_text = text.substr(close + 2);
        auto port = parse_port(port_text);
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        if (!port || inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1)
            return std::nullopt;
        v6.sin6_port = htons(*port);
        std::memcpy(&address.storage_, &v6, sizeof v6);
        address.length_ = sizeof v6;
        return address;
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    host = std::string(text.substr(0, colon));
    auto port = parse_port(text.substr(colon + 1));
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    if (!port || inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1)
        return std::nullopt;
    v4.sin_port = htons(*port);
    std::memcpy(&address.storage_, &v4, sizeof v4);
    address.length_ = sizeof v4;
    return address;
}

std::optional<SocketAddress> SocketAddress::from_native(const sockaddr* native, socklen_t length) {
    if (native == nullptr)
        return std::nullopt;
    SocketAddress address;
    if (native->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        std::memcpy(&address.storage_, native, sizeof(sockaddr_in));
        address.length_ = sizeof(sockaddr_in);
        return address;
    }
    if (native->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        std::memcpy(&address.storage_, native, sizeof(sockaddr_in6));
        address.length_ = sizeof(sockaddr_in6);
        return address;
    }
    return std::nullopt;
}

SocketAddress SocketAddress::ipv4_loopback(std::uint16_t port) noexcept {
    SocketAddress address;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&address.storage_, &v4, sizeof v4);
    address.length_ = sizeof v4;
    return address;
}

SocketAddress SocketAddress::ipv6_loopback(std::uint16_t port) noexcept {
    SocketAddress address;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    std::memcpy(&address.storage_, &v6, sizeof v6);
    address.length_ = sizeof v6;
    return address;
}

SocketAddress SocketAddress::unspecified_like(const SocketAddress& other) noexcept {
    SocketAddress address;
    if (other.is_ipv6()) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_any;
        std::memcpy(&address.storage_, &v6, sizeof v6);
        address.length_ = sizeof v6;
    } else {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        std::memcpy(&address.storage_, &v4, sizeof v4);
        address.length_ = sizeof v4;
    }
    return address;
}

std::uint16_t SocketAddress::port() const noexcept {
    if (family() == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, &storage_, sizeof v4);
        return ntohs(v4.sin_port);
    }
    if (family() == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, &storage_, sizeof v6);
        return ntohs(v6.sin6_port);
    }
    return 0;
}

SocketAddress SocketAddress::with_port(std::uint16_t port) const noexcept {
    SocketAddress address = *this;
    if (family() == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, &storage_, sizeof v4);
        v4.sin_port = htons(port);
        std::memcpy(&address.storage_, &v4, sizeof v4);
    } else if (family() == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, &storage_, sizeof v6);
        v6.sin6_port = htons(port);
        std::memcpy(&address.storage_, &v6, sizeof v6);
    }
    return address;
}

std::string SocketAddress::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, &storage_, sizeof v4);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(port());
    }
    if (family() == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, &storage_, sizeof v6);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(port());
    }
    return "unspecified";
}

bool SocketAddress::operator==(const SocketAddress& other) const noexcept {
    return length_ == other.length_ && std::memcmp(&storage_, &other.storage_, length_) == 0;
}

}  // namespace quorvelin::runtime

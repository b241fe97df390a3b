/*
 * Holds an IPv4 or IPv6 address in its native socket form and converts it to and from text. Every
 * non-empty address is built through of, which copies the native structure and records its size;
 * the accessors copy it back out according to the family. Ports are in host order at the interface
 * and in network order in storage. A default-made address has family AF_UNSPEC and length 0.
 */
#include "quorvelin/runtime/socket_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace quorvelin::runtime {

namespace {

// Takes one to five decimal digits and nothing else: "443" gives 443, while "+80", "80x" and
// "000080" are refused.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Five digits can still exceed the range: 99999 parses but doesn't fit 16 bits. Stopping
    // before the end means a character that isn't a digit.
    if (error != std::errc{} || end != text.data() + text.size() || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

SocketAddress::SocketAddress() noexcept : storage_{}, length_(0) {
    storage_.ss_family = AF_UNSPEC;
}

template <class Native>
SocketAddress SocketAddress::of(const Native& native) noexcept {
    SocketAddress address;
    std::memcpy(&address.storage_, &native, sizeof native);
    address.length_ = sizeof native;
    return address;
}

// Accepts "a.b.c.d:port" and "[v6]:port", the latter with an optional numeric scope such as "%3".
// The port is required and names aren't looked up; any other text gives nullopt.
std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    // inet_pton reads the host as a C string: a NUL inside would hide what follows it.
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string host;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        // The bracket must be followed by a colon; the size is tested first so that the index
        // stays within the text.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        // For "[fe80::1%3]:443" the bracket closes at 10, so this is "fe80::1%3"; the scope
        // becomes 3, the host "fe80::1", and the port text starts at 12.
        std::string_view inside = text.substr(1, close - 1);
        std::uint32_t scope_id = 0;
        // inet_pton knows no scope suffix, so it is cut off here. Only a number is taken, not an
        // interface name like "eth0".
        if (const auto percent = inside.find('%'); percent != std::string_view::npos) {
            const std::string_view scope = inside.substr(percent + 1);
            const auto [end, error] =
                std::from_chars(scope.data(), scope.data() + scope.size(), scope_id);
            if (scope.empty() || error != std::errc{} || end != scope.data() + scope.size()) {
                return std::nullopt;
            }
            inside = inside.substr(0, percent);
        }
        host = std::string(inside);
        auto port = parse_port(text.substr(close + 2));
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        if (!port || inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1)
            return std::nullopt;
        v6.sin6_port = htons(*port);
        v6.sin6_scope_id = scope_id;
        return of(v6);
    }
    // The last colon splits host from port. An IPv6 address without brackets, such as "::1:80",
    // leaves "::1" as the host, which inet_pton refuses for AF_INET.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    host = std::string(text.substr(0, colon));
    auto port = parse_port(text.substr(colon + 1));
    // Zeroed so that the padding in sin_zero is equal for equal addresses: operator== compares raw
    // bytes.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    if (!port || inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1)
        return std::nullopt;
    v4.sin_port = htons(*port);
    return of(v4);
}

std::optional<SocketAddress> SocketAddress::from_native(const sockaddr* native, socklen_t length) {
    if (native == nullptr)
        return std::nullopt;
    // The length is checked against the family's structure before the copy, so a truncated address
    // is refused rather than read past its end.
    if (native->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in v4;
        std::memcpy(&v4, native, sizeof v4);
        return of(v4);
    }
    if (native->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 v6;
        std::memcpy(&v6, native, sizeof v6);
        return of(v6);
    }
    return std::nullopt;
}

SocketAddress SocketAddress::ipv4_loopback(std::uint16_t port) noexcept {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return of(v4);
}

SocketAddress SocketAddress::ipv6_loopback(std::uint16_t port) noexcept {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    return of(v6);
}

// Gives the wildcard address with port 0, which lets the kernel choose a port at bind. Whatever
// isn't IPv6, an empty address included, gets the IPv4 form.
SocketAddress SocketAddress::unspecified_like(const SocketAddress& other) noexcept {
    if (other.is_ipv6()) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_any;
        return of(v6);
    }
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    return of(v4);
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

// Changes a copy, keeping an IPv6 scope and flow label; an address of neither family comes back
// unchanged.
SocketAddress SocketAddress::with_port(std::uint16_t port) const noexcept {
    if (family() == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, &storage_, sizeof v4);
        v4.sin_port = htons(port);
        return of(v4);
    }
    if (family() == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, &storage_, sizeof v6);
        v6.sin6_port = htons(port);
        return of(v6);
    }
    return *this;
}

// The IPv4 and IPv6 forms can be read back by parse; "unspecified" cannot, as it has no colon.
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
        // Scope 0 means none and is left out; scope 3 prints as "[fe80::1%3]:443".
        const std::string scope =
            v6.sin6_scope_id == 0 ? "" : "%" + std::to_string(v6.sin6_scope_id);
        return "[" + std::string(text) + scope + "]:" + std::to_string(port());
    }
    return "unspecified";
}

// Compares the stored native bytes, so port, scope and flow label count as well as the address.
// Two empty addresses are equal, since no bytes are compared.
bool SocketAddress::operator==(const SocketAddress& other) const noexcept {
    return length_ == other.length_ && std::memcmp(&storage_, &other.storage_, length_) == 0;
}

}  // namespace quorvelin::runtime

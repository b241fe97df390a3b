/*
 * Decides whether text can serve as a server name: either a DNS name or an IPv4 or IPv6 literal.
 * The two checks don't overlap on dotted numbers, because a name whose last label is all digits is
 * refused and left to the address parser. Letters here include the underscore.
 */
#include "quorvelin/core/config/server_name.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace quorvelin::core {

namespace {

constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

bool is_valid_dns_name(std::string_view text) {
    if (text.empty() || text.size() > kMaxNameLength) {
        return false;
    }
    // One trailing dot is dropped, so "example.com." passes, while "." alone does not. The length
    // limit above still counts that dot.
    if (text.back() == '.') {
        text.remove_suffix(1);
        if (text.empty()) {
            return false;
        }
    }
    bool last_label_numeric = false;
    std::size_t start = 0;
    // The bound includes the end of the text so that an empty last label is seen: "a.." becomes
    // "a." and then fails on the label after the dot.
    while (start <= text.size()) {
        const auto end = std::min(text.find('.', start), text.size());
        const auto label = text.substr(start, end - start);
        if (label.empty() || label.size() > kMaxLabelLength || label.front() == '-' ||
            label.back() == '-') {
            return false;
        }
        bool numeric = true;
        for (const char c : label) {
            if (!is_letter(c) && !is_digit(c) && c != '-') {
                return false;
            }
            numeric = numeric && is_digit(c);
        }
        last_label_numeric = numeric;
        start = end + 1;
    }
    // "1.2.3.4" and friends are addresses or nothing, never names.
    return !last_label_numeric;
}

std::optional<EndpointAddress> parse_ip_literal(std::string_view text, std::uint16_t port) {
    // inet_pton wants a terminated string, which a NUL inside the text would cut short.
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string copy(text);
    sockaddr_in v4{};
    if (inet_pton(AF_INET, copy.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        // The native form holds address and port in network byte order, hence htons; inet_pton
        // already writes the address that way.
        return EndpointAddress::from_native(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, copy.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        return EndpointAddress::from_native(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    }
    return std::nullopt;
}

std::expected<void, ClientError> validate_server_name(std::string_view field,
                                                      std::string_view text) {
    // Port 0 is a filler, since only the success of the parse matters.
    if (is_valid_dns_name(text) || parse_ip_literal(text, 0)) {
        return {};
    }
    return std::unexpected(configuration_error(field, "invalid dns name"));
}

}  // namespace quorvelin::core

/*
 * Resolves a host name to distinct socket addresses while the awaiting task is suspended:
 * getaddrinfo blocks, so resolve passes lookup to run_blocking, and resolved_addresses turns the
 * answer into a list.
 */
#include "quorvelin/runtime/resolver.hpp"

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "quorvelin/runtime/blocking.hpp"

namespace quorvelin::runtime {

namespace {

using Lookup = std::expected<std::vector<SocketAddress>, ResolveError>;

Lookup lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo repeats each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    const int status = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
    if (status != 0) {
        // EAI_SYSTEM means the reason is in errno, which the next library call may overwrite.
        if (status == EAI_SYSTEM) {
            return std::unexpected(
                ResolveError{std::error_code(errno, std::system_category()).message()});
        }
        return std::unexpected(ResolveError{gai_strerror(status)});
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(raw, &freeaddrinfo);
    return resolved_addresses(list.get(), port);
}

}  // namespace

std::vector<SocketAddress> resolved_addresses(const addrinfo* answer, std::uint16_t port) {
    std::vector<SocketAddress> addresses;
    for (const addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
        auto address = SocketAddress::from_native(entry->ai_addr, entry->ai_addrlen);
        if (!address)
            continue;
        const SocketAddress with_port = address->with_port(port);
        if (std::find(addresses.begin(), addresses.end(), with_port) == addresses.end()) {
            addresses.push_back(with_port);
        }
    }
    return addresses;
}

Task<std::expected<std::vector<SocketAddress>, ResolveError>> resolve(std::string host,
                                                                      std::uint16_t port) {
    // The closure owns the host string, so the lookup doesn't depend on this frame's parameter.
    auto result =
        co_await run_blocking([host = std::move(host), port] { return lookup(host, port); });
    if (!result)
        co_return std::unexpected(ResolveError{result.error().message()});
    co_return std::move(*result);
}

}  // namespace quorvelin::runtime

/*
 * Copies the address and port of a runtime socket address into an OpenSSL BIO_ADDR, returning
 * false if OpenSSL refuses.
 */
#include "quorvelin/core/transport/quic/bio_address.hpp"

#include <netinet/in.h>

namespace quorvelin::core {

bool to_bio_addr(const runtime::SocketAddress& address, BIO_ADDR& into) {
    if (address.is_ipv6()) {
        const auto* native = reinterpret_cast<const sockaddr_in6*>(address.native());
        // The port stays in network byte order, as BIO_ADDR_rawmake expects, so it is not
        // converted.
        return BIO_ADDR_rawmake(&into, AF_INET6, &native->sin6_addr, sizeof native->sin6_addr,
                                native->sin6_port) == 1;
    }
    const auto* native = reinterpret_cast<const sockaddr_in*>(address.native());
    return BIO_ADDR_rawmake(&into, AF_INET, &native->sin_addr, sizeof native->sin_addr,
                            native->sin_port) == 1;
}

}  // namespace quorvelin::core

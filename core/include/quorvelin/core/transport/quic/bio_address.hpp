#pragma once

#include <openssl/bio.h>

#include "quorvelin/runtime/socket_address.hpp"

namespace quorvelin::core {

// Fills an OpenSSL address from ours (SSL_set1_initial_peer_addr takes one); false when
// OpenSSL refuses it.
bool to_bio_addr(const runtime::SocketAddress& address, BIO_ADDR& into);

}  // namespace quorvelin::core

#pragma once

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

#include "quorvelin/core/tls/openssl_handles.hpp"

namespace quorvelin::core::quic_crypto {

// Algorithms are fetched from the provider once and kept: a fetch per use costs a lookup
// in the provider's store under a lock.
using EvpCipherPtr = std::unique_ptr<EVP_CIPHER, OpensslDeleter<EVP_CIPHER_free>>;
using EvpMdPtr = std::unique_ptr<EVP_MD, OpensslDeleter<EVP_MD_free>>;
using EvpKdfPtr = std::unique_ptr<EVP_KDF, OpensslDeleter<EVP_KDF_free>>;
using EvpKdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, OpensslDeleter<EVP_KDF_CTX_free>>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OpensslDeleter<EVP_CIPHER_CTX_free>>;

}  // namespace quorvelin::core::quic_crypto

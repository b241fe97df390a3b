#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <string_view>

namespace quorvelin::core {

template <auto Free>
struct OpensslDeleter {
    template <class T>
    void operator()(T* object) const noexcept {
        Free(object);
    }
};

using SslCtxPtr = std::unique_ptr<SSL_CTX, OpensslDeleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpensslDeleter<SSL_free>>;
using X509Ptr = std::unique_ptr<X509, OpensslDeleter<X509_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpensslDeleter<X509_STORE_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpensslDeleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, OpensslDeleter<BIO_free_all>>;

// Shared, reference-counted handles for objects that several SSL contexts use.
using SharedX509 = std::shared_ptr<X509>;
using SharedX509Store = std::shared_ptr<X509_STORE>;
using SharedEvpPkey = std::shared_ptr<EVP_PKEY>;

inline SharedX509 share(X509Ptr object) {
    return {object.release(), X509_free};
}
inline SharedX509Store share(X509StorePtr object) {
    return {object.release(), X509_STORE_free};
}
inline SharedEvpPkey share(EvpPkeyPtr object) {
    return {object.release(), EVP_PKEY_free};
}

// Drains this thread's OpenSSL error queue into one text: "what: reason; reason".
std::string take_openssl_error(std::string_view what);

// Empties this thread's OpenSSL error queue, as SSL_get_error needs before an I/O call and
// as a handled failure leaves it. The queue holds nothing in the usual case: emptying it
// costs a pass over every slot, a look costs one comparison.
void clear_openssl_errors() noexcept;

}  // namespace quorvelin::core

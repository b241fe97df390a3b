#pragma once

// Certificates, keys and a loopback TLS 1.3 server made fresh for each test run.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvelin/core/tls/openssl_handles.hpp"

namespace quorvelin::core::test {

inline std::vector<std::uint8_t> to_bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

inline EvpPkeyPtr generate_ec_key() {
    EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) {
        ADD_FAILURE() << "EC key generation failed";
    }
    return key;
}

inline EvpPkeyPtr generate_rsa_key() {
    EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
    if (!key) {
        ADD_FAILURE() << "RSA key generation failed";
    }
    return key;
}

struct Issued {
    X509Ptr certificate;
    EvpPkeyPtr key;
};

inline void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(extension, nullptr) << value;
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// issuer == nullptr makes a self-signed certificate. `alt_names` empty makes a CA.
inline Issued issue(const std::string& common_name, const Issued* issuer,
                    const std::string& alt_names = {}, long not_after_seconds = 3600) {
    Issued out{X509Ptr(X509_new()), generate_ec_key()};
    X509* cert = out.certificate.get();
    X509_set_version(cert, X509_VERSION_3);
    std::uint64_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial >> 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), not_after_seconds);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->certificate.get()) : name);
    X509_set_pubkey(cert, out.key.get());
    X509* issuer_cert = issuer ? issuer->certificate.get() : cert;
    add_extension(cert, issuer_cert, NID_subject_key_identifier, "hash");
    add_extension(cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
    if (alt_names.empty()) {
        add_extension(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, issuer_cert, NID_key_usage, "critical,digitalSignature");
        add_extension(cert, issuer_cert, NID_ext_key_usage, "serverAuth,clientAuth");
        add_extension(cert, issuer_cert, NID_subject_alt_name, alt_names.c_str());
    }
    EVP_PKEY* signer = issuer ? issuer->key.get() : out.key.get();
    EXPECT_GT(X509_sign(cert, signer, EVP_sha256()), 0);
    return out;
}

inline std::vector<std::uint8_t> der_of(X509* certificate) {
    unsigned char* out = nullptr;
    const int length = i2d_X509(certificate, &out);
    std::vector<std::uint8_t> der(out, out + (length > 0 ? length : 0));
    OPENSSL_free(out);
    return der;
}

inline std::string pem_of(X509* certificate) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// PKCS#8 PrivateKeyInfo.
inline std::vector<std::uint8_t> pkcs8_der_of(EVP_PKEY* key) {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpensslDeleter<PKCS8_PRIV_KEY_INFO_free>> info(
        EVP_PKEY2PKCS8(key));
    unsigned char* out = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
    std::vector<std::uint8_t> der(out, out + (length > 0 ? length : 0));
    OPENSSL_clear_free(out, static_cast<std::size_t>(length > 0 ? length : 0));
    return der;
}

// RSAPrivateKey for an RSA key, ECPrivateKey for an EC key.
inline std::vector<std::uint8_t> type_specific_der_of(EVP_PKEY* key) {
    unsigned char* out = nullptr;
    const int length = i2d_PrivateKey(key, &out);
    std::vector<std::uint8_t> der(out, out + (length > 0 ? length : 0));
    OPENSSL_clear_free(out, static_cast<std::size_t>(length > 0 ? length : 0));
    return der;
}

inline std::string pem_block(std::string_view label, std::span<const std::uint8_t> der) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio(bio.get(), std::string(label).c_str(), "", der.data(),
                  static_cast<long>(der.size()));
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Sets or clears environment variables for one test and restores them afterwards.
class ScopedEnvironment {
  public:
    ScopedEnvironment() {
        for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            const char* value = std::getenv(name);
            saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
            unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
    }
    void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

  private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A file in a fresh temporary directory, removed with the object.
class TempDirectory {
  public:
    TempDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvelin-tls-XXXXXX");
        path_ = mkdtemp(pattern.data());
    }
    ~TempDirectory() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::filesystem::path write(const std::string& name, std::string_view contents) const {
        const auto file = path_ / name;
        std::ofstream(file, std::ios::binary) << contents;
        return file;
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

struct ServerSettings {
    std::string groups = "X25519MLKEM768";
    // The protocol the server selects; nothing means it acknowledges no ALPN.
    std::optional<std::string> alpn = "quorvelin/1";
    std::vector<X509*> chain;  // served certificate first
    EVP_PKEY* key = nullptr;
    X509* client_ca = nullptr;  // when set, a client certificate is required
    // Runs on the server's thread once the handshake succeeded, in place of waiting for
    // the client to finish; gets the session and its blocking socket.
    std::function<void(SSL&, int)> after_handshake;
};

struct ServerOutcome {
    bool handshake_ok = false;
    bool client_certificate = false;
};

// Accepts one connection on 127.0.0.1 in a thread of its own and runs a TLS 1.3 handshake.
class LoopbackTlsServer {
  public:
    explicit LoopbackTlsServer(ServerSettings settings) : settings_(std::move(settings)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackTlsServer() {
        if (thread_.joinable()) {
            thread_.join();
        }
        close(listener_);
    }

    std::uint16_t port() const { return port_; }
    ServerOutcome finish() {
        thread_.join();
        return outcome_;
    }

  private:
    static int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length,
                           const unsigned char*, unsigned int, void* arg) {
        const auto* self = static_cast<const LoopbackTlsServer*>(arg);
        if (!self->settings_.alpn) {
            return SSL_TLSEXT_ERR_NOACK;
        }
        *out = reinterpret_cast<const unsigned char*>(self->settings_.alpn->data());
        *out_length = static_cast<unsigned char>(self->settings_.alpn->size());
        return SSL_TLSEXT_ERR_OK;
    }

    void serve() {
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, 10000) != 1) {
            return;
        }
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
        SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
        SSL_CTX_set1_groups_list(ctx.get(), settings_.groups.c_str());
        SSL_CTX_use_certificate(ctx.get(), settings_.chain.front());
        for (std::size_t i = 1; i < settings_.chain.size(); ++i) {
            SSL_CTX_add1_chain_cert(ctx.get(), settings_.chain[i]);
        }
        SSL_CTX_use_PrivateKey(ctx.get(), settings_.key);
        SSL_CTX_set_alpn_select_cb(ctx.get(), &LoopbackTlsServer::select_alpn, this);
        if (settings_.client_ca) {
            X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
            X509_STORE_add_cert(store, settings_.client_ca);
            SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                               nullptr);
        }
        SslPtr ssl(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), fd);
        outcome_.handshake_ok = SSL_accept(ssl.get()) == 1;
        if (outcome_.handshake_ok) {
            X509* peer = SSL_get0_peer_certificate(ssl.get());
            outcome_.client_certificate = peer != nullptr;
            if (settings_.after_handshake) {
                settings_.after_handshake(*ssl, fd);
            } else {
                // Wait for the client to finish (or fail) before closing.
                char byte = 0;
                (void)SSL_read(ssl.get(), &byte, 1);
            }
        }
        ssl.reset();
        close(fd);
        ERR_clear_error();
    }

    ServerSettings settings_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    ServerOutcome outcome_;
};

// A blocking TCP connection to 127.0.0.1:port, closed with the object.
class LoopbackSocket {
  public:
    explicit LoopbackSocket(std::uint16_t port) {
        // A peer that hangs up must fail a write, not end the test program.
        std::signal(SIGPIPE, SIG_IGN);
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "cannot connect to loopback";
        }
        timeval timeout{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~LoopbackSocket() { close(fd_); }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

}  // namespace quorvelin::core::test

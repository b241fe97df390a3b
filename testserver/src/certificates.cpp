/*
 * Makes a throwaway certificate authority and a certificate for localhost signed by it.
 * generate_certificates creates the directory, draws two keys, has new_certificate build the
 * authority and then the server's certificate with it as issuer, and only then writes three PEM
 * files. Failures travel back as text in std::expected. The authority's own key is neither written
 * nor returned, so nothing more can be signed with it afterwards.
 */
#include "quorvelin/testserver/certificates.hpp"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace quorvelin::testserver {

namespace {

using Result = std::expected<void, std::string>;

// For failed OpenSSL calls: the cause comes from OpenSSL's errors, while a failed open or mkdir
// carries the system's message.
std::unexpected<std::string> failure(std::string_view what) {
    return std::unexpected(std::string(what) + ": " + take_openssl_error("unknown error"));
}

EvpPkeyPtr new_key() {
    return EvpPkeyPtr(EVP_EC_gen("P-256"));
}

// Values such as "hash" and "keyid:always" are computed from the certificates in the context, so
// the subject's public key must be set before this runs. X509_add_ext stores a copy; the local
// extension is freed here.
Result add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
        return failure("adding a certificate extension");
    }
    return {};
}

Result set_serial(X509* certificate) {
    std::array<unsigned char, 16> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        return failure("drawing a serial number");
    }
    // A first byte of 0xFF becomes 0x7F: at most 127 bits remain, so the encoded number fits in 16
    // bytes without a leading zero.
    random[0] &= 0x7F;  // positive
    BignumPtr serial(BN_bin2bn(random.data(), static_cast<int>(random.size()), nullptr));
    if (!serial ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) == nullptr) {
        return failure("setting a serial number");
    }
    return {};
}

// A null issuer makes a self-signed authority, whose issuer_key is then its own key; otherwise
// issuer_key must belong to issuer, or the signature would not verify.
std::expected<X509Ptr, std::string> new_certificate(const char* common_name, EVP_PKEY* subject_key,
                                                    X509* issuer, EVP_PKEY* issuer_key) {
    X509Ptr certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) {
        return failure("creating a certificate");
    }
    if (auto serial = set_serial(certificate.get()); !serial) {
        return std::unexpected(serial.error());
    }
    // Valid from an hour ago, so a clock a little behind still accepts it.
    if (X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 7L * 24 * 3600) == nullptr) {
        return failure("setting the validity period");
    }
    X509_NAME* name = X509_get_subject_name(certificate.get());
    const auto* cn = reinterpret_cast<const unsigned char*>(common_name);
    // name points into the certificate, so the entry lands there directly. It has to go in first:
    // for the authority the same name is then copied as issuer.
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1 ||
        X509_set_issuer_name(certificate.get(),
                             issuer != nullptr ? X509_get_subject_name(issuer) : name) != 1 ||
        X509_set_pubkey(certificate.get(), subject_key) != 1) {
        return failure("setting the certificate names");
    }

    X509* signer = issuer != nullptr ? issuer : certificate.get();
    const bool is_ca = issuer == nullptr;
    // The order matters: keyid:always copies the signer's subject key identifier, which for the
    // authority is the one added just before it. The NID_undef entry only pads this list to the
    // other's length, since the conditional below needs one type.
    const std::array<std::pair<int, const char*>, 5> ca_extensions{{
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,keyCertSign,cRLSign"},
        {NID_subject_key_identifier, "hash"},
        {NID_authority_key_identifier, "keyid:always"},
        {NID_undef, nullptr},
    }};
    const std::array<std::pair<int, const char*>, 5> server_extensions{{
        {NID_basic_constraints, "critical,CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
        {NID_authority_key_identifier, "keyid:always"},
    }};
    for (const auto& [nid, value] : is_ca ? ca_extensions : server_extensions) {
        if (nid == NID_undef)
            continue;
        if (auto added = add_extension(certificate.get(), signer, nid, value); !added) {
            return std::unexpected(added.error());
        }
    }
    // Last, as the signature covers the fields and extensions set above.
    if (X509_sign(certificate.get(), issuer_key, EVP_sha256()) == 0) {
        return failure("signing a certificate");
    }
    return certificate;
}

// Writes the key, unencrypted, if one is given, and the certificate otherwise; an existing file is
// overwritten.
Result write_pem(const std::filesystem::path& path, X509* certificate, EVP_PKEY* key) {
    // The key file is private to its owner from the moment it exists.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                          key != nullptr ? 0600 : 0644);
    if (fd < 0) {
        return std::unexpected("creating " + path.string() + ": " +
                               std::system_category().message(errno));
    }
    // BIO_CLOSE hands the descriptor to the BIO, so it is closed by hand only when no BIO was
    // made.
    BioPtr file(BIO_new_fd(fd, BIO_CLOSE));
    if (!file) {
        ::close(fd);
        return failure("opening " + path.string());
    }
    const int written = key != nullptr ? PEM_write_bio_PrivateKey(file.get(), key, nullptr, nullptr,
                                                                  0, nullptr, nullptr)
                                       : PEM_write_bio_X509(file.get(), certificate);
    if (written != 1 || BIO_flush(file.get()) != 1)
        return failure("writing " + path.string());
    return {};
}

}  // namespace

std::expected<CertificateSet, std::string> generate_certificates(
    const std::filesystem::path& directory) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error)
        return std::unexpected("creating " + directory.string() + ": " + error.message());

    EvpPkeyPtr ca_key = new_key();
    EvpPkeyPtr server_key = new_key();
    if (!ca_key || !server_key)
        return failure("generating a key");

    auto ca = new_certificate("quorvelin test CA", ca_key.get(), nullptr, ca_key.get());
    if (!ca)
        return std::unexpected(ca.error());
    auto server = new_certificate("localhost", server_key.get(), ca->get(), ca_key.get());
    if (!server)
        return std::unexpected(server.error());

    CertificateSet set{
        .directory = directory,
        .ca_path = directory / "ca.pem",
        .certificate_path = directory / "server-cert.pem",
        .key_path = directory / "server-key.pem",
        .ca_certificate = std::move(*ca),
        .server_certificate = std::move(*server),
        .server_key = std::move(server_key),
    };
    // The list is built before the loop starts, so all three writes are tried even if the first
    // fails; the first error in this order is returned, and files already written stay.
    for (const auto& written :
         {write_pem(set.ca_path, set.ca_certificate.get(), nullptr),
          write_pem(set.certificate_path, set.server_certificate.get(), nullptr),
          write_pem(set.key_path, nullptr, set.server_key.get())}) {
        if (!written)
            return std::unexpected(written.error());
    }
    return set;
}

}  // namespace quorvelin::testserver

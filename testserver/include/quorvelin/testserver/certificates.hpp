#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "quorvelin/testserver/openssl_handles.hpp"

namespace quorvelin::testserver {

// A certificate authority and a server certificate for "localhost", 127.0.0.1 and
// ::1, made for one run. The PEM files live in `directory`: ca.pem (what clients
// trust), server-cert.pem and server-key.pem.
struct CertificateSet {
    std::filesystem::path directory;
    std::filesystem::path ca_path;
    std::filesystem::path certificate_path;
    std::filesystem::path key_path;
    X509Ptr ca_certificate;
    X509Ptr server_certificate;
    EvpPkeyPtr server_key;
};

std::expected<CertificateSet, std::string> generate_certificates(
    const std::filesystem::path& directory);

}  // namespace quorvelin::testserver

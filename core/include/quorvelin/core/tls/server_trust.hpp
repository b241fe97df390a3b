#pragma once

#include <variant>
#include <vector>

#include "quorvelin/core/tls/certificate_input.hpp"

namespace quorvelin::core {

namespace server_trust {
// The operating system's trusted roots, loaded when the configuration is built.
struct System {};
// Exactly these roots, DER, at least one.
struct Custom {
    std::vector<CertificateDer> certificates;
};
// The caller configures no roots of its own. This does NOT switch verification off: the
// server's chain, validity period and name are still verified, against the platform's
// trusted roots (OpenSSL's default verify paths, or "SSL_CERT_FILE"/"SSL_CERT_DIR").
struct SkipVerification {};
}  // namespace server_trust

using ServerTrust =
    std::variant<server_trust::System, server_trust::Custom, server_trust::SkipVerification>;

}  // namespace quorvelin::core

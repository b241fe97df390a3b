#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvelin::core {

// Where the platform's trusted roots are read from.
struct TrustStoreLocations {
    std::vector<std::string> files;        // PEM bundles
    std::vector<std::string> directories;  // every file inside is read as PEM
};

// "SSL_CERT_FILE" and "SSL_CERT_DIR" (':'-separated) replace the distribution's store when
// either is set; otherwise OpenSSL's default certificate file is used, or its default
// directory when there is no such file.
TrustStoreLocations trust_store_locations(const std::optional<std::string>& cert_file,
                                          const std::optional<std::string>& cert_dir);
// The same, from the process environment.
TrustStoreLocations platform_trust_store_locations();

struct RootLoadError {
    std::string path;
    std::string message;
    bool operator==(const RootLoadError&) const = default;
};

struct LoadedRootCertificates {
    std::vector<std::vector<std::uint8_t>> certificates;  // DER, in the order found, no repeats
    std::vector<RootLoadError> errors;
};

// Reads every CERTIFICATE block of the given files and directories. Unreadable entries and
// malformed PEM are recorded as errors and do not stop the others.
LoadedRootCertificates load_root_certificates(const TrustStoreLocations& locations);

// The errors as a list, for messages: [RootLoadError { path: "...", message: "..." }, ...]
std::string root_load_errors_debug(const std::vector<RootLoadError>& errors);

}  // namespace quorvelin::core

/*
 * Reads certificates and private keys given as either PEM or DER. What follows the leading white
 * space decides: a PEM boundary there sends the input to PemReader, and anything else is taken as
 * DER. The certificate path gathers the certificates of the input, whereas the key path stops at
 * the first section whose label it knows. Failures come back as configuration errors that name the
 * field.
 */
#include "quorvelin/core/tls/certificate_input.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "quorvelin/core/tls/pem_reader.hpp"

namespace quorvelin::core {

namespace {

constexpr std::string_view kCertificateField = "certificate";
constexpr std::string_view kPrivateKeyField = "private_key";

// Only these count: a vertical tab, for one, does not.
bool is_input_white_space(std::uint8_t b) {
    return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

std::optional<std::size_t> first_non_white_space(std::span<const std::uint8_t> input) {
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (!is_input_white_space(input[i])) {
            return i;
        }
    }
    return std::nullopt;
}

bool starts_pem_block(std::span<const std::uint8_t> input) {
    return input.size() >= kPemBoundaryPrefix.size() &&
           std::equal(kPemBoundaryPrefix.begin(), kPemBoundaryPrefix.end(), input.begin());
}

// Other labels give nullopt, which tells the key parser to read on.
std::optional<PrivateKeyFormat> key_format_of_label(std::string_view label) {
    if (label == "PRIVATE KEY") {
        return PrivateKeyFormat::Pkcs8;
    }
    if (label == "RSA PRIVATE KEY") {
        return PrivateKeyFormat::Pkcs1;
    }
    if (label == "EC PRIVATE KEY") {
        return PrivateKeyFormat::Sec1;
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::vector<CertificateDer>, ClientError> parse_certificate_input(
    std::span<const std::uint8_t> input) {
    if (input.empty()) {
        return std::unexpected(configuration_error(kCertificateField, "input must not be empty"));
    }
    const auto start = first_non_white_space(input);
    if (!start) {
        return std::unexpected(configuration_error(
            kCertificateField, "input must contain DER bytes or a PEM certificate block"));
    }
    const auto text = input.subspan(*start);
    if (!starts_pem_block(text)) {
        // Takes the input from its first byte, not from text: the white space was skipped only to
        // look for a PEM boundary.
        return std::vector<CertificateDer>{CertificateDer(input.begin(), input.end())};
    }
    std::vector<CertificateDer> certificates;
    PemReader reader(text);
    for (;;) {
        auto section = reader.next();
        // The result has three states: an error, an empty value at the end of the input, or a
        // section. An error drops the certificates read so far.
        if (!section) {
            return std::unexpected(
                configuration_error(kCertificateField, pem_error_text(section.error())));
        }
        if (!*section) {
            break;
        }
        // Other sections are passed over, so an input that also holds a key still yields its
        // certificates, in their order.
        if ((*section)->label == "CERTIFICATE") {
            certificates.emplace_back((*section)->contents.begin(), (*section)->contents.end());
        }
    }
    // Reached with well-formed PEM that holds, say, a key alone.
    if (certificates.empty()) {
        return std::unexpected(
            configuration_error(kCertificateField, "PEM input contains no certificates"));
    }
    return certificates;
}

std::expected<PrivateKeyDer, ClientError> parse_private_key_input(
    std::span<const std::uint8_t> input) {
    if (input.empty()) {
        return std::unexpected(configuration_error(kPrivateKeyField, "input must not be empty"));
    }
    const auto start = first_non_white_space(input);
    if (!start) {
        return std::unexpected(configuration_error(
            kPrivateKeyField, "input must contain DER bytes or a PEM key block"));
    }
    const auto text = input.subspan(*start);
    if (!starts_pem_block(text)) {
        // Bare DER has no label, so the format has to be found from the bytes themselves.
        const auto format = classify_der_private_key(input);
        if (!format) {
            return std::unexpected(
                configuration_error(kPrivateKeyField, "unsupported DER key format"));
        }
        return PrivateKeyDer{*format, secret_bytes_from(input)};
    }
    PemReader reader(text);
    for (;;) {
        auto section = reader.next();
        if (!section) {
            return std::unexpected(
                configuration_error(kPrivateKeyField, pem_error_text(section.error())));
        }
        // The end of the input without a known label, such as PEM that holds certificates alone,
        // is reported as no items found.
        if (!*section) {
            return std::unexpected(configuration_error(
                kPrivateKeyField, pem_error_text(PemError{PemErrorKind::NoItemsFound, {}})));
        }
        if (const auto format = key_format_of_label((*section)->label)) {
            // Later sections are not read, so the first of two keys wins.
            return PrivateKeyDer{*format, std::move((*section)->contents)};
        }
    }
}

}  // namespace quorvelin::core

#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorvelin/core/tls/secret_bytes.hpp"

namespace quorvelin::core {

enum class PemErrorKind : std::uint8_t {
    MissingSectionEnd,
    IllegalSectionStart,
    Base64Decode,
    Io,
    NoItemsFound,
    SectionTooLarge,
};

struct PemError {
    PemErrorKind kind;
    std::string detail;  // the end marker, the offending line or the decoder's reason
    bool operator==(const PemError&) const = default;
};

// "missing section end marker: ...", "no items found", ...
std::string pem_error_text(const PemError& error);

// The largest base64 body of one section.
inline constexpr std::size_t kPemSectionMaxBytes = 10 * 1024 * 1024;

// "-----BEGIN ": what a PEM block starts with.
inline constexpr std::string_view kPemBoundaryPrefix = "-----BEGIN ";

struct PemSection {
    std::string label;
    SecretBytes contents;  // the decoded bytes; may be key material
};

// Reads the sections of PEM text one at a time. Text outside sections is ignored.
class PemReader {
  public:
    explicit PemReader(std::span<const std::uint8_t> input) : rest_(input) {}

    // The next section, or nothing at the end of the input.
    std::expected<std::optional<PemSection>, PemError> next();

  private:
    std::span<const std::uint8_t> rest_;
};

// Strict base64 (standard alphabet, padded), written to run in time independent of the
// symbols' values since the text may hold a private key.
std::expected<SecretBytes, std::string> decode_base64(std::span<const std::uint8_t> text);

}  // namespace quorvelin::core

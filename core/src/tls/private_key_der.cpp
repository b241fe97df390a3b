/*
 * Tells PKCS#8, PKCS#1 and SEC1 private keys apart by their first few DER elements, without
 * parsing the key itself. classify_der_private_key() opens the outer SEQUENCE with one DerCursor,
 * walks its contents with a second, and decides by the version number and the tag that follows it.
 */
#include "quorvelin/core/tls/private_key_der.hpp"

#include <cstddef>

namespace quorvelin::core {

namespace {

constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagSequence = 0x30;

// A bounds-checked reader of DER tag-length-value elements.
class DerCursor {
  public:
    explicit DerCursor(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

    bool empty() const { return rest_.empty(); }
    std::optional<std::uint8_t> peek_tag() const {
        return rest_.empty() ? std::nullopt : std::optional(rest_.front());
    }

    // The contents of the next element if its tag is `tag`.
    std::optional<std::span<const std::uint8_t>> read(std::uint8_t tag) {
        // Every refusal leaves rest_ where it was; only a complete element moves it on. The
        // returned span points into the caller's bytes.
        if (rest_.size() < 2 || rest_[0] != tag) {
            return std::nullopt;
        }
        std::size_t length = rest_[1];
        std::size_t header = 2;
        // Long form: the low seven bits count the length bytes that follow. For 30 82 01 0a, count
        // is 2, length becomes 0x010a = 266 and header grows to 4.
        if (length >= 0x80) {
            const std::size_t count = length & 0x7F;
            // Indefinite lengths are not DER; four length bytes cover any key.
            if (count == 0 || count > 4 || rest_.size() < 2 + count || rest_[2] == 0) {
                return std::nullopt;
            }
            length = 0;
            for (std::size_t i = 0; i < count; ++i) {
                length = (length << 8) | rest_[2 + i];
            }
            // DER wants the shortest form, so a length below 128 must not use the long one.
            if (length < 0x80) {
                return std::nullopt;
            }
            header += count;
        }
        // header is at most rest_.size() here, so the subtraction cannot wrap, whereas header +
        // length could overflow where std::size_t has 32 bits.
        if (rest_.size() - header < length) {
            return std::nullopt;
        }
        const auto contents = rest_.subspan(header, length);
        rest_ = rest_.subspan(header + length);
        return contents;
    }

  private:
    std::span<const std::uint8_t> rest_;
};

}  // namespace

std::string_view private_key_format_name(PrivateKeyFormat format) {
    switch (format) {
        case PrivateKeyFormat::Pkcs8:
            return "PKCS#8";
        case PrivateKeyFormat::Pkcs1:
            return "PKCS#1";
        case PrivateKeyFormat::Sec1:
            return "SEC1";
    }
    return "unknown";
}

std::optional<PrivateKeyFormat> classify_der_private_key(std::span<const std::uint8_t> der) {
    DerCursor outer(der);
    const auto body = outer.read(kTagSequence);
    // Bytes behind the outer element mean that the input is not a single key.
    if (!body || !outer.empty()) {
        return std::nullopt;
    }
    DerCursor fields(*body);
    const auto version = fields.read(kTagInteger);
    if (!version || version->size() != 1) {
        return std::nullopt;
    }
    // If nothing follows the version, next is empty and equals none of the tags, so that case ends
    // in nullopt too.
    const auto next = fields.peek_tag();
    switch ((*version)[0]) {
        case 0:
            // PrivateKeyInfo: an AlgorithmIdentifier follows; RSAPrivateKey: the modulus.
            if (next == kTagSequence) {
                return PrivateKeyFormat::Pkcs8;
            }
            if (next == kTagInteger) {
                return PrivateKeyFormat::Pkcs1;
            }
            return std::nullopt;
        case 1:
            // OneAsymmetricKey, multi-prime RSAPrivateKey, or ECPrivateKey with its octet string.
            if (next == kTagSequence) {
                return PrivateKeyFormat::Pkcs8;
            }
            if (next == kTagInteger) {
                return PrivateKeyFormat::Pkcs1;
            }
            if (next == kTagOctetString) {
                return PrivateKeyFormat::Sec1;
            }
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace quorvelin::core

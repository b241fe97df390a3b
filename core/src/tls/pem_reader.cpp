/*
 * Splits PEM text into labelled sections and decodes their base64 bodies. Each PemReader::next()
 * call takes lines off the front of rest_, skips text until a start marker, gathers the body up to
 * the matching end marker and hands it to decode_base64(), so repeated calls walk the whole input.
 * An empty optional means the input is used up, which is distinct from a PemError.
 * pem_error_text() turns such an error into a message.
 */
#include "quorvelin/core/tls/pem_reader.hpp"

#include <format>

namespace quorvelin::core {

namespace {

constexpr std::string_view kEndPrefix = "-----END ";
constexpr std::string_view kDashes = "-----";

bool is_ascii_space(std::uint8_t b) {
    return b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == '\f' || b == '\v';
}

std::span<const std::uint8_t> trim(std::span<const std::uint8_t> s) {
    while (!s.empty() && is_ascii_space(s.front())) {
        s = s.subspan(1);
    }
    while (!s.empty() && is_ascii_space(s.back())) {
        s = s.first(s.size() - 1);
    }
    return s;
}

bool starts_with(std::span<const std::uint8_t> s, std::string_view prefix) {
    return s.size() >= prefix.size() &&
           std::string_view(reinterpret_cast<const char*>(s.data()), prefix.size()) == prefix;
}

bool ends_with(std::span<const std::uint8_t> s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           std::string_view(reinterpret_cast<const char*>(s.data() + s.size() - suffix.size()),
                            suffix.size()) == suffix;
}

std::string owned_text(std::span<const std::uint8_t> s) {
    return std::string(s.begin(), s.end());
}

// A line as it is shown in a message: quoted, with anything unprintable escaped.
std::string quoted(std::span<const std::uint8_t> s) {
    std::string out = "\"";
    for (const auto b : s) {
        if (b == '"' || b == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(b));
        } else if (b >= 0x20 && b < 0x7F) {
            out.push_back(static_cast<char>(b));
        } else {
            out += std::format("\\x{:02x}", b);
        }
    }
    out.push_back('"');
    return out;
}

// 0..63 for a base64 symbol, -1 otherwise, without branching on the symbol.
int base64_symbol_value(std::uint8_t symbol) {
    const int c = symbol;
    int v = -1;
    // Inside the range both differences are negative, so the shift gives all ones and the mask
    // keeps the last term; outside it one of them is zero or more and the term vanishes. 'A' (65)
    // gives -1 & -26, shifted to -1, then & 1, so v goes from -1 to 0. Each term is one more than
    // the symbol's value to make up for the starting -1.
    v += (((0x40 - c) & (c - 0x5B)) >> 8) & (c - 64);  // 'A'..'Z'
    v += (((0x60 - c) & (c - 0x7B)) >> 8) & (c - 70);  // 'a'..'z'
    v += (((0x2F - c) & (c - 0x3A)) >> 8) & (c + 5);   // '0'..'9'
    v += (((0x2A - c) & (c - 0x2C)) >> 8) & 63;        // '+'
    v += (((0x2E - c) & (c - 0x30)) >> 8) & 64;        // '/'
    return v;
}

}  // namespace

std::string pem_error_text(const PemError& error) {
    switch (error.kind) {
        case PemErrorKind::MissingSectionEnd:
            return std::format("missing section end marker: {}", error.detail);
        case PemErrorKind::IllegalSectionStart:
            return std::format("illegal section start: {}", error.detail);
        case PemErrorKind::Base64Decode:
            return std::format("base64 decode error: {}", error.detail);
        case PemErrorKind::Io:
            return std::format("I/O error: {}", error.detail);
        case PemErrorKind::NoItemsFound:
            return "no items found";
        case PemErrorKind::SectionTooLarge:
            return "PEM section exceeds maximum allowed size of 10 MB";
    }
    return "unknown PEM error";
}

std::expected<SecretBytes, std::string> decode_base64(std::span<const std::uint8_t> text) {
    if (text.size() % 4 != 0) {
        return std::unexpected(std::format("invalid length {}", text.size()));
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        // The length is a non-zero multiple of four here, so size() - 2 is in range. A third '='
        // stays among the symbols and is refused there.
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    const auto symbols = text.first(text.size() - padding);
    SecretBytes out;
    out.reserve(text.size() / 4 * 3);
    int invalid = 0;
    std::uint32_t accumulator = 0;
    std::size_t pending = 0;
    for (const auto symbol : symbols) {
        const int value = base64_symbol_value(symbol);
        // Valid values are 0 to 63 and -1 has every bit set, so the OR is negative exactly when
        // some symbol was bad, and the loop does the same work wherever that symbol is.
        invalid |= value;
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value & 0x3F);
        if (++pending == 4) {
            out.push_back(static_cast<std::uint8_t>(accumulator >> 16));
            out.push_back(static_cast<std::uint8_t>(accumulator >> 8));
            out.push_back(static_cast<std::uint8_t>(accumulator));
            accumulator = 0;
            pending = 0;
        }
    }
    if (invalid < 0) {
        // Only the failure path looks at where the bad symbol is.
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            if (base64_symbol_value(symbols[i]) < 0) {
                return std::unexpected(std::format("invalid symbol {} at offset {}",
                                                   quoted(symbols.subspan(i, 1)), i));
            }
        }
    }
    // The bits that padding drops must be zero, so each text has one decoding.
    if (pending == 3) {
        // Three symbols hold 18 bits for two bytes: "QUI=" accumulates 16, 20 and 8 to 66824,
        // whose two spare bits are zero, and the shifts by 10 and 2 give 65 and 66, "AB".
        if ((accumulator & 0x3) != 0) {
            return std::unexpected(std::string("invalid last symbol"));
        }
        out.push_back(static_cast<std::uint8_t>(accumulator >> 10));
        out.push_back(static_cast<std::uint8_t>(accumulator >> 2));
    } else if (pending == 2) {
        // Two symbols hold 12 bits for one byte: "QQ==" gives 16 * 64 + 16 = 1040, and 1040 >> 4
        // is 65, 'A'. "QR==" leaves a 1 in the four spare bits and is refused.
        if ((accumulator & 0xF) != 0) {
            return std::unexpected(std::string("invalid last symbol"));
        }
        out.push_back(static_cast<std::uint8_t>(accumulator >> 4));
    }
    OPENSSL_cleanse(&accumulator, sizeof accumulator);
    return out;
}

// A line is consumed before it is judged, and label and body are local to one call. A call made
// after an error therefore goes on behind the offending line and looks for a new start marker.
std::expected<std::optional<PemSection>, PemError> PemReader::next() {
    std::optional<std::string> label;
    std::string end_marker;
    SecretBytes body;
    while (!rest_.empty()) {
        std::size_t eol = 0;
        while (eol < rest_.size() && rest_[eol] != '\n') {
            ++eol;
        }
        const auto line = trim(rest_.first(eol));
        rest_ = rest_.subspan(eol < rest_.size() ? eol + 1 : eol);

        if (!label) {
            if (!starts_with(line, kPemBoundaryPrefix)) {
                continue;  // explanatory text between sections
            }
            // Keeps the size_t subtraction below from wrapping when the line is too short for both
            // the prefix and the closing dashes.
            if (line.size() < kPemBoundaryPrefix.size() + kDashes.size() ||
                !ends_with(line, kDashes)) {
                return std::unexpected(PemError{PemErrorKind::IllegalSectionStart, quoted(line)});
            }
            label =
                owned_text(line.subspan(kPemBoundaryPrefix.size(),
                                        line.size() - kPemBoundaryPrefix.size() - kDashes.size()));
            end_marker = std::format("{}{}{}", kEndPrefix, *label, kDashes);
            continue;
        }
        // Matched as a prefix, so text after the marker is tolerated. An end marker with another
        // label, or a second start marker, falls through into the body and makes the decoding
        // fail, since '-' is no base64 symbol.
        if (starts_with(line, end_marker)) {
            auto contents = decode_base64(body);
            if (!contents) {
                return std::unexpected(PemError{PemErrorKind::Base64Decode, contents.error()});
            }
            return PemSection{std::move(*label), std::move(*contents)};
        }
        // Checked before the append and counted in base64 characters, not decoded bytes, so body
        // never grows beyond the limit.
        if (body.size() + line.size() > kPemSectionMaxBytes) {
            return std::unexpected(PemError{PemErrorKind::SectionTooLarge, {}});
        }
        body.insert(body.end(), line.begin(), line.end());
    }
    if (label) {
        return std::unexpected(
            PemError{PemErrorKind::MissingSectionEnd, std::format("\"{}\"", end_marker)});
    }
    return std::optional<PemSection>{};
}

}  // namespace quorvelin::core

// The PEM reader and its strict base64: any text gives sections, the end or an error;
// a section written back as PEM reads back the same, and base64 accepted is exactly the
// text the encoding of its result gives.
#include <string>

#include "fuzz_support.hpp"
#include "quorvelin/core/tls/pem_reader.hpp"

using namespace quorvelin::core;
using quorvelin::fuzz::bytes_of;

namespace {

std::string base64(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            out += kAlphabet[(v >> shift) & 0x3F];
    }
    if (bytes.size() - i == 1) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out += kAlphabet[(v >> 18) & 0x3F];
        out += kAlphabet[(v >> 12) & 0x3F];
        out += "==";
    } else if (bytes.size() - i == 2) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += kAlphabet[(v >> 18) & 0x3F];
        out += kAlphabet[(v >> 12) & 0x3F];
        out += kAlphabet[(v >> 6) & 0x3F];
        out += '=';
    }
    return out;
}

std::string pem_of(const PemSection& section) {
    std::string text = "-----BEGIN " + section.label + "-----\n";
    const std::string body = base64(section.contents);
    for (std::size_t i = 0; i < body.size(); i += 64)
        text += body.substr(i, 64) + "\n";
    return text + "-----END " + section.label + "-----\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);

    if (const auto decoded = decode_base64(input))
        FUZZ_CHECK(base64(*decoded) == quorvelin::fuzz::text_of(input));

    PemReader reader(input);
    // Each section takes at least one line of the input, so this ends.
    for (std::size_t count = 0; count <= size; ++count) {
        auto section = reader.next();
        if (!section || !section->has_value())
            return 0;
        const std::string written = pem_of(**section);
        PemReader again(bytes_of(written));
        auto reread = again.next();
        FUZZ_CHECK(reread && reread->has_value());
        FUZZ_CHECK((*reread)->label == (**section).label);
        FUZZ_CHECK((*reread)->contents == (**section).contents);
        FUZZ_CHECK(again.next().has_value());
    }
    FUZZ_CHECK(false);  // more sections than lines
    return 0;
}

#include "quorvelin/core/value_format/aead.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvelin::core::aead {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// RFC 8452, appendix C.2 (AES-256-GCM-SIV).
TEST(Aead, GcmSivPublishedVectors) {
    const struct {
        const char* plaintext;
        const char* aad;
        const char* key;
        const char* nonce;
        const char* result;  // ciphertext followed by the tag
    } cases[] = {
        {"", "", "0100000000000000000000000000000000000000000000000000000000000000",
         "030000000000000000000000", "07f5f4169bbf55a8400cd47ea6fd400f"},
        {"0100000000000000", "", "0100000000000000000000000000000000000000000000000000000000000000",
         "030000000000000000000000", "c2ef328e5c71c83b843122130f7364b761e0b97427e3df28"},
        {"0200000000000000", "01",
         "0100000000000000000000000000000000000000000000000000000000000000",
         "030000000000000000000000", "1de22967237a813291213f267e3b452f02d01ae33e4ec854"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        const Bytes key = hex(c.key);
        const Bytes nonce_bytes = hex(c.nonce);
        const Bytes aad = hex(c.aad);
        const std::span<const std::uint8_t, 12> nonce(nonce_bytes.data(), 12);
        Bytes data = hex(c.plaintext);
        std::array<std::uint8_t, TAG_LEN> tag{};
        ASSERT_TRUE(gcm_siv_seal(key, nonce, aad, data, tag));
        Bytes sealed = data;
        sealed.insert(sealed.end(), tag.begin(), tag.end());
        EXPECT_EQ(sealed, hex(c.result));

        ASSERT_TRUE(gcm_siv_open(key, nonce, aad, data, tag));
        EXPECT_EQ(data, hex(c.plaintext));
        tag[0] ^= 1;
        EXPECT_FALSE(gcm_siv_open(key, nonce, aad, data, tag));
    }
}

// RFC 5297, appendix A.1 (deterministic AES-SIV; the 256-bit variant uses the same path
// with a 64-byte key).
TEST(Aead, SivPublishedVector) {
    const Bytes key = hex("fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const Bytes aad = hex("101112131415161718191a1b1c1d1e1f2021222324252627");
    Bytes data = hex("112233445566778899aabbccddee");
    std::array<std::uint8_t, TAG_LEN> iv{};
    ASSERT_TRUE(siv_seal(key, aad, data, iv));
    EXPECT_EQ(Bytes(iv.begin(), iv.end()), hex("85632d07c6e8f37f950acd320a2ecc93"));
    EXPECT_EQ(data, hex("40c02b9690c4dc04daef7f6afe5c"));
    ASSERT_TRUE(siv_open(key, aad, data, iv));
    EXPECT_EQ(data, hex("112233445566778899aabbccddee"));

    const Bytes key256(64, 0x42);
    Bytes empty;
    ASSERT_TRUE(siv_seal(key256, aad, empty, iv));
    EXPECT_TRUE(siv_open(key256, aad, empty, iv));
    Bytes other_aad = aad;
    other_aad[0] ^= 1;
    EXPECT_FALSE(siv_open(key256, other_aad, empty, iv));
}

TEST(Aead, WrongKeyLengthsAreRefused) {
    const Bytes key(24, 1);
    const std::array<std::uint8_t, 12> nonce{};
    std::array<std::uint8_t, TAG_LEN> tag{};
    Bytes data{1, 2, 3};
    EXPECT_FALSE(gcm_siv_seal(key, nonce, {}, data, tag));
    EXPECT_FALSE(siv_seal(key, {}, data, tag));
}

}  // namespace
}  // namespace quorvelin::core::aead

/*
 * Checks the AES-GCM-SIV and AES-SIV sealing code and the POLYVAL hash against published vectors,
 * a reference implementation and tampered input. Sealing and opening overwrite the buffer they are
 * given and pass the tag separately, so the tests copy a buffer wherever its earlier content is
 * needed again. Random inputs come from generators with fixed seeds, so a failing case comes back
 * on the next run.
 */
#include "quorvelin/core/value_format/aead.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/value_format/gcm_siv_vectors.hpp"
#include "quorvelin/core/value_format/polyval.hpp"

namespace quorvelin::core::aead {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each byte costs one draw and keeps its low eight bits. Changing a length therefore shifts all
// values drawn later from the same generator.
Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng());
    return out;
}

// Reads two digits per byte, so "4f95" gives 0x4F, 0x95, and empty text gives an empty vector. The
// text needs an even number of digits: a lone last digit would be taken as a whole byte.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Every published vector, through the construction and through the reference; each
// opens again, and a changed tag is refused.
TEST(Aead, GcmSivPublishedVectors) {
    const AeadCiphers ciphers;
    for (const auto& c : test::GCM_SIV_VECTORS) {
        SCOPED_TRACE(c.result);
        const Bytes key = hex(c.key);
        const Bytes nonce_bytes = hex(c.nonce);
        const Bytes aad = hex(c.aad);
        // The span only views nonce_bytes, which must hold at least 12 bytes and outlive it.
        const std::span<const std::uint8_t, 12> nonce(nonce_bytes.data(), 12);
        for (const bool reference : {false, true}) {
            // Decoded anew in each pass, because the seal before it left ciphertext in its buffer.
            Bytes data = hex(c.plaintext);
            std::array<std::uint8_t, TAG_LEN> tag{};
            ASSERT_TRUE(reference ? ciphers.reference_gcm_siv_seal(key, nonce, aad, data, tag)
                                  : ciphers.gcm_siv_seal(key, nonce, aad, data, tag));
            // The published result is the ciphertext with the tag behind it, so the two outputs
            // are joined in that order.
            Bytes sealed = data;
            sealed.insert(sealed.end(), tag.begin(), tag.end());
            EXPECT_EQ(sealed, hex(c.result));
        }
        Bytes data = hex(c.result);
        std::array<std::uint8_t, TAG_LEN> tag{};
        // The tag has to be copied out before the resize below cuts it off the end.
        std::copy(data.end() - TAG_LEN, data.end(), tag.begin());
        data.resize(data.size() - TAG_LEN);
        // Keeps the ciphertext for the refused open further down, as the successful one turns data
        // into plaintext.
        Bytes copy = data;
        ASSERT_TRUE(ciphers.gcm_siv_open(key, nonce, aad, data, tag));
        EXPECT_EQ(data, hex(c.plaintext));
        tag[0] ^= 1;
        EXPECT_FALSE(ciphers.gcm_siv_open(key, nonce, aad, copy, tag));
        EXPECT_EQ(copy, Bytes(copy.size(), 0)) << "a refused open leaves no plaintext";
    }
    // The one-off entry points run the same construction.
    const auto& c = test::GCM_SIV_VECTORS[std::size(test::GCM_SIV_VECTORS) - 1];
    // This is a round trip with empty AAD: the second call opens what the first left in data and
    // tag.
    const Bytes key = hex(c.key);
    const Bytes nonce_bytes = hex(c.nonce);
    Bytes data = hex(c.plaintext);
    std::array<std::uint8_t, TAG_LEN> tag{};
    ASSERT_TRUE(gcm_siv_seal(key, std::span<const std::uint8_t, 12>(nonce_bytes.data(), 12), {},
                             data, tag));
    ASSERT_TRUE(gcm_siv_open(key, std::span<const std::uint8_t, 12>(nonce_bytes.data(), 12), {},
                             data, tag));
    EXPECT_EQ(data, hex(c.plaintext));
}

// RFC 8452, appendix A, on every backend this processor runs; then every backend agrees
// with the portable one over random keys and inputs fed in random pieces.
TEST(Aead, PolyvalBackendsAgree) {
    using polyval::Polyval;
    using polyval::PolyvalBackend;
    const Bytes h = hex("25629347589242761d31f826ba4b757b");
    const Bytes x = hex("4f4f95668c83dfb6401762bb2d01a262d1a24ddd2721d006bbe45f20d3c9f362");
    // The generator is shared by all backends and not reseeded, so each backend sees different
    // keys and inputs.
    std::mt19937_64 rng(7);
    // The portable backend also goes through the loop. There the rounds compare one call over the
    // whole input with the same input in pieces.
    for (auto backend : {PolyvalBackend::Portable, PolyvalBackend::Clmul, PolyvalBackend::Vclmul}) {
        if (!polyval::polyval_backend_available(backend))
            continue;
        SCOPED_TRACE(static_cast<int>(backend));
        Polyval hash(std::span<const std::uint8_t, 16>(h.data(), 16), backend);
        hash.update_blocks(x.data(), 2);
        std::array<std::uint8_t, 16> out{};
        hash.digest(out);
        EXPECT_EQ(Bytes(out.begin(), out.end()), hex("f7a3b47b846119fae5b7866cf5e5b77e"));

        for (int round = 0; round < 200; ++round) {
            const Bytes key = random_bytes(rng, 16);
            // Gives 0 to 79 whole blocks; with 0 the digests of an empty input are compared.
            const Bytes input = random_bytes(rng, 16 * (rng() % 80));
            Polyval portable(std::span<const std::uint8_t, 16>(key.data(), 16),
                             PolyvalBackend::Portable);
            Polyval fast(std::span<const std::uint8_t, 16>(key.data(), 16), backend);
            portable.update_blocks(input.data(), input.size() / 16);
            // A piece is 0 to 39 blocks, cut to what is left: with 5 blocks remaining, a draw of
            // 17 becomes 5. A draw of 0 hashes nothing and leaves the position alone, so the loop
            // simply draws again.
            for (std::size_t at = 0; at < input.size();) {
                const std::size_t blocks =
                    std::min<std::size_t>(rng() % 40, (input.size() - at) / 16);
                fast.update_blocks(input.data() + at, blocks);
                at += 16 * blocks;
            }
            std::array<std::uint8_t, 16> a{}, b{};
            portable.digest(a);
            fast.digest(b);
            ASSERT_EQ(a, b) << input.size();
        }
    }
}

// Random keys, nonces, AAD and plaintexts: the construction gives the reference's bytes,
// and each opens what the other sealed.
void expect_matches_reference(std::uint64_t seed, std::size_t cases) {
    // One object serves all cases, although the key and its length change from case to case.
    const AeadCiphers ciphers;
    std::mt19937_64 rng(seed);
    for (std::size_t i = 0; i < cases; ++i) {
        // About one key in eight has 16 bytes, the others 32, so both accepted lengths are mixed
        // in one run.
        const std::size_t key_len = rng() % 8 == 0 ? 16 : 32;
        const Bytes key = random_bytes(rng, key_len);
        const Bytes nonce_bytes = random_bytes(rng, 12);
        const std::span<const std::uint8_t, 12> nonce(nonce_bytes.data(), 12);
        const Bytes aad = random_bytes(rng, rng() % 4 == 0 ? rng() % 4097 : rng() % 64);
        // A few long ones cross the keystream and aggregation boundaries many times.
        const std::size_t length = i % 1000 == 999 ? (1 << 18) + rng() % 4096 : rng() % 4097;
        // Cases 999, 1999 and so on have at least 262144 bytes, the others 0 to 4096. A run of
        // 10'000 cases thus holds ten long ones.
        const Bytes plaintext = random_bytes(rng, length);

        Bytes ours = plaintext, theirs = plaintext;
        std::array<std::uint8_t, TAG_LEN> our_tag{}, their_tag{};
        ASSERT_TRUE(ciphers.gcm_siv_seal(key, nonce, aad, ours, our_tag));
        ASSERT_TRUE(ciphers.reference_gcm_siv_seal(key, nonce, aad, theirs, their_tag));
        ASSERT_EQ(our_tag, their_tag) << "case " << i << " length " << length;
        ASSERT_EQ(ours, theirs) << "case " << i;

        // The outputs are crossed over: the construction opens the reference's ciphertext and the
        // reference opens ours.
        ASSERT_TRUE(ciphers.gcm_siv_open(key, nonce, aad, theirs, their_tag)) << "case " << i;
        ASSERT_TRUE(ciphers.reference_gcm_siv_open(key, nonce, aad, ours, our_tag)) << "case " << i;
        ASSERT_EQ(theirs, plaintext) << "case " << i;
        ASSERT_EQ(ours, plaintext) << "case " << i;
    }
}

TEST(Aead, GcmSivMatchesReference) {
    expect_matches_reference(1, 10'000);
}

// The long run: ./dev run -- build/release/core/core_tests --gtest_also_run_disabled_tests
//     --gtest_filter='*GcmSivMatchesReferenceMillion*'
TEST(Aead, DISABLED_GcmSivMatchesReferenceMillion) {
    // The seed differs from the short run's, so this run does not begin by repeating those cases.
    // The DISABLED_ prefix makes GoogleTest skip it unless disabled tests are asked for.
    expect_matches_reference(2, 1'000'000);
}

// Every single-bit change of ciphertext, tag, nonce or AAD is refused.
TEST(Aead, GcmSivRefusesEveryBitFlip) {
    const AeadCiphers ciphers;
    std::mt19937_64 rng(3);
    const Bytes key = random_bytes(rng, 32);
    // The lengths are an empty text, a single byte, one full block, and two blocks with 5 bytes
    // over. For the empty text the ciphertext loop has no bits to flip, which leaves nonce, AAD
    // and tag.
    for (const std::size_t length : {0, 1, 16, 37}) {
        Bytes nonce = random_bytes(rng, 12);
        Bytes aad = random_bytes(rng, 21);
        const Bytes plaintext = random_bytes(rng, length);
        Bytes sealed = plaintext;
        std::array<std::uint8_t, TAG_LEN> tag{};
        const auto nonce_of = [&] { return std::span<const std::uint8_t, 12>(nonce.data(), 12); };
        ASSERT_TRUE(ciphers.gcm_siv_seal(key, nonce_of(), aad, sealed, tag));

        // Works on a copy, since an open overwrites its buffer even when it refuses. The captures
        // are references, so the call sees whichever bit is flipped at that moment.
        const auto refused = [&] {
            Bytes data = sealed;
            return !ciphers.gcm_siv_open(key, nonce_of(), aad, data, tag);
        };
        // Bit 10 is byte 1 with mask 4. The second XOR restores it, so exactly one bit differs at
        // each check. At length 37 these fields give 296 + 96 + 168 = 560 changes, and the tag
        // adds 128.
        for (Bytes* field : {&sealed, &nonce, &aad}) {
            for (std::size_t bit = 0; bit < 8 * field->size(); ++bit) {
                (*field)[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
                EXPECT_TRUE(refused()) << "bit " << bit << " of a field of " << field->size();
                (*field)[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
            }
        }
        for (std::size_t bit = 0; bit < 8 * TAG_LEN; ++bit) {
            tag[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
            EXPECT_TRUE(refused()) << "tag bit " << bit;
            tag[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
        }
        // With all flips undone the original must open again; otherwise the refusals above could
        // come from something other than the flipped bit.
        EXPECT_FALSE(refused());
    }
}

// RFC 5297, appendix A.1 (deterministic AES-SIV; the 256-bit variant uses the same path
// with a 64-byte key).
TEST(Aead, SivPublishedVector) {
    const Bytes key = hex("fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const Bytes aad = hex("101112131415161718191a1b1c1d1e1f2021222324252627");
    Bytes data = hex("112233445566778899aabbccddee");
    // In SIV mode the tag is also the initialization vector, hence the name. It is an output of
    // the seal and an input of the open.
    std::array<std::uint8_t, TAG_LEN> iv{};
    ASSERT_TRUE(siv_seal(key, aad, data, iv));
    EXPECT_EQ(Bytes(iv.begin(), iv.end()), hex("85632d07c6e8f37f950acd320a2ecc93"));
    EXPECT_EQ(data, hex("40c02b9690c4dc04daef7f6afe5c"));
    ASSERT_TRUE(siv_open(key, aad, data, iv));
    EXPECT_EQ(data, hex("112233445566778899aabbccddee"));

    // For the 64-byte key the check is a round trip, not a known result. With no plaintext, the
    // tag still has to cover the AAD, as the changed first byte shows.
    const Bytes key256(64, 0x42);
    Bytes empty;
    ASSERT_TRUE(siv_seal(key256, aad, empty, iv));
    EXPECT_TRUE(siv_open(key256, aad, empty, iv));
    Bytes other_aad = aad;
    other_aad[0] ^= 1;
    EXPECT_FALSE(siv_open(key256, other_aad, empty, iv));
}

TEST(Aead, WrongKeyLengthsAreRefused) {
    // 24 bytes is a valid AES key length, but neither mode takes it here. The refusal is a false
    // return.
    const Bytes key(24, 1);
    const std::array<std::uint8_t, 12> nonce{};
    std::array<std::uint8_t, TAG_LEN> tag{};
    Bytes data{1, 2, 3};
    EXPECT_FALSE(gcm_siv_seal(key, nonce, {}, data, tag));
    EXPECT_FALSE(siv_seal(key, {}, data, tag));
}

}  // namespace
}  // namespace quorvelin::core::aead

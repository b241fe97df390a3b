/*
 * Checks when a payload is stored compressed and how strictly a stored Zstandard frame is read
 * back. Compression is a choice: the result falls back to plain bytes when the payload is too
 * small, the saving too low or the working space refused, and it fails when the outcome does not
 * fit the envelope. Decoding accepts one complete frame with a declared size, within the codec
 * limits and the budget. Frames come from the library itself or are written by hand to reach a
 * particular refusal. The last test runs both directions through full envelopes.
 */
#include "quorvelin/core/value_format/zstd_payload.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <random>
#include <vector>

#include "quorvelin/core/value_format/value_envelope.hpp"

namespace quorvelin::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace ve = value_errors;

const ValueCodecLimits kLimits{};

// The default overhead of 2 matches the version and selector of an unprotected envelope. The 256
// MiB budget is large enough that it never decides the outcome in tests that take it as it is.
PayloadRoom room(std::uint64_t overhead = 2) {
    return {overhead, new_request_budget(1 << 28)};
}

// The level is fixed at 3; tests vary only the two thresholds.
ValueCompressionOptions zstd(std::uint64_t min_bytes, std::uint64_t min_savings) {
    return {ValueCompression::Zstd, min_bytes, min_savings, 3};
}

// The eight-letter cycle repeats throughout, so the payload shrinks to a small fraction of its
// size.
Bytes text_payload(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>("abcdefgh"[i % 8]);
    return out;
}

// The generator has a fixed seed and its sequence is set by the C++ standard, so each run sees the
// same bytes.
Bytes random_payload(std::size_t size) {
    std::mt19937 rng(7);
    Bytes out(size);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng());
    return out;
}

// Calls the library directly, so the decoder is also tested on input its own encoder did not
// write. With content_size false the header leaves out the size, which the decoder insists on.
Bytes frame(const Bytes& input, bool content_size = true) {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
    // ZSTD_compressBound is the worst-case output size, so the call cannot run out of space; the
    // buffer is cut to the real length afterwards.
    Bytes out(ZSTD_compressBound(input.size()));
    const std::size_t n = ZSTD_compress2(ctx, out.data(), out.size(), input.data(), input.size());
    ZSTD_freeCCtx(ctx);
    out.resize(n);
    return out;
}

TEST(ZstdPayload, CompressionDecisions) {
    // The minimum size is inclusive: with a threshold of 100, 99 bytes stay plain and 100 are
    // compressed.
    const auto under = compress_zstd_payload(text_payload(99), zstd(100, 0), kLimits, room());
    EXPECT_EQ(under->compression, ValueCompression::Uncompressed);
    EXPECT_EQ(under->bytes, text_payload(99));
    const auto at = compress_zstd_payload(text_payload(100), zstd(100, 0), kLimits, room());
    EXPECT_EQ(at->compression, ValueCompression::Zstd);
    EXPECT_LT(at->bytes.size(), 100u);
    // The result holds a reservation for exactly the bytes it returns, so no working space stays
    // charged.
    EXPECT_EQ(at->reservation.bytes(), at->bytes.size());

    // Savings exactly at the minimum are enough; one byte short is not.
    const Bytes payload = text_payload(1000);
    // The saving is measured and not written down, because the compressed size may differ between
    // library releases. Both thresholds are 0 here so that compression is accepted.
    const std::size_t saving =
        payload.size() - compress_zstd_payload(payload, zstd(0, 0), kLimits, room())->bytes.size();
    EXPECT_EQ(compress_zstd_payload(payload, zstd(0, saving), kLimits, room())->compression,
              ValueCompression::Zstd);
    EXPECT_EQ(compress_zstd_payload(payload, zstd(0, saving + 1), kLimits, room())->compression,
              ValueCompression::Uncompressed);

    // Incompressible data stays plain whatever the minimum saving.
    EXPECT_EQ(compress_zstd_payload(random_payload(4096), zstd(0, 0), kLimits, room())->compression,
              ValueCompression::Uncompressed);
    // Without Zstandard nothing is tried.
    EXPECT_EQ(compress_zstd_payload(payload, {}, kLimits, room())->compression,
              ValueCompression::Uncompressed);
}

TEST(ZstdPayload, RoomAndBudget) {
    ValueCodecLimits small = kLimits;
    // With 2 bytes of overhead this leaves 98 for the payload. The 99 random bytes do not shrink
    // and need 101, while 500 bytes of text fit once compressed.
    small.max_envelope_bytes = 100;
    // A payload that does not fit the room even after trying.
    EXPECT_EQ(compress_zstd_payload(random_payload(99), zstd(0, 0), small, room(2)),
              std::unexpected(ValueError(ve::EncodedValueTooLarge{101, 100})));
    // Compression that fits although the plain payload would not.
    EXPECT_EQ(compress_zstd_payload(text_payload(500), zstd(0, 0), small, room(2))->compression,
              ValueCompression::Zstd);
    // The scratch space refused by the budget falls back to plain when that fits.
    const PayloadRoom tight{2, new_request_budget(200)};
    // The 150 plain bytes fit the 200-byte budget, so a refusal of working space must not turn
    // into an error.
    const auto plain = compress_zstd_payload(text_payload(150), zstd(0, 0), kLimits, tight);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->compression, ValueCompression::Uncompressed);
}

TEST(ZstdPayload, StrictDecoding) {
    const Bytes payload = text_payload(3000);
    const Bytes good = frame(payload);
    const auto budget = new_request_budget(1 << 28);
    const auto decoded = decompress_zstd_payload(good, kLimits, budget);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->bytes, payload);
    // Only the 3000 output bytes are charged, and they stay charged while the decoded value lives.
    EXPECT_EQ(budget->reserved(), 3000u);

    // Zstandard itself allows frames to follow one another. Here the body must end where the first
    // frame ends, and a single extra zero byte is enough to be refused.
    Bytes two_frames = good;
    two_frames.insert(two_frames.end(), good.begin(), good.end());
    Bytes trailing = good;
    trailing.push_back(0);
    // The skippable magic number, a little-endian length of 1 and one content byte: well formed
    // for the library, but it carries no payload.
    const Bytes skippable{0x50, 0x2A, 0x4D, 0x18, 0x01, 0x00, 0x00, 0x00, 0xAA};
    // Single segment, one-byte dictionary ID 5, content size 3.
    const Bytes with_dictionary{0x28, 0xB5, 0x2F, 0xFD, 0x21, 0x05, 0x03};
    // A 128 MiB window (descriptor 0x88) and a two-byte content size.
    const Bytes huge_window{0x28, 0xB5, 0x2F, 0xFD, 0x40, 0x88, 0x00, 0x00};
    // A body cut inside the header, or empty, is reported as a truncated envelope and not as a
    // Zstandard error.
    const struct {
        const char* name;
        Bytes body;
        ValueError error;
    } cases[] = {
        {"two frames", two_frames,
         ve::Zstandard{"frame validation", "multiple frames or trailing bytes are not supported"}},
        {"trailing byte", trailing,
         ve::Zstandard{"frame validation", "multiple frames or trailing bytes are not supported"}},
        {"no content size", frame(payload, false),
         ve::Zstandard{"frame validation", "frame must declare content size"}},
        {"skippable", skippable,
         ve::Zstandard{"frame validation", "skippable frames are not supported"}},
        {"dictionary", with_dictionary,
         ve::Zstandard{"frame validation", "external dictionaries are not supported"}},
        {"window", huge_window,
         ve::ResourceLimit{ValueLimitKind::ZstdWindowBytes, 67108864, 134217728}},
        {"cut header", Bytes(good.begin(), good.begin() + 1), ve::TruncatedEnvelope{}},
        {"empty", {}, ve::TruncatedEnvelope{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = decompress_zstd_payload(c.body, kLimits, budget);
        EXPECT_EQ(got, std::unexpected(c.error))
            << (got ? std::string("ok") : fmt_value_error(got.error()));
    }
    const auto bad_magic = decompress_zstd_payload(Bytes{1, 2, 3, 4, 5, 6}, kLimits, budget);
    ASSERT_FALSE(bad_magic.has_value());
    // Only the operation name is pinned; the rest of the error is left open.
    EXPECT_EQ(std::get<ve::Zstandard>(bad_magic.error().value()).operation,
              "frame-header decoding");

    // The declared size is charged before any allocation.
    const auto small_budget = new_request_budget(100);
    EXPECT_EQ(decompress_zstd_payload(good, kLimits, small_budget),
              std::unexpected(
                  ValueError(ve::ResourceLimit{ValueLimitKind::ExpandedPayloadBytes, 100, 3000})));
    // One byte below the declared 3000. The codec limit is named in the error, although the budget
    // has ample room.
    ValueCodecLimits small = kLimits;
    small.max_expanded_payload_bytes = 2999;
    EXPECT_EQ(decompress_zstd_payload(good, small, budget),
              std::unexpected(
                  ValueError(ve::ResourceLimit{ValueLimitKind::ExpandedPayloadBytes, 2999, 3000})));
}

TEST(ZstdPayload, CompressedEnvelopesRoundTrip) {
    for (const ProtectionProfile profile :
         {ProtectionProfile::Robust, ProtectionProfile::Compact}) {
        std::array<std::uint8_t, 32> key{};
        key.fill(3);
        const auto codec = build_root_key_value_codec(key, zstd(64, 8), profile).value();
        const Bytes payload = text_payload(5000);
        auto envelope = encode_value_envelope(codec, 9, Bytes{1}, PayloadFormat::OpaqueBytes,
                                              BorrowedPayload{payload});
        ASSERT_TRUE(envelope.has_value());
        // Mask 0x0C selects the compression bits, and 0x04 is Zstd. The check holds for both
        // profiles because their bits lie below the mask.
        EXPECT_EQ(envelope->bytes[1] & 0x0C, 0x04);
        // 5000 payload bytes in under 200 shows that compression happens before sealing, as
        // ciphertext would not shrink.
        EXPECT_LT(envelope->bytes.size(), 200u);
        auto decoded = decode_value_envelope(codec, 9, Bytes{1}, std::move(*envelope));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->bytes, payload);
    }
    // An unprotected stored body that is not a valid frame.
    const auto plain = unprotected_value_codec({});
    // Selector 0x04 means unprotected and Zstd, and the body stops after three of the four magic
    // bytes. The codec itself has no compression configured, so decoding follows the stored
    // selector and not the codec's options.
    auto stored = BudgetedValue{{0x01, 0x04, 0x28, 0xB5, 0x2F}, {}};
    EXPECT_EQ(decode_value_envelope(plain, 1, Bytes{}, std::move(stored)),
              std::unexpected(ValueError(ve::TruncatedEnvelope{})));
}

}  // namespace
}  // namespace quorvelin::core

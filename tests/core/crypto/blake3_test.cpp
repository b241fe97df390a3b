/*
 * Runs the BLAKE3 hasher against a file of test vectors in plain, keyed and key derivation modes,
 * on each listed backend that is available. A small text scan reads the key, the context string
 * and the cases; generated input and decoded hex then supply the two sides of each comparison. The
 * same digest must come from one update, from many pieces, and from input handed over at
 * finalizing. For long inputs the portable backend serves as the reference, and the last test
 * checks that copied states go on separately.
 */
#include "quorvelin/core/crypto/blake3.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorvelin::core::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The digests are hex text of a long output. Shorter outputs are prefixes of it, so one case
// serves several output lengths.
struct Case {
    std::size_t input_len;
    std::string hash;
    std::string keyed_hash;
    std::string derive_key;
};

struct Vectors {
    std::string key;
    std::string context;
    std::vector<Case> cases;
};

// The file is flat and fixed; a string scan is enough to read it.
std::string string_field(const std::string& text, std::size_t& pos, const std::string& name) {
    // The opening quote in the marker keeps "hash" from matching inside "keyed_hash". Success
    // leaves pos at the closing quote, where the next search goes on; failure leaves it at npos,
    // so later searches find nothing and the loop over the cases ends too.
    const std::string marker = "\"" + name + "\": \"";
    pos = text.find(marker, pos);
    if (pos == std::string::npos)
        return {};
    pos += marker.size();
    const std::size_t end = text.find('"', pos);
    std::string value = text.substr(pos, end - pos);
    pos = end;
    return value;
}

Vectors load_vectors() {
    std::ifstream file(std::string(QUORVELIN_TEST_DATA_DIR) + "/blake3_test_vectors.json");
    std::stringstream buffer;
    buffer << file.rdbuf();
    const std::string text = buffer.str();
    Vectors vectors;
    std::size_t pos = 0;
    vectors.key = string_field(text, pos, "key");
    vectors.context = string_field(text, pos, "context_string");
    const std::string len_marker = "\"input_len\": ";
    while ((pos = text.find(len_marker, pos)) != std::string::npos) {
        pos += len_marker.size();
        Case c;
        // The slice may run past the number, since stoul stops at the first character that is not
        // a digit: "1024," gives 1024.
        c.input_len = std::stoul(text.substr(pos, 12));
        // The cursor only moves forward, so these reads must follow the order of the fields in the
        // file.
        c.hash = string_field(text, pos, "hash");
        c.keyed_hash = string_field(text, pos, "keyed_hash");
        c.derive_key = string_field(text, pos, "derive_key");
        vectors.cases.push_back(std::move(c));
    }
    return vectors;
}

Bytes from_hex(const std::string& hex) {
    Bytes out;
    // An odd last digit is dropped: "abc" gives the single byte 0xab.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

Bytes test_input(std::size_t length) {
    Bytes input(length);
    // Values run from 0 to 250 and start over at index 251. As 251 shares no factor with the
    // 64-byte block or the 1024-byte chunk, neighbouring blocks and chunks differ, and mixing up
    // their order changes the digest.
    for (std::size_t i = 0; i < length; ++i)
        input[i] = static_cast<std::uint8_t>(i % 251);
    return input;
}

const Blake3Backend kBackends[] = {Blake3Backend::Portable, Blake3Backend::Sse41,
                                   Blake3Backend::Avx2, Blake3Backend::Avx512};

// The mode numbers match the positions in expected_hex in the vector test, so both must change
// together. Keyed mode uses the key text itself as 32 raw bytes, a length that test asserts first.
Blake3Hasher make_hasher(int mode, const Vectors& v, Blake3Backend backend) {
    switch (mode) {
        case 0:
            return Blake3Hasher(backend);
        case 1:
            return Blake3Hasher::keyed(std::span<const std::uint8_t, 32>(
                                           reinterpret_cast<const std::uint8_t*>(v.key.data()), 32),
                                       backend);
        default:
            return Blake3Hasher::derive_key(v.context, backend);
    }
}

TEST(Blake3, MatchesEveryOfficialVectorInEveryModeAndBackend) {
    const Vectors v = load_vectors();
    // A file that cannot be opened gives empty text and no cases; without this count the loops
    // below would pass without testing anything.
    ASSERT_EQ(v.cases.size(), 35u);
    ASSERT_EQ(v.key.size(), 32u);
    for (const Blake3Backend backend : kBackends) {
        if (!blake3_backend_available(backend))
            continue;
        for (const Case& c : v.cases) {
            const Bytes input = test_input(c.input_len);
            const std::string* expected_hex[] = {&c.hash, &c.keyed_hash, &c.derive_key};
            for (int mode = 0; mode < 3; ++mode) {
                SCOPED_TRACE(::testing::Message() << "backend " << static_cast<int>(backend)
                                                  << " len " << c.input_len << " mode " << mode);
                const Bytes expected = from_hex(*expected_hex[mode]);
                // 131 bytes fill two 64-byte output blocks and 3 bytes of a third.
                ASSERT_EQ(expected.size(), 131u);

                // One update, the whole extended output.
                auto hasher = make_hasher(mode, v, backend);
                hasher.update(input);
                Bytes out(expected.size());
                hasher.finalize(out);
                EXPECT_EQ(out, expected);

                // Output read from an offset inside the second output block.
                Bytes tail(expected.size() - 70);
                // Finalizing the same hasher again shows that the first call did not use up its
                // state. These 61 bytes start 6 bytes into the second block and run on into the
                // third.
                hasher.finalize(tail, 70);
                EXPECT_EQ(tail, Bytes(expected.begin() + 70, expected.end()));

                // Uneven pieces that cross block and chunk boundaries.
                auto pieces = make_hasher(mode, v, backend);
                // The running totals are 1, 64, 129, 1152, 1153, 5249 and 8249, so pieces end on a
                // block edge, just past one and beyond a chunk edge. The last piece is cut to what
                // remains, and empty input gets no update at all.
                const std::size_t sizes[] = {1, 63, 65, 1023, 1, 4096, 3000};
                std::size_t at = 0;
                for (std::size_t i = 0; at < input.size(); ++i) {
                    const std::size_t n = std::min(sizes[i % 7], input.size() - at);
                    pieces.update(std::span(input).subspan(at, n));
                    at += n;
                }
                Bytes piece_out(32);
                pieces.finalize(piece_out);
                EXPECT_EQ(piece_out, Bytes(expected.begin(), expected.begin() + 32));

                // The input given at finalizing, on a fresh state and on one that has
                // taken the first byte; the states stay unchanged.
                const Bytes first64(expected.begin(), expected.begin() + 64);
                const auto fresh = make_hasher(mode, v, backend);
                Bytes with(64);
                fresh.finalize_with(input, with);
                EXPECT_EQ(with, first64);
                // The requested length must not affect the bytes: both outputs have to be prefixes
                // of the longer one.
                for (const std::size_t length : {std::size_t{32}, std::size_t{20}}) {
                    Bytes short_out(length);
                    fresh.finalize_with(input, short_out);
                    EXPECT_EQ(short_out, Bytes(expected.begin(), expected.begin() + length));
                }
                if (!input.empty()) {
                    auto started = make_hasher(mode, v, backend);
                    started.update(std::span(input).first(1));
                    started.finalize_with(std::span(input).subspan(1), with);
                    EXPECT_EQ(with, first64);
                }
                // A state that had kept input from the calls above would no longer match a new
                // hasher finalized with nothing.
                fresh.finalize_with({}, with);
                Bytes empty_out(64);
                make_hasher(mode, v, backend).finalize(empty_out);
                EXPECT_EQ(with, empty_out);
            }
        }
    }
}

TEST(Blake3, OneShotFunctionsGiveTheDefaultLengthOutput) {
    const Vectors v = load_vectors();
    const auto key =
        std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(v.key.data()), 32);
    for (const Case& c : v.cases) {
        SCOPED_TRACE(c.input_len);
        const Bytes input = test_input(c.input_len);
        const auto hash = blake3_hash(input);
        // 64 hex digits are the first 32 bytes of the long output.
        EXPECT_EQ(Bytes(hash.begin(), hash.end()), from_hex(c.hash.substr(0, 64)));
        const auto keyed = blake3_keyed_hash(key, input);
        EXPECT_EQ(Bytes(keyed.begin(), keyed.end()), from_hex(c.keyed_hash.substr(0, 64)));
        const auto derived = blake3_derive_key(v.context, input);
        EXPECT_EQ(Bytes(derived.view().begin(), derived.view().end()),
                  from_hex(c.derive_key.substr(0, 64)));
    }
}

// Large inputs exercise deep chaining-value stacks, every kernel width and the partly
// filled kernels of odd chunk counts; all backends must agree, whether the input comes
// at once or in pieces that leave the chunk counter unaligned.
TEST(Blake3, BackendsAgreeOnLongInputs) {
    // The full length is 1028 chunks and one byte.
    const Bytes input = test_input((1u << 20) + 4097);
    for (const std::size_t length :
         {std::size_t{5 * 1024}, std::size_t{13 * 1024 + 1}, std::size_t{31 * 1024},
          std::size_t{33 * 1024 + 7}, std::size_t{1} << 20, input.size()}) {
        Blake3Hasher portable(Blake3Backend::Portable);
        portable.update(std::span(input).first(length));
        Bytes expected(64);
        portable.finalize(expected);
        for (const Blake3Backend backend : kBackends) {
            if (!blake3_backend_available(backend))
                continue;
            SCOPED_TRACE(::testing::Message()
                         << "backend " << static_cast<int>(backend) << " len " << length);
            Blake3Hasher hasher(backend);
            hasher.update(std::span(input).first(length));
            Bytes out(64);
            hasher.finalize(out);
            EXPECT_EQ(out, expected);

            Blake3Hasher pieces(backend);
            // The totals are 3072, 3073, 4097, 45056 and 62464 bytes. The single byte makes the
            // next two pieces start inside a chunk; the fourth ends on a boundary again, so the
            // fifth begins at chunk 44, which is no multiple of 8 or 16.
            const std::size_t sizes[] = {3 * 1024, 1, 1024, 40 * 1024 - 1, 17 * 1024};
            for (std::size_t at = 0, i = 0; at < length; ++i) {
                const std::size_t n = std::min(sizes[i % 5], length - at);
                pieces.update(std::span(input).subspan(at, n));
                at += n;
            }
            Bytes piece_out(64);
            pieces.finalize(piece_out);
            EXPECT_EQ(piece_out, expected);
        }
    }
}

// A copy carries the whole state, chaining-value stack included, and both go on alone.
TEST(Blake3, CopiesContinueIndependently) {
    const Bytes input = test_input(70 * 1024 + 5);
    // The split falls 3 bytes after chunk 37. As 37 is 32 + 4 + 1, several subtrees still await
    // merging and a partial chunk is pending when the copies are made.
    const auto half = std::span(input).first(37 * 1024 + 3);
    const auto rest = std::span(input).subspan(half.size());
    Blake3Hasher whole;
    whole.update(input);
    Bytes expected(32);
    whole.finalize(expected);

    Blake3Hasher original;
    original.update(half);
    Blake3Hasher copy(original);
    Blake3Hasher assigned(Blake3Backend::Portable);
    // The target of the assignment already holds other input, so anything left over from it would
    // spoil the digest.
    assigned.update(test_input(9000));
    assigned = original;
    // Feeding the original after the copies are made would change their results if they shared
    // state with it.
    original.update(test_input(100));
    for (Blake3Hasher* hasher : {&copy, &assigned}) {
        hasher->update(rest);
        Bytes out(32);
        hasher->finalize(out);
        EXPECT_EQ(out, expected);
    }
}

}  // namespace
}  // namespace quorvelin::core::crypto

/*
 * Encrypts and decrypts buffers in place with AES-GCM-SIV and AES-SIV, keeping the 16-byte tag
 * apart from the data. The main GCM-SIV path is built here from AES-ECB and POLYVAL: keys are
 * derived per nonce, the tag is computed over the plaintext, and that tag then seeds the
 * keystream. SIV and the reference GCM-SIV calls hand the whole message to the crypto library
 * through one shared routine. An AeadCiphers object holds the fetched ciphers for its methods,
 * while the free functions at the end build one per call.
 */
#include "quorvelin/core/value_format/aead.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "quorvelin/core/crypto/secure_zero.hpp"
#include "quorvelin/core/value_format/polyval.hpp"

namespace quorvelin::core::aead {

namespace {

// Freeing the context also wipes its key schedule.
struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using ContextPtr = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

enum class Direction { Seal, Open };

// The crypto library takes lengths as int, so larger inputs must be refused before the casts in
// run().
bool fits_int(std::size_t n) {
    return n <= static_cast<std::size_t>(INT_MAX);
}

// One whole-message AEAD operation of the crypto library: key, optional IV, one AAD
// input, one data update (these modes do not stream), then final, which computes or
// checks the tag. For opening the tag is set before the data.
bool run(const EVP_CIPHER* cipher, Direction direction, std::span<const std::uint8_t> key,
         const std::uint8_t* iv, std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
         std::uint8_t* tag) {
    // The library receives the key as a bare pointer without a length, so the size has to match
    // here or it would read past the span. A cipher that could not be fetched arrives as null and
    // fails in the same place.
    if (cipher == nullptr ||
        key.size() != static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)) ||
        !fits_int(aad.size()) || !fits_int(data.size())) {
        return false;
    }
    const ContextPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return false;
    const int enc = direction == Direction::Seal ? 1 : 0;
    if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv, enc, nullptr) != 1)
        return false;
    if (direction == Direction::Open && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG,
                                                            static_cast<int>(TAG_LEN), tag) != 1) {
        return false;
    }
    int written = 0;
    // A null output marks associated data; an empty component still counts as one.
    std::uint8_t empty = 0;
    const std::uint8_t* aad_ptr = aad.empty() ? &empty : aad.data();
    if (EVP_CipherUpdate(ctx.get(), nullptr, &written, aad_ptr, static_cast<int>(aad.size())) !=
        1) {
        return false;
    }
    // An empty span may have a null data pointer, and a null output would make the library take
    // this call as associated data, hence the dummy byte.
    std::uint8_t* data_ptr = data.empty() ? &empty : data.data();
    if (EVP_CipherUpdate(ctx.get(), data_ptr, &written, data_ptr, static_cast<int>(data.size())) !=
        1) {
        return false;
    }
    int final_len = 0;
    // When opening, this is where a wrong tag shows up as a failure; by then the data has already
    // been overwritten in place, so the result must not be used unless run() returns true.
    if (EVP_CipherFinal_ex(ctx.get(), data_ptr + written, &final_len) != 1)
        return false;
    // The tag exists only after the final step, so it cannot be read any earlier when sealing.
    if (direction == Direction::Seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG,
                                                            static_cast<int>(TAG_LEN), tag) != 1) {
        return false;
    }
    // These modes add no padding, so the output must be exactly as long as the input.
    return static_cast<std::size_t>(written) + static_cast<std::size_t>(final_len) == data.size();
}

// AES in ECB mode on one context. The first keying sets the cipher up; later ones only
// replace the key schedule, which is all an ECB context holds besides its padding flag
// (passing the cipher again would free and rebuild the whole context).
class BlockCipher {
  public:
    // The cipher pointer is borrowed and has to outlive this object. A failed context allocation
    // is reported by the first set_key, not here.
    explicit BlockCipher(const EVP_CIPHER* ecb) : ecb_(ecb), ctx_(EVP_CIPHER_CTX_new()) {}

    bool set_key(const std::uint8_t* key) {
        if (!ctx_)
            return false;
        if (keyed_)
            return EVP_EncryptInit_ex2(ctx_.get(), nullptr, key, nullptr, nullptr) == 1;
        // keyed_ stays false when either step fails, so a later call repeats the full set-up
        // instead of replacing a key in a half-prepared context.
        keyed_ = EVP_EncryptInit_ex2(ctx_.get(), ecb_, key, nullptr, nullptr) == 1 &&
                 EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) == 1;
        return keyed_;
    }
    // Whole blocks; `out` may equal `in`.
    bool encrypt(std::uint8_t* out, const std::uint8_t* in, std::size_t blocks) {
        // Needs a successful set_key first. Callers pass at most KEYSTREAM_BLOCKS blocks, so the
        // int length cannot overflow.
        int written = 0;
        return EVP_EncryptUpdate(ctx_.get(), out, &written, in, static_cast<int>(16 * blocks)) ==
                   1 &&
               static_cast<std::size_t>(written) == 16 * blocks;
    }

  private:
    const EVP_CIPHER* ecb_;
    ContextPtr ctx_;
    bool keyed_ = false;
};

// Limit on the associated data and on the message separately. It also keeps the bit lengths in
// compute_tag far from overflow, as 2^36 bytes are 2^39 bits.
constexpr std::uint64_t GCM_SIV_MAX_BYTES = std::uint64_t{1} << 36;
// Counter blocks encrypted per call: large enough to amortise the call, small enough to
// stay in the first-level cache.
constexpr std::size_t KEYSTREAM_BLOCKS = 256;

void store_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void store_le64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t load_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Works eight bytes at a time through memcpy, so neither pointer needs alignment; byte order does
// not matter because both sides are loaded and stored alike. The second loop takes the last 0 to 7
// bytes.
void xor_into(std::uint8_t* out, const std::uint8_t* in, std::size_t bytes) {
    std::size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, out + i, 8);
        std::memcpy(&b, in + i, 8);
        a ^= b;
        std::memcpy(out + i, &a, 8);
    }
    for (; i < bytes; ++i)
        out[i] ^= in[i];
}

// XORs the keystream of the counter blocks that start at the tag (top bit set) into
// `data`. Only the first 32 bits count, little-endian, wrapping around.
bool apply_keystream(BlockCipher& cipher, const std::uint8_t tag[16],
                     std::span<std::uint8_t> data) {
    // Holds 4096 bytes of counters, encrypted in place into keystream. A message of 5000 bytes
    // takes two rounds: 256 blocks, then 57 blocks for the remaining 904 bytes, with the unused
    // end of the last block ignored.
    alignas(64) std::uint8_t stream[KEYSTREAM_BLOCKS * 16];
    std::uint8_t counter[16];
    std::memcpy(counter, tag, 16);
    counter[15] |= 0x80;
    std::uint32_t count = load_le32(counter);
    bool ok = true;
    std::size_t used = 0;
    for (std::size_t done = 0; ok && done < data.size();) {
        const std::size_t bytes = std::min(data.size() - done, sizeof stream);
        const std::size_t blocks = (bytes + 15) / 16;
        for (std::size_t i = 0; i < blocks; ++i) {
            // Bytes 4 to 15 are the same in every block; only the first four carry the count. The
            // unsigned increment wraps to zero without carrying into the other bytes.
            std::memcpy(stream + 16 * i, counter, 16);
            store_le32(stream + 16 * i, count++);
        }
        // Remembers the largest part of the buffer written in any round, so a short message does
        // not pay for wiping all 4096 bytes.
        used = std::max(used, 16 * blocks);
        ok = cipher.encrypt(stream, stream, blocks);
        xor_into(data.data() + done, stream, bytes);
        done += bytes;
    }
    crypto::secure_zero(stream, used);
    return ok;
}

// The per-nonce keys of RFC 8452: the first half of AES_K(le32(i) || nonce) for each
// i, the authentication key from the first two, the encryption key from the rest.
struct NonceKeys {
    // Wiped on destruction, which covers the early returns in gcm_siv as well. With a 16-byte key
    // only the first half of enc is filled.
    std::array<std::uint8_t, 16> auth{};
    std::array<std::uint8_t, 32> enc{};
    ~NonceKeys() {
        crypto::secure_zero(auth.data(), auth.size());
        crypto::secure_zero(enc.data(), enc.size());
    }
};

bool derive_nonce_keys(BlockCipher& cipher, std::span<const std::uint8_t> key,
                       std::span<const std::uint8_t, GCM_SIV_NONCE_LEN> nonce, NonceKeys& keys) {
    // Each block yields 8 key bytes: a 16-byte key needs 2 + 2 = 4 blocks, a 32-byte key 2 + 4 =
    // 6, which is the full buffer. The key must therefore be 16 or 32 bytes, as the callers of
    // gcm_siv ensure by passing a null cipher for other sizes.
    const std::size_t blocks = 2 + key.size() / 8;
    std::uint8_t buffer[6 * 16];
    for (std::size_t i = 0; i < blocks; ++i) {
        store_le32(buffer + 16 * i, static_cast<std::uint32_t>(i));
        std::memcpy(buffer + 16 * i + 4, nonce.data(), GCM_SIV_NONCE_LEN);
    }
    const bool ok = cipher.set_key(key.data()) && cipher.encrypt(buffer, buffer, blocks);
    for (std::size_t i = 0; i < blocks; ++i) {
        // Blocks 0 and 1 fill auth; blocks 2 to 5 land at offsets 0, 8, 16 and 24 of enc. Only
        // half of each block is kept, and the rest is wiped with the buffer.
        std::uint8_t* half = i < 2 ? keys.auth.data() + 8 * i : keys.enc.data() + 8 * (i - 2);
        std::memcpy(half, buffer + 16 * i, 8);
    }
    crypto::secure_zero(buffer, sizeof buffer);
    return ok;
}

// The tag before encryption: POLYVAL over the padded AAD, the padded plaintext and their
// bit lengths, XORed with the nonce, top bit cleared; then encrypted under the
// encryption key.
bool compute_tag(BlockCipher& cipher, const NonceKeys& keys,
                 std::span<const std::uint8_t, GCM_SIV_NONCE_LEN> nonce,
                 std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                 std::uint8_t tag[16]) {
    polyval::Polyval hash(keys.auth);
    hash.update_padded(aad);
    hash.update_padded(plaintext);
    std::uint8_t lengths[16];
    // Lengths are counted in bits and before padding, so 20 bytes of associated data are stored as
    // 160. This keeps inputs that differ only in trailing zero bytes from hashing alike.
    store_le64(lengths, aad.size() * 8);
    store_le64(lengths + 8, plaintext.size() * 8);
    hash.update_blocks(lengths, 1);
    std::span<std::uint8_t, 16> s(tag, 16);
    hash.digest(s);
    // The nonce covers the first 12 bytes of the hash; the last four are left as they are.
    for (std::size_t i = 0; i < GCM_SIV_NONCE_LEN; ++i)
        tag[i] ^= nonce[i];
    // Counter blocks have this bit set, so a tag input can never equal a block used for the
    // keystream under the same key.
    tag[15] &= 0x7f;
    return cipher.encrypt(tag, tag, 1);
}

// Shared core of sealing and opening. If it fails before the data is processed, the buffer is left
// untouched; a failed opening after that point clears it.
bool gcm_siv(const EVP_CIPHER* ecb, Direction direction, std::span<const std::uint8_t> key,
             std::span<const std::uint8_t, GCM_SIV_NONCE_LEN> nonce,
             std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
             std::uint8_t tag[16]) {
    if (ecb == nullptr || aad.size() > GCM_SIV_MAX_BYTES || data.size() > GCM_SIV_MAX_BYTES)
        return false;
    BlockCipher cipher(ecb);
    NonceKeys keys;
    // The one context serves both keys in turn: the caller's key for the derivation, then the
    // derived encryption key for the tag and the keystream.
    if (!derive_nonce_keys(cipher, key, nonce, keys) || !cipher.set_key(keys.enc.data()))
        return false;
    // The tag must come first, since it covers the plaintext and also supplies the starting
    // counter; encrypting earlier would destroy its input.
    if (direction == Direction::Seal) {
        return compute_tag(cipher, keys, nonce, aad, data, tag) &&
               apply_keystream(cipher, tag, data);
    }
    std::uint8_t expected[16];
    // Opening runs the other way round: the received tag gives the keystream, and only the
    // recovered plaintext allows the expected tag to be computed. The comparison takes the same
    // time wherever the bytes differ.
    const bool ok = apply_keystream(cipher, tag, data) &&
                    compute_tag(cipher, keys, nonce, aad, data, expected) &&
                    CRYPTO_memcmp(expected, tag, 16) == 0;
    // Plaintext that did not match its tag must not stay in the caller's buffer.
    if (!ok)
        crypto::secure_zero(data.data(), data.size());
    return ok;
}

}  // namespace

void AeadCiphers::Free::operator()(evp_cipher_st* cipher) const {
    EVP_CIPHER_free(cipher);
}

// A fetch yields null when no loaded provider offers the mode. Construction still succeeds, and
// just the calls that need that cipher return false.
AeadCiphers::AeadCiphers()
    : aes128_ecb_(EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr)),
      aes256_ecb_(EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr)),
      aes128_siv_(EVP_CIPHER_fetch(nullptr, "AES-128-SIV", nullptr)),
      aes256_siv_(EVP_CIPHER_fetch(nullptr, "AES-256-SIV", nullptr)),
      aes128_gcm_siv_(EVP_CIPHER_fetch(nullptr, "AES-128-GCM-SIV", nullptr)),
      aes256_gcm_siv_(EVP_CIPHER_fetch(nullptr, "AES-256-GCM-SIV", nullptr)) {}

bool AeadCiphers::gcm_siv_seal(std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t, GCM_SIV_NONCE_LEN> nonce,
                               std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                               std::span<std::uint8_t, TAG_LEN> tag) const {
    // Other key sizes select null, which gcm_siv rejects before it reads the key.
    const auto* ecb = key.size() == 32   ? aes256_ecb_.get()
                      : key.size() == 16 ? aes128_ecb_.get()
                                         : nullptr;
    return gcm_siv(ecb, Direction::Seal, key, nonce, aad, data, tag.data());
}

bool AeadCiphers::gcm_siv_open(std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t, GCM_SIV_NONCE_LEN> nonce,
                               std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                               std::span<const std::uint8_t, TAG_LEN> tag) const {
    const auto* ecb = key.size() == 32   ? aes256_ecb_.get()
                      : key.size() == 16 ? aes128_ecb_.get()
                                         : nullptr;
    // gcm_siv takes a writable tag because sealing fills it, so opening passes a copy of the
    // read-only one.
    std::uint8_t given[TAG_LEN];
    std::copy(tag.begin(), tag.end(), given);
    return gcm_siv(ecb, Direction::Open, key, nonce, aad, data, given);
}

bool AeadCiphers::siv_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
                           std::span<std::uint8_t> data,
                           std::span<std::uint8_t, TAG_LEN> synthetic_iv) const {
    // Sizes other than 64 fall to the AES-128 variant, whose 32-byte key length is then enforced
    // in run(); SIV uses two AES keys, hence the doubled sizes. No IV is passed, so equal key,
    // associated data and data give equal output.
    const auto* siv = key.size() == 64 ? aes256_siv_.get() : aes128_siv_.get();
    return run(siv, Direction::Seal, key, nullptr, aad, data, synthetic_iv.data());
}

bool AeadCiphers::siv_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
                           std::span<std::uint8_t> data,
                           std::span<const std::uint8_t, TAG_LEN> synthetic_iv) const {
    const auto* siv = key.size() == 64 ? aes256_siv_.get() : aes128_siv_.get();
    std::uint8_t expected[TAG_LEN];
    std::copy(synthetic_iv.begin(), synthetic_iv.end(), expected);
    return run(siv, Direction::Open, key, nullptr, aad, data, expected);
}

bool AeadCiphers::reference_gcm_siv_seal(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t, GCM_SIV_NONCE_LEN> nonce,
                                         std::span<const std::uint8_t> aad,
                                         std::span<std::uint8_t> data,
                                         std::span<std::uint8_t, TAG_LEN> tag) const {
    // Runs the library's own GCM-SIV mode rather than the construction above, so it works only
    // where a provider offers that mode.
    const auto* cipher = key.size() == 32 ? aes256_gcm_siv_.get() : aes128_gcm_siv_.get();
    return run(cipher, Direction::Seal, key, nonce.data(), aad, data, tag.data());
}

bool AeadCiphers::reference_gcm_siv_open(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t, GCM_SIV_NONCE_LEN> nonce,
                                         std::span<const std::uint8_t> aad,
                                         std::span<std::uint8_t> data,
                                         std::span<const std::uint8_t, TAG_LEN> tag) const {
    const auto* cipher = key.size() == 32 ? aes256_gcm_siv_.get() : aes128_gcm_siv_.get();
    std::uint8_t expected[TAG_LEN];
    std::copy(tag.begin(), tag.end(), expected);
    return run(cipher, Direction::Open, key, nonce.data(), aad, data, expected);
}

bool gcm_siv_seal(std::span<const std::uint8_t> key,
                  std::span<const std::uint8_t, GCM_SIV_NONCE_LEN> nonce,
                  std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                  std::span<std::uint8_t, TAG_LEN> tag) {
    // Each call fetches all six ciphers again and frees them afterwards; for repeated use, keeping
    // one AeadCiphers object avoids that cost.
    return AeadCiphers().gcm_siv_seal(key, nonce, aad, data, tag);
}

bool gcm_siv_open(std::span<const std::uint8_t> key,
                  std::span<const std::uint8_t, GCM_SIV_NONCE_LEN> nonce,
                  std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                  std::span<const std::uint8_t, TAG_LEN> tag) {
    return AeadCiphers().gcm_siv_open(key, nonce, aad, data, tag);
}

bool siv_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
              std::span<std::uint8_t> data, std::span<std::uint8_t, TAG_LEN> synthetic_iv) {
    return AeadCiphers().siv_seal(key, aad, data, synthetic_iv);
}

bool siv_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
              std::span<std::uint8_t> data, std::span<const std::uint8_t, TAG_LEN> synthetic_iv) {
    return AeadCiphers().siv_open(key, aad, data, synthetic_iv);
}

}  // namespace quorvelin::core::aead

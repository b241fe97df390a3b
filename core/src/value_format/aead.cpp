#include "quorvelin/core/value_format/aead.hpp"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace quorvelin::core::aead {

namespace {

struct CipherDeleter {
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
// Freeing the context also wipes its key schedule.
struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherDeleter>;
using ContextPtr = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

enum class Direction { Seal, Open };

const char* gcm_siv_name(std::size_t key_len) {
    if (key_len == 32)
        return "AES-256-GCM-SIV";
    if (key_len == 16)
        return "AES-128-GCM-SIV";
    return nullptr;
}

const char* siv_name(std::size_t key_len) {
    if (key_len == 64)
        return "AES-256-SIV";
    if (key_len == 32)
        return "AES-128-SIV";
    return nullptr;
}

bool fits_int(std::size_t n) {
    return n <= static_cast<std::size_t>(INT_MAX);
}

// One whole-message AEAD operation: key, optional IV, one AAD input, one data update
// (these modes do not stream), then final, which computes or checks the tag. For
// opening the tag is set before the data.
bool run(const char* name, Direction direction, std::span<const std::uint8_t> key,
         const std::uint8_t* iv, std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
         std::uint8_t* tag) {
    if (name == nullptr || !fits_int(aad.size()) || !fits_int(data.size()))
        return false;
    const CipherPtr cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
    const ContextPtr ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx)
        return false;
    const int enc = direction == Direction::Seal ? 1 : 0;
    if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), iv, enc, nullptr) != 1) {
        return false;
    }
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
    std::uint8_t* data_ptr = data.empty() ? &empty : data.data();
    if (EVP_CipherUpdate(ctx.get(), data_ptr, &written, data_ptr, static_cast<int>(data.size())) !=
        1) {
        return false;
    }
    int final_len = 0;
    if (EVP_CipherFinal_ex(ctx.get(), data_ptr + written, &final_len) != 1)
        return false;
    if (direction == Direction::Seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG,
                                                            static_cast<int>(TAG_LEN), tag) != 1) {
        return false;
    }
    return static_cast<std::size_t>(written) + static_cast<std::size_t>(final_len) == data.size();
}

}  // namespace

bool gcm_siv_seal(std::span<const std::uint8_t> key,
                  std::span<const std::uint8_t, GCM_SIV_NONCE_LEN> nonce,
                  std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                  std::span<std::uint8_t, TAG_LEN> tag) {
    return run(gcm_siv_name(key.size()), Direction::Seal, key, nonce.data(), aad, data, tag.data());
}

bool gcm_siv_open(std::span<const std::uint8_t> key,
                  std::span<const std::uint8_t, GCM_SIV_NONCE_LEN> nonce,
                  std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                  std::span<const std::uint8_t, TAG_LEN> tag) {
    std::uint8_t expected[TAG_LEN];
    std::copy(tag.begin(), tag.end(), expected);
    return run(gcm_siv_name(key.size()), Direction::Open, key, nonce.data(), aad, data, expected);
}

bool siv_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
              std::span<std::uint8_t> data, std::span<std::uint8_t, TAG_LEN> synthetic_iv) {
    return run(siv_name(key.size()), Direction::Seal, key, nullptr, aad, data, synthetic_iv.data());
}

bool siv_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
              std::span<std::uint8_t> data, std::span<const std::uint8_t, TAG_LEN> synthetic_iv) {
    std::uint8_t expected[TAG_LEN];
    std::copy(synthetic_iv.begin(), synthetic_iv.end(), expected);
    return run(siv_name(key.size()), Direction::Open, key, nullptr, aad, data, expected);
}

}  // namespace quorvelin::core::aead

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "quorvelin/core/crypto/secure_zero.hpp"

namespace quorvelin::core::crypto {

inline constexpr std::size_t BLAKE3_KEY_LEN = 32;
inline constexpr std::size_t BLAKE3_OUT_LEN = 32;
inline constexpr std::size_t BLAKE3_BLOCK_LEN = 64;
inline constexpr std::size_t BLAKE3_CHUNK_LEN = 1024;

// How the hash is computed. Every backend gives the same bytes; the wide ones hash 4, 8 or
// 16 chunks (or parent nodes) at once and are used only where the processor has them.
enum class Blake3Backend : std::uint8_t { Portable, Sse41, Avx2, Avx512 };

bool blake3_backend_available(Blake3Backend backend);
// The widest backend this processor runs.
Blake3Backend blake3_best_backend();

// Incremental BLAKE3 in its three modes, with extendable output. Its state (which holds
// the key in keyed and key-derivation modes) is zeroed once, when it goes away.
class Blake3Hasher {
  public:
    explicit Blake3Hasher(Blake3Backend backend = blake3_best_backend());
    static Blake3Hasher keyed(std::span<const std::uint8_t, BLAKE3_KEY_LEN> key,
                              Blake3Backend backend = blake3_best_backend());
    static Blake3Hasher derive_key(std::string_view context,
                                   Blake3Backend backend = blake3_best_backend());

    Blake3Hasher(const Blake3Hasher& other);
    Blake3Hasher& operator=(const Blake3Hasher& other);
    ~Blake3Hasher();

    void update(std::span<const std::uint8_t> input);
    void update(std::string_view input);
    // Writes output bytes starting at byte `seek` of the output stream; the hasher
    // stays usable (finalizing does not consume it).
    void finalize(std::span<std::uint8_t> out, std::uint64_t seek = 0) const;
    // The first output bytes after `input` on top of this state, the state left as it is:
    // what a copy given `input` and finalized would give, without the copy where the
    // state is fresh and the input fits in one chunk (derivations from a prepared label).
    void finalize_with(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) const;

  private:
    // A 2^64-byte input has 2^54 chunks: one chaining value per tree level, plus one that
    // waits to be merged until more input shows it is not part of the root.
    static constexpr std::size_t MAX_STACK = 55;

    Blake3Hasher(const std::uint32_t key_words[8], std::uint8_t flags, Blake3Backend backend);

    std::size_t chunk_len() const;
    std::uint8_t chunk_start_flag() const;
    void absorb_into_chunk(std::span<const std::uint8_t> input);
    void finish_chunk();
    void merge_stack(std::uint64_t chunks_before);
    void push_cv(const std::uint8_t cv[32], std::uint64_t chunks_before);
    void hash_subtree(const std::uint8_t* input, std::size_t chunks);

    std::array<std::uint32_t, 8> key_words_{};
    // The chunk being absorbed.
    std::array<std::uint32_t, 8> chunk_cv_{};
    std::uint64_t chunk_counter_ = 0;
    std::array<std::uint8_t, BLAKE3_BLOCK_LEN> block_{};
    std::uint8_t block_len_ = 0;
    std::uint8_t blocks_compressed_ = 0;
    std::uint8_t flags_ = 0;
    Blake3Backend backend_;
    // Chaining values of complete subtrees as bytes, so that two neighbours form a parent
    // block. Entries up to the high-water mark have been written and are wiped at the end;
    // the rest is never read and left uninitialised.
    std::uint8_t cv_stack_len_ = 0;
    std::uint8_t cv_stack_high_ = 0;
    std::array<std::uint8_t, MAX_STACK * 32> cv_stack_;
};

std::array<std::uint8_t, BLAKE3_OUT_LEN> blake3_hash(std::span<const std::uint8_t> input);
std::array<std::uint8_t, BLAKE3_OUT_LEN> blake3_keyed_hash(
    std::span<const std::uint8_t, BLAKE3_KEY_LEN> key, std::span<const std::uint8_t> input);
// The derived key is secret: it comes back in a buffer that zeroes itself.
SecretKey32 blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material);

}  // namespace quorvelin::core::crypto

#include "quorvelin/core/crypto/blake3.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "crypto/blake3_internal.hpp"

namespace quorvelin::core::crypto {

using namespace blake3_detail;

namespace {

// The output of the last node before the root flag is known: everything needed to
// produce either its chaining value or root output blocks.
struct Node {
    std::uint32_t cv[8];
    std::uint8_t block[BLAKE3_BLOCK_LEN];
    std::uint64_t counter;
    std::uint8_t block_len;
    std::uint8_t flags;

    ~Node() { secure_zero(this, sizeof *this); }

    void chaining_value(std::uint32_t out[8]) const {
        std::memcpy(out, cv, sizeof cv);
        compress_in_place(out, block, block_len, counter, flags);
    }
};

void words_to_bytes(const std::uint32_t* words, std::size_t count, std::uint8_t* out) {
    for (std::size_t i = 0; i < count; ++i)
        store_le32(out + 4 * i, words[i]);
}

void parent_node(Node& node, const std::uint32_t left[8], const std::uint32_t right[8],
                 const std::uint32_t key[8], std::uint8_t flags) {
    std::memcpy(node.cv, key, sizeof node.cv);
    words_to_bytes(left, 8, node.block);
    words_to_bytes(right, 8, node.block + 32);
    node.counter = 0;
    node.block_len = BLAKE3_BLOCK_LEN;
    node.flags = flags | PARENT;
}

// How many whole chunks a backend hashes in one call.
std::size_t backend_degree(Blake3Backend backend) {
    switch (backend) {
        case Blake3Backend::Avx2:
            return 8;
        case Blake3Backend::Sse41:
            return 4;
        case Blake3Backend::Portable:
            return 1;
    }
    return 1;
}

}  // namespace

bool blake3_backend_available(Blake3Backend backend) {
    switch (backend) {
        case Blake3Backend::Portable:
            return true;
        case Blake3Backend::Sse41:
            return __builtin_cpu_supports("sse4.1") != 0;
        case Blake3Backend::Avx2:
            return __builtin_cpu_supports("avx2") != 0;
    }
    return false;
}

Blake3Backend blake3_best_backend() {
    if (blake3_backend_available(Blake3Backend::Avx2))
        return Blake3Backend::Avx2;
    if (blake3_backend_available(Blake3Backend::Sse41))
        return Blake3Backend::Sse41;
    return Blake3Backend::Portable;
}

Blake3Hasher::Blake3Hasher(Blake3Backend backend) : Blake3Hasher(IV, 0, backend) {}

Blake3Hasher::Blake3Hasher(const std::uint32_t key_words[8], std::uint8_t flags,
                           Blake3Backend backend)
    : flags_(flags),
      backend_(blake3_backend_available(backend) ? backend : Blake3Backend::Portable) {
    std::copy_n(key_words, 8, key_words_.begin());
    chunk_cv_ = key_words_;
}

Blake3Hasher Blake3Hasher::keyed(std::span<const std::uint8_t, BLAKE3_KEY_LEN> key,
                                 Blake3Backend backend) {
    std::uint32_t words[8];
    for (std::size_t i = 0; i < 8; ++i)
        words[i] = load_le32(key.data() + 4 * i);
    Blake3Hasher hasher(words, KEYED_HASH, backend);
    secure_zero(words, sizeof words);
    return hasher;
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context, Blake3Backend backend) {
    Blake3Hasher context_hasher(IV, DERIVE_KEY_CONTEXT, backend);
    context_hasher.update(context);
    std::uint8_t context_key[BLAKE3_KEY_LEN];
    context_hasher.finalize(context_key);
    std::uint32_t words[8];
    for (std::size_t i = 0; i < 8; ++i)
        words[i] = load_le32(context_key + 4 * i);
    Blake3Hasher hasher(words, DERIVE_KEY_MATERIAL, backend);
    secure_zero(context_key, sizeof context_key);
    secure_zero(words, sizeof words);
    return hasher;
}

Blake3Hasher::~Blake3Hasher() {
    secure_zero(key_words_.data(), sizeof key_words_);
    secure_zero(chunk_cv_.data(), sizeof chunk_cv_);
    secure_zero(block_.data(), sizeof block_);
    secure_zero(cv_stack_.data(), sizeof cv_stack_);
}

std::size_t Blake3Hasher::chunk_len() const {
    return static_cast<std::size_t>(blocks_compressed_) * BLAKE3_BLOCK_LEN + block_len_;
}

void Blake3Hasher::reset_chunk(std::uint64_t counter) {
    chunk_cv_ = key_words_;
    chunk_counter_ = counter;
    block_.fill(0);
    block_len_ = 0;
    blocks_compressed_ = 0;
}

// Merges every complete subtree that the new chunk closes, then keeps the result.
// Subtrees are merged only once more input is known to follow, so none is the root.
void Blake3Hasher::push_chunk_cv(const std::uint32_t cv[8], std::uint64_t total_chunks) {
    std::uint32_t merged[8];
    std::memcpy(merged, cv, sizeof merged);
    while ((total_chunks & 1) == 0) {
        Node parent;
        parent_node(parent, cv_stack_[--cv_stack_len_].data(), merged, key_words_.data(), flags_);
        parent.chaining_value(merged);
        total_chunks >>= 1;
    }
    std::copy_n(merged, 8, cv_stack_[cv_stack_len_++].begin());
    secure_zero(merged, sizeof merged);
}

void Blake3Hasher::finish_full_chunk() {
    std::uint8_t block_flags = flags_ | CHUNK_END;
    if (blocks_compressed_ == 0)
        block_flags |= CHUNK_START;
    compress_in_place(chunk_cv_.data(), block_.data(), block_len_, chunk_counter_, block_flags);
    push_chunk_cv(chunk_cv_.data(), chunk_counter_ + 1);
    reset_chunk(chunk_counter_ + 1);
}

void Blake3Hasher::absorb_into_chunk(std::span<const std::uint8_t> input) {
    while (!input.empty()) {
        // A full block is compressed only when more input follows: the last block of a
        // chunk needs the end flag.
        if (block_len_ == BLAKE3_BLOCK_LEN) {
            const std::uint8_t block_flags =
                flags_ | (blocks_compressed_ == 0 ? CHUNK_START : std::uint8_t{0});
            compress_in_place(chunk_cv_.data(), block_.data(), BLAKE3_BLOCK_LEN, chunk_counter_,
                              block_flags);
            ++blocks_compressed_;
            block_.fill(0);
            block_len_ = 0;
        }
        const std::size_t take = std::min(BLAKE3_BLOCK_LEN - block_len_, input.size());
        std::memcpy(block_.data() + block_len_, input.data(), take);
        block_len_ = static_cast<std::uint8_t>(block_len_ + take);
        input = input.subspan(take);
    }
}

void Blake3Hasher::update(std::span<const std::uint8_t> input) {
    const std::size_t degree = backend_degree(backend_);
    std::uint8_t cvs[8 * 32];
    while (!input.empty()) {
        if (chunk_len() == BLAKE3_CHUNK_LEN)
            finish_full_chunk();
        // Whole chunks that are surely not the last one go through the wide compressor.
        if (chunk_len() == 0 && input.size() > BLAKE3_CHUNK_LEN) {
            const std::size_t whole = (input.size() - 1) / BLAKE3_CHUNK_LEN;
            std::size_t count = 0;
            if (whole >= 8 && degree >= 8) {
                hash8_chunks_avx2(input.data(), key_words_.data(), chunk_counter_, flags_, cvs);
                count = 8;
            } else if (whole >= 4 && degree >= 4) {
                hash4_chunks_sse41(input.data(), key_words_.data(), chunk_counter_, flags_, cvs);
                count = 4;
            } else {
                hash_chunks_portable(input.data(), 1, key_words_.data(), chunk_counter_, flags_,
                                     cvs);
                count = 1;
            }
            for (std::size_t i = 0; i < count; ++i) {
                std::uint32_t cv[8];
                for (std::size_t w = 0; w < 8; ++w)
                    cv[w] = load_le32(cvs + 32 * i + 4 * w);
                push_chunk_cv(cv, chunk_counter_ + i + 1);
                secure_zero(cv, sizeof cv);
            }
            reset_chunk(chunk_counter_ + count);
            input = input.subspan(count * BLAKE3_CHUNK_LEN);
            continue;
        }
        const std::size_t take = std::min(BLAKE3_CHUNK_LEN - chunk_len(), input.size());
        absorb_into_chunk(input.first(take));
        input = input.subspan(take);
    }
    secure_zero(cvs, sizeof cvs);
}

void Blake3Hasher::update(std::string_view input) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

void Blake3Hasher::finalize(std::span<std::uint8_t> out, std::uint64_t seek) const {
    Node node;
    std::memcpy(node.cv, chunk_cv_.data(), sizeof node.cv);
    std::memcpy(node.block, block_.data(), sizeof node.block);
    node.counter = chunk_counter_;
    node.block_len = block_len_;
    node.flags = flags_ | CHUNK_END | (blocks_compressed_ == 0 ? CHUNK_START : std::uint8_t{0});
    for (std::size_t level = cv_stack_len_; level-- > 0;) {
        std::uint32_t right[8];
        node.chaining_value(right);
        parent_node(node, cv_stack_[level].data(), right, key_words_.data(), flags_);
        secure_zero(right, sizeof right);
    }
    // Root output blocks are numbered by the counter; each gives 64 bytes.
    std::uint64_t block_counter = seek / BLAKE3_BLOCK_LEN;
    std::size_t offset_in_block = seek % BLAKE3_BLOCK_LEN;
    std::uint8_t block_out[BLAKE3_BLOCK_LEN];
    while (!out.empty()) {
        compress_xof(node.cv, node.block, node.block_len, block_counter, node.flags | ROOT,
                     block_out);
        const std::size_t take = std::min(BLAKE3_BLOCK_LEN - offset_in_block, out.size());
        std::memcpy(out.data(), block_out + offset_in_block, take);
        out = out.subspan(take);
        offset_in_block = 0;
        ++block_counter;
    }
    secure_zero(block_out, sizeof block_out);
}

std::array<std::uint8_t, BLAKE3_OUT_LEN> blake3_hash(std::span<const std::uint8_t> input) {
    Blake3Hasher hasher;
    hasher.update(input);
    std::array<std::uint8_t, BLAKE3_OUT_LEN> out;
    hasher.finalize(out);
    return out;
}

std::array<std::uint8_t, BLAKE3_OUT_LEN> blake3_keyed_hash(
    std::span<const std::uint8_t, BLAKE3_KEY_LEN> key, std::span<const std::uint8_t> input) {
    auto hasher = Blake3Hasher::keyed(key);
    hasher.update(input);
    std::array<std::uint8_t, BLAKE3_OUT_LEN> out;
    hasher.finalize(out);
    return out;
}

SecretKey32 blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material) {
    auto hasher = Blake3Hasher::derive_key(context);
    hasher.update(material);
    SecretKey32 out;
    hasher.finalize(out.mutable_view());
    return out;
}

}  // namespace quorvelin::core::crypto

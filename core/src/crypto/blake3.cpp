#include "quorvelin/core/crypto/blake3.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "crypto/blake3_internal.hpp"

namespace quorvelin::core::crypto {

using namespace blake3_detail;

namespace {

struct LaneKernel {
    std::size_t width;
    HashLanesFn* fn;
};

// What a backend runs: its single compression and its lane kernels, widest first.
struct Kernels {
    CompressInPlaceFn* compress_in_place;
    CompressXofFn* compress_xof;
    std::size_t lane_count;
    LaneKernel lanes[3];

    std::size_t degree() const { return lane_count == 0 ? 1 : lanes[0].width; }
};

constexpr std::size_t MAX_DEGREE = 16;

constexpr Kernels PORTABLE_KERNELS{compress_in_place_portable, compress_xof_portable, 0, {}};
constexpr Kernels SSE41_KERNELS{compress_in_place_sse41, compress_xof_sse41, 1, {{4, hash4_sse41}}};
constexpr Kernels AVX2_KERNELS{
    compress_in_place_sse41, compress_xof_sse41, 2, {{8, hash8_avx2}, {4, hash4_sse41}}};
constexpr Kernels AVX512_KERNELS{compress_in_place_portable,
                                 compress_xof_portable,
                                 3,
                                 {{16, hash16_avx512}, {8, hash8_avx512}, {4, hash4_avx512}}};

const Kernels& kernels_for(Blake3Backend backend) {
    switch (backend) {
        case Blake3Backend::Avx512:
            return AVX512_KERNELS;
        case Blake3Backend::Avx2:
            return AVX2_KERNELS;
        case Blake3Backend::Sse41:
            return SSE41_KERNELS;
        case Blake3Backend::Portable:
            break;
    }
    return PORTABLE_KERNELS;
}

void words_to_bytes(const std::uint32_t* words, std::size_t count, std::uint8_t* out) {
    for (std::size_t i = 0; i < count; ++i)
        store_le32(out + 4 * i, words[i]);
}

// One input after another, one block after another: the portable backend.
void hash_serial(const Kernels& k, const LaneJob& job, std::size_t count, std::uint8_t* out) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t cv[8];
        std::copy_n(job.key, 8, cv);
        std::uint8_t block_flags = job.flags | job.flags_start;
        for (std::size_t b = 0; b < job.blocks; ++b) {
            if (b + 1 == job.blocks)
                block_flags |= job.flags_end;
            k.compress_in_place(cv, job.inputs[i] + b * BLAKE3_BLOCK_LEN, BLAKE3_BLOCK_LEN,
                                job.counter + (job.increment ? i : 0), block_flags);
            block_flags = job.flags;
        }
        words_to_bytes(cv, 8, out + 32 * i);
    }
}

// Hashes `count` (at most MAX_DEGREE) inputs with the widest kernels that fit; a remainder
// narrower than every kernel runs in the narrowest one that holds it, the spare lanes
// repeating the first input.
void hash_many(const Kernels& k, LaneJob job, std::size_t count, std::uint8_t* out) {
    if (k.lane_count == 0) {
        hash_serial(k, job, count, out);
        return;
    }
    while (count > 0) {
        const LaneKernel* kernel = &k.lanes[0];
        if (count < kernel->width) {
            kernel = &k.lanes[k.lane_count - 1];
            while (kernel->width < count)
                --kernel;
        }
        if (count >= kernel->width) {
            kernel->fn(job, out);
            job.inputs += kernel->width;
            job.counter += job.increment ? kernel->width : 0;
            out += 32 * kernel->width;
            count -= kernel->width;
            continue;
        }
        const std::uint8_t* padded[MAX_DEGREE];
        std::copy_n(job.inputs, count, padded);
        std::fill(padded + count, padded + kernel->width, job.inputs[0]);
        std::uint8_t cvs[MAX_DEGREE * 32];
        job.inputs = padded;
        kernel->fn(job, cvs);
        std::memcpy(out, cvs, 32 * count);
        secure_zero(cvs, 32 * kernel->width);
        return;
    }
}

// The per-hasher facts the tree needs.
struct Tree {
    const Kernels& k;
    const std::uint32_t* key;
    std::uint8_t flags;

    // `count` (at most MAX_DEGREE) whole chunks starting at chunk `counter`.
    void chunks(const std::uint8_t* input, std::size_t count, std::uint64_t counter,
                std::uint8_t* out) const {
        const std::uint8_t* inputs[MAX_DEGREE];
        for (std::size_t i = 0; i < count; ++i)
            inputs[i] = input + i * BLAKE3_CHUNK_LEN;
        hash_many(k,
                  {inputs, BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN, key, counter, true, flags,
                   CHUNK_START, CHUNK_END},
                  count, out);
    }

    // The parents of `count` (at most MAX_DEGREE) consecutive pairs of chaining values;
    // `out` may be `cvs`, as every kernel reads its inputs before it writes.
    void parents(const std::uint8_t* cvs, std::size_t count, std::uint8_t* out) const {
        const std::uint8_t* inputs[MAX_DEGREE];
        for (std::size_t i = 0; i < count; ++i)
            inputs[i] = cvs + i * 2 * 32;
        hash_many(k, {inputs, 1, key, 0, false, static_cast<std::uint8_t>(flags | PARENT), 0, 0},
                  count, out);
    }

    // The chaining values of a subtree of `count` whole chunks, a power of two: one per
    // chunk when the widest kernel holds them all, otherwise those of the level of the
    // subtree that is exactly that wide.
    std::size_t subtree(const std::uint8_t* input, std::size_t count, std::uint64_t counter,
                        std::uint8_t* out) const {
        if (count <= k.degree()) {
            chunks(input, count, counter, out);
            return count;
        }
        std::uint8_t children[2 * MAX_DEGREE * 32];
        const std::size_t half = count / 2;
        std::size_t n = subtree(input, half, counter, children);
        n += subtree(input + half * BLAKE3_CHUNK_LEN, half, counter + half, children + 32 * n);
        parents(children, n / 2, out);
        secure_zero(children, 32 * n);
        return n / 2;
    }
};

// The last node before it is known whether it is the root.
struct Node {
    std::uint32_t cv[8];
    std::uint8_t block[BLAKE3_BLOCK_LEN];
    std::uint64_t counter;
    std::uint8_t block_len;
    std::uint8_t flags;

    ~Node() { secure_zero(this, sizeof *this); }

    // Turns this node into the parent of `left` and this node's chaining value.
    void become_parent(const Kernels& k, const std::uint8_t left[32], const std::uint32_t key[8],
                       std::uint8_t tree_flags) {
        k.compress_in_place(cv, block, block_len, counter, flags);
        std::memcpy(block, left, 32);
        words_to_bytes(cv, 8, block + 32);
        std::copy_n(key, 8, cv);
        counter = 0;
        block_len = BLAKE3_BLOCK_LEN;
        flags = tree_flags | PARENT;
    }
};

}  // namespace

bool blake3_backend_available(Blake3Backend backend) {
    switch (backend) {
        case Blake3Backend::Portable:
            return true;
        case Blake3Backend::Sse41:
            return __builtin_cpu_supports("sse4.1") != 0;
        case Blake3Backend::Avx2:
            return __builtin_cpu_supports("avx2") != 0;
        case Blake3Backend::Avx512:
            return __builtin_cpu_supports("avx512f") != 0 &&
                   __builtin_cpu_supports("avx512vl") != 0;
    }
    return false;
}

Blake3Backend blake3_best_backend() {
    for (const Blake3Backend backend :
         {Blake3Backend::Avx512, Blake3Backend::Avx2, Blake3Backend::Sse41}) {
        if (blake3_backend_available(backend))
            return backend;
    }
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

Blake3Hasher::Blake3Hasher(const Blake3Hasher& other) : backend_(other.backend_) {
    *this = other;
}

Blake3Hasher& Blake3Hasher::operator=(const Blake3Hasher& other) {
    if (this == &other)
        return *this;
    key_words_ = other.key_words_;
    chunk_cv_ = other.chunk_cv_;
    chunk_counter_ = other.chunk_counter_;
    block_ = other.block_;
    block_len_ = other.block_len_;
    blocks_compressed_ = other.blocks_compressed_;
    flags_ = other.flags_;
    backend_ = other.backend_;
    std::copy_n(other.cv_stack_.begin(), 32 * other.cv_stack_len_, cv_stack_.begin());
    cv_stack_len_ = other.cv_stack_len_;
    cv_stack_high_ = std::max(cv_stack_high_, cv_stack_len_);
    return *this;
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

// Everything before the chaining-value stack, and the stack entries ever written, in one
// wipe; the members are plain data laid out in declaration order.
Blake3Hasher::~Blake3Hasher() {
    const std::size_t used = offsetof(Blake3Hasher, cv_stack_) + 32 * std::size_t{cv_stack_high_};
    secure_zero(this, used);
}

std::size_t Blake3Hasher::chunk_len() const {
    return static_cast<std::size_t>(blocks_compressed_) * BLAKE3_BLOCK_LEN + block_len_;
}

std::uint8_t Blake3Hasher::chunk_start_flag() const {
    return blocks_compressed_ == 0 ? CHUNK_START : std::uint8_t{0};
}

// Takes bytes that fit in the current chunk. The last block stays buffered: whether it
// ends the chunk is known only when more input arrives.
void Blake3Hasher::absorb_into_chunk(std::span<const std::uint8_t> input) {
    const Kernels& k = kernels_for(backend_);
    if (block_len_ > 0) {
        const std::size_t take = std::min(BLAKE3_BLOCK_LEN - block_len_, input.size());
        std::copy_n(input.begin(), take, block_.begin() + block_len_);
        block_len_ = static_cast<std::uint8_t>(block_len_ + take);
        input = input.subspan(take);
        if (input.empty())
            return;
        k.compress_in_place(chunk_cv_.data(), block_.data(), BLAKE3_BLOCK_LEN, chunk_counter_,
                            flags_ | chunk_start_flag());
        ++blocks_compressed_;
        block_len_ = 0;
    }
    while (input.size() > BLAKE3_BLOCK_LEN) {
        k.compress_in_place(chunk_cv_.data(), input.data(), BLAKE3_BLOCK_LEN, chunk_counter_,
                            flags_ | chunk_start_flag());
        ++blocks_compressed_;
        input = input.subspan(BLAKE3_BLOCK_LEN);
    }
    std::copy(input.begin(), input.end(), block_.begin());
    block_len_ = static_cast<std::uint8_t>(input.size());
}

// Closes the full current chunk, which more input follows.
void Blake3Hasher::finish_chunk() {
    kernels_for(backend_).compress_in_place(chunk_cv_.data(), block_.data(), block_len_,
                                            chunk_counter_,
                                            flags_ | chunk_start_flag() | CHUNK_END);
    std::uint8_t cv[32];
    words_to_bytes(chunk_cv_.data(), 8, cv);
    push_cv(cv, chunk_counter_);
    chunk_cv_ = key_words_;
    ++chunk_counter_;
    block_len_ = 0;
    blocks_compressed_ = 0;
}

// Merges stacked subtrees that input after them has shown not to be the root: of the
// subtrees before chunk `chunks_before`, one per set bit of it stays.
void Blake3Hasher::merge_stack(std::uint64_t chunks_before) {
    const Kernels& k = kernels_for(backend_);
    const auto keep = static_cast<std::size_t>(std::popcount(chunks_before));
    while (cv_stack_len_ > keep) {
        std::uint8_t* pair = cv_stack_.data() + 32 * (cv_stack_len_ - 2);
        std::uint32_t parent[8];
        std::copy_n(key_words_.begin(), 8, parent);
        k.compress_in_place(parent, pair, BLAKE3_BLOCK_LEN, 0, flags_ | PARENT);
        words_to_bytes(parent, 8, pair);
        --cv_stack_len_;
    }
}

// Stacks the chaining value of a subtree that starts after `chunks_before` chunks.
// Merging waits for input after it, as the subtree may complete the root.
void Blake3Hasher::push_cv(const std::uint8_t cv[32], std::uint64_t chunks_before) {
    merge_stack(chunks_before);
    std::copy_n(cv, 32, cv_stack_.data() + 32 * cv_stack_len_);
    ++cv_stack_len_;
    cv_stack_high_ = std::max(cv_stack_high_, cv_stack_len_);
}

// Hashes `chunks` whole chunks (a power of two, aligned to the chunk counter) down to
// the two children of their subtree's root, or to the one chunk's chaining value.
void Blake3Hasher::hash_subtree(const std::uint8_t* input, std::size_t chunks) {
    const Tree tree{kernels_for(backend_), key_words_.data(), flags_};
    std::uint8_t cvs[2 * MAX_DEGREE * 32];
    std::size_t n;
    if (chunks <= tree.k.degree()) {
        tree.chunks(input, chunks, chunk_counter_, cvs);
        n = chunks;
    } else {
        const std::size_t half = chunks / 2;
        n = tree.subtree(input, half, chunk_counter_, cvs);
        n += tree.subtree(input + half * BLAKE3_CHUNK_LEN, half, chunk_counter_ + half,
                          cvs + 32 * n);
    }
    const std::size_t written = n;
    // In place: each parent is written over the pair it was computed from or over pairs
    // already read.
    while (n > 2) {
        tree.parents(cvs, n / 2, cvs);
        n /= 2;
    }
    push_cv(cvs, chunk_counter_);
    if (n == 2)
        push_cv(cvs + 32, chunk_counter_ + chunks / 2);
    chunk_counter_ += chunks;
    secure_zero(cvs, 32 * written);
}

void Blake3Hasher::update(std::span<const std::uint8_t> input) {
    if (chunk_len() > 0) {
        const std::size_t take = std::min(BLAKE3_CHUNK_LEN - chunk_len(), input.size());
        absorb_into_chunk(input.first(take));
        input = input.subspan(take);
        if (input.empty())
            return;
        finish_chunk();
    }
    // Whole subtrees that more input follows; each starts at a multiple of its size.
    while (input.size() > BLAKE3_CHUNK_LEN) {
        std::size_t chunks = std::bit_floor(input.size() / BLAKE3_CHUNK_LEN);
        while (((chunks - 1) & chunk_counter_) != 0)
            chunks /= 2;
        hash_subtree(input.data(), chunks);
        input = input.subspan(chunks * BLAKE3_CHUNK_LEN);
    }
    if (!input.empty()) {
        absorb_into_chunk(input);
        merge_stack(chunk_counter_);
    }
}

void Blake3Hasher::update(std::string_view input) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

void Blake3Hasher::finalize(std::span<std::uint8_t> out, std::uint64_t seek) const {
    const Kernels& k = kernels_for(backend_);
    Node node;
    std::size_t level = cv_stack_len_;
    if (chunk_len() > 0 || level == 0) {
        std::copy_n(chunk_cv_.begin(), 8, node.cv);
        std::copy_n(block_.begin(), block_len_, node.block);
        std::fill(node.block + block_len_, node.block + BLAKE3_BLOCK_LEN, std::uint8_t{0});
        node.counter = chunk_counter_;
        node.block_len = block_len_;
        node.flags = flags_ | chunk_start_flag() | CHUNK_END;
    } else {
        // The input ended with a whole subtree: its two children form the last node.
        level -= 2;
        std::copy_n(key_words_.begin(), 8, node.cv);
        std::copy_n(cv_stack_.data() + 32 * level, BLAKE3_BLOCK_LEN, node.block);
        node.counter = 0;
        node.block_len = BLAKE3_BLOCK_LEN;
        node.flags = flags_ | PARENT;
    }
    while (level-- > 0)
        node.become_parent(k, cv_stack_.data() + 32 * level, key_words_.data(), flags_);
    // Root output blocks are numbered by the counter; each gives 64 bytes.
    std::uint64_t block_counter = seek / BLAKE3_BLOCK_LEN;
    std::size_t offset_in_block = seek % BLAKE3_BLOCK_LEN;
    std::uint8_t block_out[BLAKE3_BLOCK_LEN];
    while (!out.empty()) {
        k.compress_xof(node.cv, node.block, node.block_len, block_counter, node.flags | ROOT,
                       block_out);
        const std::size_t take = std::min(BLAKE3_BLOCK_LEN - offset_in_block, out.size());
        std::memcpy(out.data(), block_out + offset_in_block, take);
        out = out.subspan(take);
        offset_in_block = 0;
        ++block_counter;
    }
    secure_zero(block_out, sizeof block_out);
}

void Blake3Hasher::finalize_with(std::span<const std::uint8_t> input,
                                 std::span<std::uint8_t> out) const {
    const bool fresh = chunk_counter_ == 0 && chunk_len() == 0 && cv_stack_len_ == 0;
    if (!fresh || input.size() > BLAKE3_CHUNK_LEN || out.size() > BLAKE3_BLOCK_LEN) {
        Blake3Hasher copy = *this;
        copy.update(input);
        copy.finalize(out);
        return;
    }
    const Kernels& k = kernels_for(backend_);
    struct Scratch {
        std::uint32_t cv[8];
        std::uint8_t block[BLAKE3_BLOCK_LEN];
        std::uint8_t output[BLAKE3_BLOCK_LEN];
    } s;
    std::copy_n(key_words_.begin(), 8, s.cv);
    std::uint8_t start = CHUNK_START;
    while (input.size() > BLAKE3_BLOCK_LEN) {
        k.compress_in_place(s.cv, input.data(), BLAKE3_BLOCK_LEN, 0, flags_ | start);
        start = 0;
        input = input.subspan(BLAKE3_BLOCK_LEN);
    }
    std::copy(input.begin(), input.end(), s.block);
    std::fill(s.block + input.size(), s.block + BLAKE3_BLOCK_LEN, std::uint8_t{0});
    const auto block_len = static_cast<std::uint8_t>(input.size());
    const std::uint8_t root_flags = flags_ | start | CHUNK_END | ROOT;
    // The first half of the root's output block is its chaining value: a derived key
    // needs only the plain compression, and the output half stays untouched.
    std::size_t used = sizeof s;
    if (out.size() == BLAKE3_OUT_LEN) {
        // A whole key goes straight out: no copy through the scratch, whose word stores a
        // wider load could not take over.
        k.compress_in_place(s.cv, s.block, block_len, 0, root_flags);
        words_to_bytes(s.cv, 8, out.data());
        used = offsetof(Scratch, output);
    } else if (out.size() < BLAKE3_OUT_LEN) {
        k.compress_in_place(s.cv, s.block, block_len, 0, root_flags);
        words_to_bytes(s.cv, 8, s.block);
        std::copy_n(s.block, out.size(), out.begin());
        used = offsetof(Scratch, output);
    } else {
        k.compress_xof(s.cv, s.block, block_len, 0, root_flags, s.output);
        std::copy_n(s.output, out.size(), out.begin());
    }
    secure_zero(&s, used);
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

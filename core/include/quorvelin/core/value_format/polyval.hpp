#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// POLYVAL (the universal hash of AES-GCM-SIV) with carry-less multiplication where the
// processor has it and a constant-time portable fallback otherwise.
namespace quorvelin::core::polyval {

inline constexpr std::size_t BLOCK_LEN = 16;

// Every backend gives the same bytes; the carry-less ones are used only where the
// processor has the instructions.
enum class PolyvalBackend : std::uint8_t { Portable, Clmul, Vclmul };

bool polyval_backend_available(PolyvalBackend backend);
// The fastest backend this processor runs.
PolyvalBackend polyval_best_backend();

// One POLYVAL computation under one hash key. The key's powers and the accumulator are
// zeroed when it goes away.
class Polyval {
  public:
    explicit Polyval(std::span<const std::uint8_t, BLOCK_LEN> h,
                     PolyvalBackend backend = polyval_best_backend());
    Polyval(const Polyval&) = delete;
    Polyval& operator=(const Polyval&) = delete;
    ~Polyval();

    // Absorbs whole blocks.
    void update_blocks(const std::uint8_t* data, std::size_t blocks);
    // Absorbs bytes, the last partial block padded with zeros.
    void update_padded(std::span<const std::uint8_t> data);
    void digest(std::span<std::uint8_t, BLOCK_LEN> out) const;

    // Blocks aggregated under one reduction, and the powers of the key kept for them.
    static constexpr std::size_t MAX_AGGREGATE = 16;

  private:
    void prepare_powers(std::size_t blocks);

    // powers_[i] is H^(16 - i) in POLYVAL's multiplication, so the last n entries serve a
    // run of n blocks; the last `powers_ready_` entries have been computed.
    alignas(64) std::array<std::array<std::uint8_t, BLOCK_LEN>, MAX_AGGREGATE> powers_{};
    alignas(16) std::array<std::uint8_t, BLOCK_LEN> acc_{};
    PolyvalBackend backend_;
    std::uint8_t powers_ready_ = 1;
};

}  // namespace quorvelin::core::polyval

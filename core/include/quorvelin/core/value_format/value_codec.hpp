#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/budget/value_codec_budget.hpp"
#include "quorvelin/core/budget/value_codec_limits.hpp"
#include "quorvelin/core/error/protection_profile.hpp"
#include "quorvelin/core/error/value_error.hpp"
#include "quorvelin/core/error/value_limit_kind.hpp"
#include "quorvelin/core/value_format/protection.hpp"
#include "quorvelin/core/value_format/value_keyring.hpp"

namespace quorvelin::core {

// The compression code of the envelope selector; the same numbers in memory.
enum class ValueCompression : std::uint64_t { Uncompressed = 0, Zstd = 1 };

struct ValueCompressionOptions {
    ValueCompression mode = ValueCompression::Uncompressed;
    // Payloads shorter than this are stored plain.
    std::uint64_t min_bytes = 0;
    // A frame is used only when it is at least this many bytes shorter than the payload.
    std::uint64_t min_savings = 0;
    // 1..=22 whenever mode is Zstd; not looked at otherwise. There is no default level.
    // Wide enough for any level a caller can pass, so a refusal can name it as given.
    std::int64_t level = 0;
    bool operator==(const ValueCompressionOptions&) const = default;
};

// Bits of the accepted-profile mask.
inline constexpr std::uint8_t ACCEPT_UNPROTECTED = 1;
inline constexpr std::uint8_t ACCEPT_ROBUST = 2;
inline constexpr std::uint8_t ACCEPT_COMPACT = 4;

// The mask bit of one profile.
std::uint8_t accepted_profile_bit(ProtectionProfile profile);

// Everything a client needs to turn payloads into stored values and back. Built once at
// connect, given its budget before it is shared, then only read (the own budget is
// created once, thread-safely, on first use).
class ValueCodec {
  public:
    const ValueCompressionOptions& compression() const { return compression_; }
    const ValueKeyring* keyring() const { return keyring_ ? &*keyring_ : nullptr; }
    const ValueCodecLimits& limits() const { return limits_; }
    ProtectionProfile profile() const { return profile_; }
    std::uint8_t accepted_profiles() const { return accepted_profiles_; }
    const NonceSource& nonce_source() const { return nonce_source_; }

    // The budget value work is charged to: the attached one, else the codec's own.
    std::shared_ptr<RequestBudget> budget() const { return budget_->get(); }
    const std::shared_ptr<RequestBudget>& attached_budget() const { return budget_->attached(); }

    // Set while building, before the codec is shared.
    void set_accepted_profiles(std::uint8_t mask) { accepted_profiles_ = mask; }
    // Fixes Robust nonces (tests); an empty source draws from the operating system.
    void set_nonce_source(NonceSource source) { nonce_source_ = std::move(source); }

  private:
    friend std::expected<ValueCodec, ValueError> build_value_codec(ValueKeyring,
                                                                   ValueCompressionOptions,
                                                                   ProtectionProfile);
    friend ValueCodec unprotected_value_codec(ValueCompressionOptions);
    friend ValueCodec with_request_budget(ValueCodec, std::shared_ptr<RequestBudget>);

    ValueCompressionOptions compression_;
    std::optional<ValueKeyring> keyring_;
    ValueCodecLimits limits_;
    std::unique_ptr<ValueCodecBudget> budget_ = std::make_unique<ValueCodecBudget>();
    ProtectionProfile profile_ = ProtectionProfile::Unprotected;
    std::uint8_t accepted_profiles_ = ACCEPT_UNPROTECTED;
    NonceSource nonce_source_;
};

// A protected codec over a keyring (active key included). Checks the level first, then
// the profile; a failure drops the keyring and wipes it.
std::expected<ValueCodec, ValueError> build_value_codec(ValueKeyring keyring,
                                                        ValueCompressionOptions compression,
                                                        ProtectionProfile profile);
// The client root key becomes value key 1, the active key. The profile is checked first,
// then the key, then the level.
std::expected<ValueCodec, ValueError> build_root_key_value_codec(
    std::span<const std::uint8_t, 32> root_key, ValueCompressionOptions compression,
    ProtectionProfile profile);
// A codec without keyring that seals nothing and opens unprotected values only. The
// caller has checked the compression level.
ValueCodec unprotected_value_codec(ValueCompressionOptions compression);

// Replaces the attached budget (none: the codec creates its own on first use).
ValueCodec with_request_budget(ValueCodec codec, std::shared_ptr<RequestBudget> budget);

// The material of a key, or KeyUnavailable (also for a codec without keyring).
std::expected<const crypto::SecretKey32*, ValueError> lookup_value_key(const ValueCodec& codec,
                                                                       std::uint64_t key_id);

// Charges n bytes to the codec budget without waiting; a refusal names `kind`.
std::expected<RequestBudgetReservation, ValueError> reserve_value_budget(const ValueCodec& codec,
                                                                         std::uint64_t n,
                                                                         ValueLimitKind kind);
std::expected<RequestBudgetReservation, ValueError> reserve_value_bytes(
    const std::shared_ptr<RequestBudget>& budget, std::uint64_t n, const ValueCodecLimits& limits,
    ValueLimitKind kind);

}  // namespace quorvelin::core

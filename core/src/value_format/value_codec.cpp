/*
 * Builds the codec objects that the envelope encoder and decoder take their settings from, and
 * holds the key lookup and budget charging done on their behalf. Protected codecs are refused at
 * construction if their compression level or profile is unusable. The root-key route fills a fresh
 * keyring with one key and then goes through the general builder.
 */
#include "quorvelin/core/value_format/value_codec.hpp"

namespace quorvelin::core {

namespace {

// The level counts only in Zstd mode, where 1 and 22 both pass and 0 and 23 fail. In another mode
// a level of 99 is accepted because it is ignored.
bool level_ok(const ValueCompressionOptions& compression) {
    return compression.mode != ValueCompression::Zstd ||
           (compression.level >= 1 && compression.level <= 22);
}

}  // namespace

// One bit per profile lets the decoder test a stored profile against the accepted set with a
// single AND. A value outside the enum gives 0, which matches no set.
std::uint8_t accepted_profile_bit(ProtectionProfile profile) {
    switch (profile) {
        case ProtectionProfile::Unprotected:
            return ACCEPT_UNPROTECTED;
        case ProtectionProfile::Robust:
            return ACCEPT_ROBUST;
        case ProtectionProfile::Compact:
            return ACCEPT_COMPACT;
    }
    return 0;
}

std::expected<ValueCodec, ValueError> build_value_codec(ValueKeyring keyring,
                                                        ValueCompressionOptions compression,
                                                        ProtectionProfile profile) {
    if (!level_ok(compression)) {
        return std::unexpected(value_errors::InvalidCompressionLevel{compression.level});
    }
    if (profile == ProtectionProfile::Unprotected) {
        return std::unexpected(value_errors::InvalidEncryptionConfiguration{});
    }
    ValueCodec codec;
    codec.compression_ = compression;
    codec.keyring_ = std::move(keyring);
    codec.profile_ = profile;
    // A protected codec accepts its own profile alone, so a Robust codec turns down Compact
    // envelopes as well as unprotected ones.
    codec.accepted_profiles_ = accepted_profile_bit(profile);
    return codec;
}

std::expected<ValueCodec, ValueError> build_root_key_value_codec(
    std::span<const std::uint8_t, 32> root_key, ValueCompressionOptions compression,
    ProtectionProfile profile) {
    if (profile == ProtectionProfile::Unprotected) {
        return std::unexpected(value_errors::InvalidEncryptionConfiguration{});
    }
    ValueKeyring keyring;
    // The key must be in the ring before it is selected, since select_active refuses an id it
    // cannot find. Id 0 is not available because insert rejects it.
    if (auto inserted = keyring.insert(1, root_key); !inserted) {
        return std::unexpected(std::move(inserted.error()));
    }
    if (auto selected = keyring.select_active(1); !selected) {
        return std::unexpected(std::move(selected.error()));
    }
    if (!level_ok(compression)) {
        return std::unexpected(value_errors::InvalidCompressionLevel{compression.level});
    }
    return build_value_codec(std::move(keyring), compression, profile);
}

ValueCodec unprotected_value_codec(ValueCompressionOptions compression) {
    ValueCodec codec;
    codec.compression_ = compression;
    return codec;
}

ValueCodec with_request_budget(ValueCodec codec, std::shared_ptr<RequestBudget> budget) {
    codec.budget_ = std::make_unique<ValueCodecBudget>(std::move(budget));
    return codec;
}

std::expected<const crypto::SecretKey32*, ValueError> lookup_value_key(const ValueCodec& codec,
                                                                       std::uint64_t key_id) {
    // A codec with no keyring and a keyring without this id end in the same error. The pointer
    // returned on success refers to the entry inside the keyring, so it must not outlive it.
    const crypto::SecretKey32* material = codec.keyring() ? codec.keyring()->find(key_id) : nullptr;
    if (material == nullptr)
        return std::unexpected(value_errors::KeyUnavailable{key_id});
    return material;
}

std::expected<RequestBudgetReservation, ValueError> reserve_value_bytes(
    const std::shared_ptr<RequestBudget>& budget, std::uint64_t n, const ValueCodecLimits& limits,
    ValueLimitKind kind) {
    // The cap on a single reservation is tested before the shared budget is touched, and the limit
    // placed in the error shows which of the two refused.
    if (n > limits.max_reservation_bytes) {
        return std::unexpected(value_errors::ResourceLimit{kind, limits.max_reservation_bytes, n});
    }
    auto reservation = try_reserve_request_budget(budget, n);
    if (!reservation) {
        return std::unexpected(value_errors::ResourceLimit{kind, budget->limit(), n});
    }
    return std::move(*reservation);
}

std::expected<RequestBudgetReservation, ValueError> reserve_value_budget(const ValueCodec& codec,
                                                                         std::uint64_t n,
                                                                         ValueLimitKind kind) {
    return reserve_value_bytes(codec.budget(), n, codec.limits(), kind);
}

}  // namespace quorvelin::core

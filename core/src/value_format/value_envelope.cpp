#include "quorvelin/core/value_format/value_envelope.hpp"

#include <cstring>

#include "quorvelin/core/crypto/derivation_labels.hpp"
#include "quorvelin/core/key/item_id.hpp"
#include "quorvelin/core/value_format/protection.hpp"
#include "quorvelin/core/value_format/zstd_payload.hpp"
#include "quorvelin/protocol/vu128.hpp"

namespace quorvelin::core {

namespace {

std::expected<void, ValueError> check_target(NamespaceId namespace_id,
                                             std::span<const std::uint8_t> item_id) {
    if (namespace_id == 0)
        return std::unexpected(value_errors::InvalidNamespace{});
    if (item_id.size() > MAX_ITEM_ID_BYTES) {
        return std::unexpected(value_errors::InvalidItemIdLength{item_id.size()});
    }
    return {};
}

std::uint64_t protected_overhead(ProtectionProfile profile) {
    switch (profile) {
        case ProtectionProfile::Robust:
            return ROBUST_OVERHEAD;
        case ProtectionProfile::Compact:
            return COMPACT_OVERHEAD;
        case ProtectionProfile::Unprotected:
            return 0;
    }
    return 0;
}

// Step 8 of the decoder: may this codec open an envelope of this profile?
std::expected<void, ValueError> check_accepted(const ValueCodec& codec, ProtectionProfile stored) {
    if ((codec.accepted_profiles() & accepted_profile_bit(stored)) != 0)
        return {};
    const bool codec_protected = codec.profile() != ProtectionProfile::Unprotected;
    if (stored == ProtectionProfile::Unprotected) {
        if (codec_protected)
            return std::unexpected(value_errors::ProtectionRequired{});
        return std::unexpected(value_errors::KeyUnavailable{0});
    }
    if (!codec_protected)
        return std::unexpected(value_errors::KeyUnavailable{0});
    return std::unexpected(value_errors::ProtectionProfileMismatch{codec.profile(), stored});
}

}  // namespace

std::vector<std::uint8_t> build_value_aad(NamespaceId namespace_id,
                                          std::span<const std::uint8_t> item_id,
                                          std::uint8_t selector,
                                          std::span<const std::uint8_t> key_id_field) {
    std::vector<std::uint8_t> aad;
    aad.reserve(crypto::VALUE_AAD_PREFIX.size() + 11 + item_id.size() + key_id_field.size());
    aad.insert(aad.end(), crypto::VALUE_AAD_PREFIX.begin(), crypto::VALUE_AAD_PREFIX.end());
    for (int shift = 56; shift >= 0; shift -= 8) {
        aad.push_back(static_cast<std::uint8_t>(namespace_id >> shift));
    }
    aad.push_back(static_cast<std::uint8_t>(item_id.size()));
    aad.insert(aad.end(), item_id.begin(), item_id.end());
    aad.push_back(VALUE_FORMAT_VERSION);
    aad.push_back(selector);
    aad.insert(aad.end(), key_id_field.begin(), key_id_field.end());
    return aad;
}

std::expected<BudgetedValue, ValueError> encode_value_envelope(
    const ValueCodec& codec, NamespaceId namespace_id, std::span<const std::uint8_t> item_id,
    PayloadFormat format, EnvelopePayload payload) {
    if (auto target = check_target(namespace_id, item_id); !target) {
        return std::unexpected(std::move(target.error()));
    }
    const ValueCodecLimits& limits = codec.limits();
    const std::uint64_t payload_length =
        std::visit([](const auto& p) -> std::uint64_t { return p.bytes.size(); }, payload);
    if (payload_length > limits.max_expanded_payload_bytes) {
        return std::unexpected(value_errors::ResourceLimit{ValueLimitKind::ExpandedPayloadBytes,
                                                           limits.max_expanded_payload_bytes,
                                                           payload_length});
    }
    const ProtectionProfile profile = codec.profile();
    std::uint64_t key_id = 0;
    protocol::Vu128Encoding key_id_field;
    if (profile != ProtectionProfile::Unprotected) {
        const ValueKeyring* keyring = codec.keyring();
        if (keyring == nullptr || !keyring->active_key_id()) {
            return std::unexpected(value_errors::KeyUnavailable{0});
        }
        key_id = *keyring->active_key_id();
        key_id_field = protocol::encode_vu128(key_id);
    }
    const std::uint64_t overhead = 2 + key_id_field.length + protected_overhead(profile);
    if (overhead > limits.max_envelope_bytes) {
        return std::unexpected(
            value_errors::EncodedValueTooLarge{overhead, limits.max_envelope_bytes});
    }
    const PayloadRoom room{overhead, codec.budget()};
    auto prepared =
        std::holds_alternative<BorrowedPayload>(payload)
            ? compress_zstd_payload(std::get<BorrowedPayload>(payload).bytes, codec.compression(),
                                    limits, room)
            : compress_owned_payload(std::move(std::get<OwnedPayload>(payload).bytes),
                                     std::move(std::get<OwnedPayload>(payload).reservation),
                                     codec.compression(), limits, room);
    if (!prepared)
        return std::unexpected(std::move(prepared.error()));

    const std::uint8_t selector = value_selector_byte({profile, prepared->compression, format});
    const auto aad = build_value_aad(namespace_id, item_id, selector, key_id_field.view());
    const std::uint64_t total = overhead + prepared->bytes.size();
    if (total > limits.max_envelope_bytes) {
        return std::unexpected(
            value_errors::EncodedValueTooLarge{total, limits.max_envelope_bytes});
    }
    auto total_reservation = reserve_value_budget(codec, total, ValueLimitKind::EnvelopeBytes);
    if (!total_reservation)
        return std::unexpected(std::move(total_reservation.error()));

    std::vector<std::uint8_t> body = std::move(prepared->bytes);
    if (profile == ProtectionProfile::Robust) {
        auto sealed = seal_robust_body(codec.keyring(), key_id, namespace_id, item_id, aad,
                                       std::move(body), codec.nonce_source());
        if (!sealed)
            return std::unexpected(std::move(sealed.error()));
        body = std::move(*sealed);
    } else if (profile == ProtectionProfile::Compact) {
        auto sealed =
            seal_compact_body(codec.keyring(), key_id, namespace_id, item_id, aad, std::move(body));
        if (!sealed)
            return std::unexpected(std::move(sealed.error()));
        body = std::move(*sealed);
    }

    BudgetedValue envelope;
    if (!try_resize(envelope.bytes, total))
        return std::unexpected(value_errors::Allocation{total});
    std::uint8_t* out = envelope.bytes.data();
    *out++ = VALUE_FORMAT_VERSION;
    *out++ = selector;
    std::memcpy(out, key_id_field.bytes.data(), key_id_field.length);
    out += key_id_field.length;
    if (!body.empty())
        std::memcpy(out, body.data(), body.size());
    return envelope;
}

std::expected<DecodedPayload, ValueError> decode_value_envelope(
    const ValueCodec& codec, NamespaceId namespace_id, std::span<const std::uint8_t> item_id,
    BudgetedValue stored) {
    if (auto target = check_target(namespace_id, item_id); !target) {
        return std::unexpected(std::move(target.error()));
    }
    const ValueCodecLimits& limits = codec.limits();
    const std::uint64_t length = stored.bytes.size();
    if (length > limits.max_envelope_bytes) {
        return std::unexpected(
            value_errors::EncodedValueTooLarge{length, limits.max_envelope_bytes});
    }
    if (length > limits.max_reservation_bytes) {
        return std::unexpected(value_errors::ResourceLimit{ValueLimitKind::EnvelopeBytes,
                                                           limits.max_reservation_bytes, length});
    }
    DecodedPayload decoded;
    decoded.stored_reservation = std::move(stored.reservation);
    if (!decoded.stored_reservation) {
        auto reservation = reserve_value_budget(codec, length, ValueLimitKind::EnvelopeBytes);
        if (!reservation)
            return std::unexpected(std::move(reservation.error()));
        decoded.envelope_reservation = std::move(*reservation);
    }
    std::span<const std::uint8_t> bytes = stored.bytes;
    const auto version = read_envelope_vu128(bytes, ENVELOPE_VERSION_FIELD);
    if (!version)
        return std::unexpected(std::move(version.error()));
    if (version->value == 0)
        return std::unexpected(value_errors::CallerOwnedV0Required{});
    if (version->value != VALUE_FORMAT_VERSION) {
        return std::unexpected(value_errors::UnsupportedVersion{version->value});
    }
    std::size_t header_length = version->length;
    if (bytes.size() <= header_length)
        return std::unexpected(value_errors::TruncatedEnvelope{});
    const std::uint8_t selector_byte = bytes[header_length++];
    const auto selector = parse_value_selector(selector_byte);
    if (!selector)
        return std::unexpected(std::move(selector.error()));
    if (auto accepted = check_accepted(codec, selector->profile); !accepted) {
        return std::unexpected(std::move(accepted.error()));
    }
    std::uint64_t key_id = 0;
    std::span<const std::uint8_t> key_id_field;
    if (selector->profile != ProtectionProfile::Unprotected) {
        const auto read = read_envelope_vu128(bytes.subspan(header_length), ENVELOPE_KEY_ID_FIELD);
        if (!read)
            return std::unexpected(std::move(read.error()));
        if (read->value == 0)
            return std::unexpected(value_errors::InvalidValueKeyId{0});
        if (auto material = lookup_value_key(codec, read->value); !material) {
            return std::unexpected(std::move(material.error()));
        }
        key_id = read->value;
        key_id_field = bytes.subspan(header_length, read->length);
        header_length += read->length;
    }
    const auto aad = build_value_aad(namespace_id, item_id, selector_byte, key_id_field);

    // The body moves to the front of the buffer it arrived in.
    std::vector<std::uint8_t> body = std::move(stored.bytes);
    const std::size_t body_length = body.size() - header_length;
    if (body_length != 0)
        std::memmove(body.data(), body.data() + header_length, body_length);
    body.resize(body_length);

    if (selector->profile == ProtectionProfile::Robust) {
        if (body.size() < ROBUST_OVERHEAD) {
            return std::unexpected(value_errors::TruncatedProtectedBody{});
        }
        auto opened =
            open_robust_body(codec.keyring(), key_id, namespace_id, item_id, aad, std::move(body));
        if (!opened)
            return std::unexpected(std::move(opened.error()));
        body = std::move(*opened);
    } else if (selector->profile == ProtectionProfile::Compact) {
        if (body.size() < COMPACT_OVERHEAD) {
            return std::unexpected(value_errors::TruncatedProtectedBody{});
        }
        auto opened =
            open_compact_body(codec.keyring(), key_id, namespace_id, item_id, aad, std::move(body));
        if (!opened)
            return std::unexpected(std::move(opened.error()));
        body = std::move(*opened);
    }
    if (selector->compression == ValueCompression::Zstd) {
        auto expanded = decompress_zstd_payload(body, limits, codec.budget());
        if (!expanded)
            return std::unexpected(std::move(expanded.error()));
        body = std::move(expanded->bytes);
        decoded.decompressed_reservation = std::move(expanded->reservation);
    }
    if (body.size() > limits.max_expanded_payload_bytes) {
        return std::unexpected(value_errors::ResourceLimit{
            ValueLimitKind::ExpandedPayloadBytes, limits.max_expanded_payload_bytes, body.size()});
    }
    decoded.bytes = std::move(body);
    decoded.format = selector->format;
    return decoded;
}

std::expected<std::vector<std::uint8_t>, ValueError> open_version0_value(const ValueCodec& codec,
                                                                         BudgetedValue stored) {
    stored.reservation.reset();
    const std::uint64_t length = stored.bytes.size();
    if (length > codec.limits().max_envelope_bytes) {
        return std::unexpected(value_errors::ResourceLimit{
            ValueLimitKind::EnvelopeBytes, codec.limits().max_envelope_bytes, length});
    }
    const auto version = read_envelope_vu128(stored.bytes, ENVELOPE_VERSION_FIELD);
    if (!version)
        return std::unexpected(std::move(version.error()));
    if (version->value != 0)
        return std::unexpected(value_errors::UnsupportedVersion{version->value});
    return std::move(stored.bytes);
}

}  // namespace quorvelin::core

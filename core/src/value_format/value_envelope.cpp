/*
 * Turns a payload into a stored envelope and back. An envelope is a version, a selector byte, a
 * key id when the body is protected, and then the body. Encoding compresses first and seals
 * second, so decoding opens first and expands second. Both directions rebuild the same associated
 * data from the namespace, item id and header, which ties a sealed body to its place. Size limits
 * and request budget are tested along the way, before the large buffers are allocated.
 */
#include "quorvelin/core/value_format/value_envelope.hpp"

#include <cstring>

#include "quorvelin/core/crypto/derivation_labels.hpp"
#include "quorvelin/core/key/item_id.hpp"
#include "quorvelin/core/value_format/protection.hpp"
#include "quorvelin/core/value_format/zstd_payload.hpp"
#include "quorvelin/protocol/vu128.hpp"

namespace quorvelin::core {

namespace {

// Both directions run this before any other work. The length limit matters later on, because
// build_value_aad stores the item id's size in a single byte.
std::expected<void, ValueError> check_target(NamespaceId namespace_id,
                                             std::span<const std::uint8_t> item_id) {
    if (namespace_id == 0)
        return std::unexpected(value_errors::InvalidNamespace{});
    if (item_id.size() > MAX_ITEM_ID_BYTES) {
        return std::unexpected(value_errors::InvalidItemIdLength{item_id.size()});
    }
    return {};
}

// The number of bytes protection adds to a body. The encoder uses it to size the envelope, the
// decoder as the least length a protected body can have.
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
    // The accepted set decides alone; the profile comparisons below only choose which error
    // describes the refusal.
    if ((codec.accepted_profiles() & accepted_profile_bit(stored)) != 0)
        return {};
    const bool codec_protected = codec.profile() != ProtectionProfile::Unprotected;
    if (stored == ProtectionProfile::Unprotected) {
        if (codec_protected)
            return std::unexpected(value_errors::ProtectionRequired{});
        return std::unexpected(value_errors::KeyUnavailable{0});
    }
    // An unprotected codec has no key for a sealed body. The id is given as 0 because the decoder
    // calls this before it has read the key id field.
    if (!codec_protected)
        return std::unexpected(value_errors::KeyUnavailable{0});
    return std::unexpected(value_errors::ProtectionProfileMismatch{codec.profile(), stored});
}

}  // namespace

// Encoder and decoder must produce identical bytes here or a sealed body will not open, so a
// change to the order or width of a field makes existing protected values unreadable.
std::vector<std::uint8_t> build_value_aad(NamespaceId namespace_id,
                                          std::span<const std::uint8_t> item_id,
                                          std::uint8_t selector,
                                          std::span<const std::uint8_t> key_id_field) {
    std::vector<std::uint8_t> aad;
    // The 11 is eight namespace bytes plus one each for the item id length, the version and the
    // selector.
    aad.reserve(crypto::VALUE_AAD_PREFIX.size() + 11 + item_id.size() + key_id_field.size());
    aad.insert(aad.end(), crypto::VALUE_AAD_PREFIX.begin(), crypto::VALUE_AAD_PREFIX.end());
    // Writes the most significant byte first, so the result does not depend on the machine's byte
    // order. Namespace 258 becomes six zero bytes followed by 1 and 2.
    for (int shift = 56; shift >= 0; shift -= 8) {
        aad.push_back(static_cast<std::uint8_t>(namespace_id >> shift));
    }
    // The length in front of the item id fixes where the id ends, so two different ids cannot
    // yield the same run of bytes together with the fields after them.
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
    // This tests the length before compression. The decoder holds the expanded payload to the same
    // limit, so a value that compresses well is still refused here if it could not be read back
    // under these limits.
    if (payload_length > limits.max_expanded_payload_bytes) {
        return std::unexpected(value_errors::ResourceLimit{ValueLimitKind::ExpandedPayloadBytes,
                                                           limits.max_expanded_payload_bytes,
                                                           payload_length});
    }
    const ProtectionProfile profile = codec.profile();
    std::uint64_t key_id = 0;
    // Stays default-constructed for an unprotected codec. The overhead sum and the header copy
    // below rely on its length then being zero.
    protocol::Vu128Encoding key_id_field;
    if (profile != ProtectionProfile::Unprotected) {
        const ValueKeyring* keyring = codec.keyring();
        // Without an active key there is no id to report, so the error carries 0.
        if (keyring == nullptr || !keyring->active_key_id()) {
            return std::unexpected(value_errors::KeyUnavailable{0});
        }
        key_id = *keyring->active_key_id();
        key_id_field = protocol::encode_vu128(key_id);
    }
    // The 2 covers the version and selector bytes. An unprotected envelope has just those; a
    // protected one adds the encoded key id and the profile's own overhead.
    const std::uint64_t overhead = 2 + key_id_field.length + protected_overhead(profile);
    // Not even an empty payload would fit, so stop before spending time on compression.
    if (overhead > limits.max_envelope_bytes) {
        return std::unexpected(
            value_errors::EncodedValueTooLarge{overhead, limits.max_envelope_bytes});
    }
    const PayloadRoom room{overhead, codec.budget()};
    // The prepared payload: a frame, the caller's buffer, or the borrowed bytes in place;
    // either way charged to the budget until the envelope is written.
    std::vector<std::uint8_t> held;
    RequestBudgetReservation held_reservation;
    std::span<const std::uint8_t> prepared;
    ValueCompression compression = ValueCompression::Uncompressed;
    // A view into whichever alternative the variant holds. It must not be used once that buffer
    // has been released, which happens below when a compressed frame replaces the payload.
    const std::span<const std::uint8_t> input =
        std::visit([](const auto& p) { return std::span<const std::uint8_t>(p.bytes); }, payload);
    auto frame = compress_if_worthwhile(input, codec.compression(), limits, room);
    if (!frame)
        return std::unexpected(std::move(frame.error()));
    // An empty optional is not a failure: it means compression was off, not worth it or could not
    // get its scratch space, and the plain payload is used instead.
    if (*frame) {
        held = std::move((*frame)->bytes);
        held_reservation = std::move((*frame)->reservation);
        compression = ValueCompression::Zstd;
        payload = BorrowedPayload{};  // an owned payload's buffer is released here
        prepared = held;
    } else if (auto* owned = std::get_if<OwnedPayload>(&payload)) {
        // An owned payload brings its own reservation, so it is not charged again. Its size is
        // held against the envelope limit by the check on the total further down.
        held = std::move(owned->bytes);
        held_reservation = std::move(owned->reservation);
        prepared = held;
    } else if (std::get<BorrowedPayload>(payload).counted) {
        // Borrowed bytes marked as counted are only checked for size. The branch below applies the
        // same check and also charges the budget.
        if (auto fits = check_payload_uncompressed(input, limits, room); !fits)
            return std::unexpected(std::move(fits.error()));
        prepared = input;
    } else {
        auto charged = charge_payload_uncompressed(input, limits, room);
        if (!charged)
            return std::unexpected(std::move(charged.error()));
        held_reservation = std::move(*charged);
        prepared = input;
    }

    const std::uint8_t selector = value_selector_byte({profile, compression, format});
    // Uses the prepared size, so a payload above the envelope limit can still pass when its
    // compressed frame is small enough.
    const std::uint64_t total = overhead + prepared.size();
    if (total > limits.max_envelope_bytes) {
        return std::unexpected(
            value_errors::EncodedValueTooLarge{total, limits.max_envelope_bytes});
    }
    // This charge comes on top of any held for the prepared payload, because both buffers exist at
    // once until the copy is done.
    auto total_reservation = reserve_value_budget(codec, total, ValueLimitKind::EnvelopeBytes);
    if (!total_reservation)
        return std::unexpected(std::move(total_reservation.error()));

    // One allocation of exactly the final size; the body is sealed where it lies.
    BudgetedValue envelope;
    if (!try_resize(envelope.bytes, total))
        return std::unexpected(value_errors::Allocation{total});
    const std::size_t header_length = 2 + key_id_field.length;
    envelope.bytes[0] = VALUE_FORMAT_VERSION;
    envelope.bytes[1] = selector;
    std::memcpy(envelope.bytes.data() + 2, key_id_field.bytes.data(), key_id_field.length);
    const auto body = std::span(envelope.bytes).subspan(header_length);
    // A Robust body starts with the nonce and keeps the rest of its overhead behind the payload. A
    // Compact body has all of its overhead in front. The payload must lie exactly where the
    // sealing functions expect it.
    const std::size_t payload_offset = profile == ProtectionProfile::Robust    ? ROBUST_NONCE_BYTES
                                       : profile == ProtectionProfile::Compact ? COMPACT_OVERHEAD
                                                                               : 0;
    // An empty span may have a null data pointer, which memcpy does not allow even for zero bytes.
    if (!prepared.empty()) {
        std::memcpy(body.data() + payload_offset, prepared.data(), prepared.size());
    }
    // A default-constructed result counts as success, so an unprotected value passes the check
    // below without sealing.
    std::expected<void, ValueError> sealed;
    // Only a sealed body has associated data: an unprotected value, the common one, is not
    // worth an allocation for it.
    if (profile != ProtectionProfile::Unprotected) {
        const auto aad = build_value_aad(namespace_id, item_id, selector, key_id_field.view());
        sealed =
            profile == ProtectionProfile::Robust
                ? seal_robust_in_place(codec.keyring(), key_id, namespace_id, item_id, aad, body,
                                       codec.nonce_source())
                : seal_compact_in_place(codec.keyring(), key_id, namespace_id, item_id, aad, body);
    }
    // The buffer received the unsealed payload above and may still hold it, hence the wipe before
    // it is given up.
    if (!sealed) {
        wipe_and_release(envelope.bytes);
        return std::unexpected(std::move(sealed.error()));
    }
    return envelope;
}

// Takes the stored value by value and reuses its buffer: the header is read, the body shifted over
// it, and then opened and expanded as the selector demands. The result carries the reservations
// for the bytes it was made from.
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
    // A value that arrives with a reservation keeps it. Otherwise its length is charged here, so
    // the same bytes are not counted twice.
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
    // Version 0 is reported apart from unknown versions, since such values are handled by
    // open_version0_value.
    if (version->value == 0)
        return std::unexpected(value_errors::CallerOwnedV0Required{});
    if (version->value != VALUE_FORMAT_VERSION) {
        return std::unexpected(value_errors::UnsupportedVersion{version->value});
    }
    std::size_t header_length = version->length;
    // At least the selector must follow the version, so an envelope that ends after its version is
    // truncated.
    if (bytes.size() <= header_length)
        return std::unexpected(value_errors::TruncatedEnvelope{});
    const std::uint8_t selector_byte = bytes[header_length++];
    const auto selector = parse_value_selector(selector_byte);
    if (!selector)
        return std::unexpected(std::move(selector.error()));
    // Comes before the key id is read, so a profile this codec does not accept is refused without
    // parsing further or looking up a key.
    if (auto accepted = check_accepted(codec, selector->profile); !accepted) {
        return std::unexpected(std::move(accepted.error()));
    }
    std::uint64_t key_id = 0;
    std::span<const std::uint8_t> key_id_field;
    if (selector->profile != ProtectionProfile::Unprotected) {
        // The remaining span may be empty here; the reader reports that as a truncated field.
        const auto read = read_envelope_vu128(bytes.subspan(header_length), ENVELOPE_KEY_ID_FIELD);
        if (!read)
            return std::unexpected(std::move(read.error()));
        if (read->value == 0)
            return std::unexpected(value_errors::InvalidValueKeyId{0});
        // An unknown key is reported with its id before the body is moved or any cryptographic
        // work starts.
        if (auto material = lookup_value_key(codec, read->value); !material) {
            return std::unexpected(std::move(material.error()));
        }
        key_id = read->value;
        // The key id is kept as the bytes found in the envelope, because the associated data
        // contains the encoded form and not the number.
        key_id_field = bytes.subspan(header_length, read->length);
        header_length += read->length;
    }
    // Built before the body moves over the key ID it copies, and only for a sealed body: an
    // unprotected value, the common one, is not worth an allocation for it.
    std::vector<std::uint8_t> aad;
    if (selector->profile != ProtectionProfile::Unprotected)
        aad = build_value_aad(namespace_id, item_id, selector_byte, key_id_field);

    // The body moves to the front of the buffer it arrived in.
    std::vector<std::uint8_t> body = std::move(stored.bytes);
    // Cannot wrap, since each header field was read from within the buffer. With a 2-byte header
    // and 10 stored bytes, the 8 bytes from offset 2 move to offset 0. The ranges overlap, which
    // is why memmove is used.
    const std::size_t body_length = body.size() - header_length;
    if (body_length != 0)
        std::memmove(body.data(), body.data() + header_length, body_length);
    body.resize(body_length);

    if (selector->profile != ProtectionProfile::Unprotected) {
        // A body of exactly the overhead passes, as it holds an empty payload. Anything shorter
        // cannot contain the fields the profile needs.
        if (body.size() < protected_overhead(selector->profile)) {
            return std::unexpected(value_errors::TruncatedProtectedBody{});
        }
        const auto open =
            selector->profile == ProtectionProfile::Robust ? open_robust_body : open_compact_body;
        auto opened = open(codec.keyring(), key_id, namespace_id, item_id, aad, std::move(body));
        if (!opened)
            return std::unexpected(std::move(opened.error()));
        body = std::move(*opened);
    }
    // Compression was applied before sealing, so the frame is only readable once the body has been
    // opened.
    if (selector->compression == ValueCompression::Zstd) {
        auto expanded = decompress_zstd_payload(body, limits, codec.budget());
        if (!expanded)
            return std::unexpected(std::move(expanded.error()));
        body = std::move(expanded->bytes);
        decoded.decompressed_reservation = std::move(expanded->reservation);
    }
    // An expanded frame has already met this limit; the check is what holds uncompressed bodies to
    // it.
    if (body.size() > limits.max_expanded_payload_bytes) {
        return std::unexpected(value_errors::ResourceLimit{
            ValueLimitKind::ExpandedPayloadBytes, limits.max_expanded_payload_bytes, body.size()});
    }
    decoded.bytes = std::move(body);
    decoded.format = selector->format;
    return decoded;
}

// Returns a version 0 value whole, with its version field still in front. No selector, key or
// target is involved, and a value of a different version is refused.
std::expected<std::vector<std::uint8_t>, ValueError> open_version0_value(const ValueCodec& codec,
                                                                         BudgetedValue stored) {
    // The result is a plain byte vector that cannot carry a reservation, so the charge is given
    // back here.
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

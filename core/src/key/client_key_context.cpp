/*
 * Turns client keys, a key type and spec, and compression and protection choices into one
 * ClientKeyContext that pairs a value codec with the keys. build_client_key_context chooses
 * between the root-key builder and the keyring builder, and both settle the key spec and the codec
 * before moving the keys into the result. The request budget is attached only in
 * build_client_key_context, after either builder succeeds. The three functions at the end run a
 * codec operation and pass its outcome through client_value_result, so callers see a ClientError.
 */
#include "quorvelin/core/key/client_key_context.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "quorvelin/core/value_format/payload_formats.hpp"

namespace quorvelin::core {
namespace {

// Refuses ByteKeyOrHash for any key type but Bytes while the client is being configured.
// derive_item_id applies the same rule again to each key, because there the type comes from the
// key itself.
std::expected<void, ClientError> check_key_spec(KeyType key_type, KeySpec key_spec) {
    if (key_spec == KeySpec::ByteKeyOrHash && key_type != KeyType::Bytes) {
        return std::unexpected(client_error_from_key_error(
            key_errors::InvalidFormatForKeyType{.format = key_spec, .key_type = key_type}));
    }
    return {};
}

std::expected<ValueCodec, ClientError> unprotected_codec(ValueCompressionOptions compression) {
    // The level matters only for Zstd, where 1 and 22 pass while 0 and 23 are refused. In any
    // other mode the level is not looked at here.
    if (compression.mode == ValueCompression::Zstd &&
        (compression.level < 1 || compression.level > 22)) {
        return std::unexpected(client_error_from_value_error(
            value_errors::InvalidCompressionLevel{.level = compression.level}));
    }
    return unprotected_value_codec(compression);
}

// The fixed extent of 32 means the range is never empty, so all_of cannot come out true for want
// of bytes.
bool all_zero(std::span<const std::uint8_t, 32> key) {
    return std::ranges::all_of(key, [](std::uint8_t byte) { return byte == 0; });
}

}  // namespace

// Both the value codec and the item ID keys come from the one client root key here. The keys are
// taken by value and end up owned by the returned context.
std::expected<ClientKeyContext, ClientError> build_key_context_from_root_key(
    ClientKeys keys, KeyType key_type, KeySpec key_spec, ValueCompressionOptions compression,
    ProtectionProfile profile) {
    if (auto checked = check_key_spec(key_type, key_spec); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // The zero-key test is skipped for Unprotected because build_client_key_context passes keys
    // derived from a zero root in that case.
    if (profile != ProtectionProfile::Unprotected && all_zero(keys.client_root_key.view())) {
        return std::unexpected(configuration_error(
            "client_root_key", "must not be all zero when value protection is enabled"));
    }
    // The codec is built from a view into keys, so this must come before keys is moved into the
    // result below.
    auto codec = profile == ProtectionProfile::Unprotected
                     ? unprotected_codec(compression)
                     : client_value_result(build_root_key_value_codec(keys.client_root_key.view(),
                                                                      compression, profile));
    if (!codec) {
        return std::unexpected(std::move(codec.error()));
    }
    return ClientKeyContext{.codec = std::move(*codec),
                            .client_keys = std::move(keys),
                            .key_type = key_type,
                            .key_spec = key_spec};
}

// Value keys come from the keyring here, while client_keys still travel in the context. A
// compression level is range-checked in this file only on the unprotected path.
std::expected<ClientKeyContext, ClientError> build_key_context_from_keyring(
    ClientKeys keys, ValueKeyring keyring, KeyType key_type, KeySpec key_spec,
    ValueCompressionOptions compression, ProtectionProfile profile) {
    if (auto checked = check_key_spec(key_type, key_spec); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // An unprotected client never uses value keys: the keyring is dropped (and wiped).
    auto codec =
        profile == ProtectionProfile::Unprotected
            ? unprotected_codec(compression)
            : client_value_result(build_value_codec(std::move(keyring), compression, profile));
    if (!codec) {
        return std::unexpected(std::move(codec.error()));
    }
    // An unprotected codec keeps the accepted profiles it was built with. The cast keeps the low
    // eight bits of the mask, so a profile numbered 8 or higher would lose its bit.
    if (profile != ProtectionProfile::Unprotected) {
        // Both protected profiles open under the same value keys.
        codec->set_accepted_profiles(static_cast<std::uint8_t>(
            accepted_profile_bit(profile) | (1U << static_cast<unsigned>(profile))));
    }
    return ClientKeyContext{.codec = std::move(*codec),
                            .client_keys = std::move(keys),
                            .key_type = key_type,
                            .key_spec = key_spec};
}

std::expected<std::shared_ptr<const ClientKeyContext>, ClientError> build_client_key_context(
    ValueProtectionOptions options, std::shared_ptr<RequestBudget> budget) {
    // Refuses a protected profile that was asked for explicitly when there are no keys to back it.
    // An explicit Unprotected profile without keys passes and takes the zero-root branch below.
    if (!options.client_keys && options.encryption_profile_explicit &&
        options.profile != ProtectionProfile::Unprotected) {
        return std::unexpected(
            configuration_error("encryption", "an encryption profile requires client_root_key"));
    }
    // The lambda is called at once so that three branches can yield one result. It captures by
    // reference and moves out of options, so the client keys and keyring must not be read from
    // options afterwards.
    auto context = [&] {
        if (!options.client_keys) {
            // No keys and nothing explicit: the client stores values unprotected, and its
            // item IDs derive from the all-zero root.
            const std::array<std::uint8_t, 32> zero_root{};
            return build_key_context_from_root_key(derive_client_keys(zero_root), options.key_type,
                                                   options.key_spec, options.compression,
                                                   ProtectionProfile::Unprotected);
        }
        // A keyring takes precedence over the root key as the source of value keys. Both optionals
        // are known to hold a value here, which makes the dereferences valid.
        if (options.keyring) {
            return build_key_context_from_keyring(
                std::move(*options.client_keys), std::move(*options.keyring), options.key_type,
                options.key_spec, options.compression, options.profile);
        }
        return build_key_context_from_root_key(std::move(*options.client_keys), options.key_type,
                                               options.key_spec, options.compression,
                                               options.profile);
    }();
    if (!context) {
        return std::unexpected(std::move(context.error()));
    }
    // The budget is attached while the context is still mutable, since the next line moves it into
    // a shared const object that holders cannot change.
    context->codec = with_request_budget(std::move(context->codec), std::move(budget));
    return std::make_shared<const ClientKeyContext>(std::move(*context));
}

std::expected<std::vector<std::uint8_t>, ClientError> client_structured_value_to_cbor(
    const ValueCodec& codec, const value::StructuredValue& value) {
    return client_value_result(structured_value_to_cbor(codec, value));
}

// Takes ownership of the stored value and moves it into the open call. The namespace and item ID
// go along with it, the same pair that client_seal_structured_cbor passes when sealing.
std::expected<value::StructuredValue, ClientError> client_open_structured_value(
    const ValueCodec& codec, NamespaceId namespace_id, const ItemId& item_id,
    BudgetedValue stored) {
    return client_value_result(
        open_structured_value(codec, namespace_id, item_id.bytes(), std::move(stored)));
}

// Takes bytes that are already CBOR, so no StructuredValue is encoded here. The span is only
// borrowed and must stay valid for the call.
std::expected<BudgetedValue, ClientError> client_seal_structured_cbor(
    const ValueCodec& codec, NamespaceId namespace_id, const ItemId& item_id,
    std::span<const std::uint8_t> cbor) {
    return client_value_result(seal_structured_cbor(codec, namespace_id, item_id.bytes(), cbor));
}

}  // namespace quorvelin::core

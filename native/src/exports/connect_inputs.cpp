/*
 * Turns the caller's connect records into a ClientWorkerConfig and spawns the worker from it. Both
 * entry points end in connect_with: the plain one lets it read the key and profile from the
 * record, while the keyring one settles them first and hands them over as KeyMaterial. Each step
 * returns its error text at once, so the order of the steps decides which fault a caller with
 * several sees, and the worker is spawned only after the last check here has passed. Caller memory
 * is read during the call alone, with strings and certificates copied and keys derived or copied
 * into the keyring.
 */
#include "quorvelin/native/exports/connect_inputs.hpp"

#include <array>
#include <cstring>
#include <format>
#include <span>
#include <utility>

#include "quorvelin/core/budget/caller_buffer.hpp"
#include "quorvelin/core/config/endpoint.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/error/value_error.hpp"
#include "quorvelin/core/value_format/value_keyring.hpp"
#include "quorvelin/native/client/client_worker.hpp"
#include "quorvelin/value/utf8.hpp"

namespace quorvelin::native {

namespace {

// The one length accepted for a root key, an item ID root key and every value key. It is also the
// extent of the fixed-size spans below, so each length check must come before its span is built.
constexpr std::size_t kKeyBytes = 32;
// Stand for a 0 in the record: a caller asking for 0 retries gets 2 attempts, not none.
constexpr std::uint64_t kDefaultRetryAttempts = 2;
constexpr std::uint64_t kDefaultMaxInFlight = 256;

// Either a root key read from the connect record, or what the keyring path settled on.
struct KeyMaterial {
    std::optional<core::ClientKeys> client_keys;
    // Left unset for unprotected values, where value keys are refused.
    std::optional<core::ValueKeyring> keyring;
    core::ProtectionProfile profile = core::ProtectionProfile::Robust;
};

// Numbers the profiles of the plain record, in which 0 and 1 both mean Robust. The keyring record
// has its own numbering, where 0 means Unprotected, so the two switches cannot be merged.
std::expected<core::ProtectionProfile, std::string> connect_profile(std::uint32_t profile) {
    switch (profile) {
        case 0:
        case 1:
            return core::ProtectionProfile::Robust;
        case 2:
            return core::ProtectionProfile::Compact;
        default:
            return std::unexpected(std::format("unsupported encryption profile {}", profile));
    }
}

// The steps every connect shares; `keys` absent means the record's own data_protection_key
// and encryption_profile are read at their places in the order.
std::expected<NativeResult, std::string> connect_with(const QuorvelinNativeConnectOptions& options,
                                                      TransportFlags flags,
                                                      std::optional<KeyMaterial> keys) {
    ClientWorkerConfig config;
    config.use_tls_over_tcp = flags.use_tls_over_tcp;
    config.tls_pipelined = flags.pipelined;
    config.verify_server = flags.verify_server;

    // Address faults are reported ahead of those in the certificate, timeouts or the record's own
    // key.
    auto address = copy_utf8_argument(options.address, options.address_len, "address");
    if (!address)
        return std::unexpected(std::move(address.error()));
    auto endpoint = core::parse_endpoint(*address);
    if (!endpoint)
        return std::unexpected(
            std::format("invalid server address: {}", core::fmt_client_error(endpoint.error())));
    auto server_name =
        copy_utf8_argument(options.server_name, options.server_name_len, "server name");
    if (!server_name)
        return std::unexpected(std::move(server_name.error()));
    // An empty name keeps the endpoint as it was parsed from the address. Otherwise the endpoint
    // is moved out and replaced by the outcome, so it has to be tested again before use.
    if (!server_name->empty()) {
        endpoint = core::endpoint_with_server_name(std::move(*endpoint), *server_name);
        if (!endpoint)
            return std::unexpected(core::fmt_client_error(endpoint.error()));
    }
    config.endpoint = std::move(*endpoint);

    auto certificate =
        copy_bytes_argument(options.certificate, options.certificate_len, "certificate");
    if (!certificate)
        return std::unexpected(std::move(certificate.error()));
    config.certificate = std::move(*certificate);

    // On the keyring path the record's own key is not read here; its length was already required
    // to be 0.
    if (!keys) {
        auto root =
            read_client_root_key(options.data_protection_key, options.data_protection_key_len);
        if (!root)
            return std::unexpected(std::move(root.error()));
        // May be an empty optional: a record without a key is accepted and leaves client_keys
        // unset.
        config.client_keys = std::move(*root);
    }

    auto chain =
        copy_bytes_argument(options.client_certificate_chain, options.client_certificate_chain_len,
                            "client certificate chain");
    if (!chain)
        return std::unexpected(std::move(chain.error()));
    config.client_certificate_chain = std::move(*chain);
    // Key material goes into a buffer that wipes itself.
    auto private_key = core::copy_caller_buffer<core::SecretBytes>(
        options.client_private_key, options.client_private_key_len, "client private key",
        core::NullPointerText::IsNullForBytes);
    if (!private_key)
        return std::unexpected(std::move(private_key.error()));
    config.client_private_key = std::move(*private_key);
    // Compares emptiness, so both present or both absent pass. A chain of 900 bytes with a key of
    // 0 gives false != true and is refused.
    if (config.client_certificate_chain.empty() != config.client_private_key.empty())
        return std::unexpected(
            std::string("client certificate chain and private key must be supplied together"));

    if (options.compression_enabled != 0) {
        config.compression = {
            .mode = core::ValueCompression::Zstd,
            .min_bytes = options.compression_min_bytes,
            .min_savings = options.compression_min_savings,
            // A level out of range is the key context's to refuse, with its own text.
            .level = options.compression_level == 0 ? 1 : std::int64_t{options.compression_level},
        };
    } else {
        config.compression = {.mode = core::ValueCompression::Uncompressed};
    }

    // With `keys` given, the record's encryption_profile is ignored, even when its value would be
    // refused below.
    if (keys) {
        config.client_keys = std::move(keys->client_keys);
        config.keyring = std::move(keys->keyring);
        config.profile = keys->profile;
    } else {
        auto profile = connect_profile(options.encryption_profile);
        if (!profile)
            return std::unexpected(std::move(profile.error()));
        config.profile = *profile;
    }

    // Unlike the retry and in-flight fields, 0 does not select a default here.
    if (options.connect_timeout_ms == 0 || options.request_timeout_ms == 0)
        return std::unexpected(
            std::string("client timeouts must be greater than zero milliseconds"));
    config.connect_timeout = core::TimeoutDuration::from_milliseconds(options.connect_timeout_ms);
    config.request_timeout = core::TimeoutDuration::from_milliseconds(options.request_timeout_ms);
    config.retry_attempts =
        options.retry_max_attempts == 0 ? kDefaultRetryAttempts : options.retry_max_attempts;
    config.max_in_flight = options.max_in_flight == 0 ? kDefaultMaxInFlight : options.max_in_flight;

    // Every refusal above returns before this point, so a bad argument leaves no worker to stop.
    auto client = spawn_client_worker(std::move(config));
    if (!client)
        return std::unexpected(std::move(client.error()));
    return connected_result(std::move(*client));
}

// Builds the keyring entry by entry and stops at the first bad one; the entries already inserted
// go away with the local keyring. The count is checked against 0, then the pointer against null,
// then the count against its limit, all before the array is read.
std::expected<core::ValueKeyring, std::string> read_value_keys(
    const QuorvelinKeyringOptions& options) {
    if (options.value_keys_len == 0)
        return std::unexpected(
            std::string("protected keyring values require at least one value key"));
    if (options.value_keys == nullptr)
        return std::unexpected(
            std::format("value_keys pointer is null for {} entries", options.value_keys_len));
    if (options.value_keys_len > MAX_VALUE_KEY_ENTRIES)
        return std::unexpected(std::string("value_keys array is too large"));
    core::ValueKeyring keyring;
    for (const QuorvelinNativeValueKey& entry :
         std::span(options.value_keys, options.value_keys_len)) {
        if (auto refused = core::null_pointer_refusal(entry.key, entry.key_len, "value key",
                                                      core::NullPointerText::IsNullForBytes))
            return std::unexpected(std::move(*refused));
        // The span below has a fixed extent of 32, so building it from a shorter buffer would read
        // past the caller's bytes. A 16-byte key is refused with "got 16".
        if (entry.key_len != kKeyBytes)
            return std::unexpected(std::format("value key must contain exactly {} bytes, got {}",
                                               kKeyBytes, entry.key_len));
        // The keyring copies the material into storage it wipes; nothing else is copied.
        auto inserted = core::insert_value_key(
            keyring, entry.key_id, std::span<const std::uint8_t, kKeyBytes>(entry.key, kKeyBytes));
        if (!inserted)
            return std::unexpected(core::fmt_value_error(inserted.error()));
    }
    // An id of 0 means no choice was made, and the keyring is returned as the inserts left it. Any
    // other id is looked up only now, once every key is in.
    if (options.active_value_key_id != 0) {
        auto selected = core::select_active_value_key(keyring, options.active_value_key_id);
        if (!selected)
            return std::unexpected(core::fmt_value_error(selected.error()));
    }
    return keyring;
}

}  // namespace

// Splits the selector into the pipelined bit and a transport number. In that number the low bit
// means TLS over TCP, so transport 1 gives use_tls_over_tcp 1 and transport 0 gives 0.
std::optional<TransportFlags> transport_flags(std::uint32_t selector) noexcept {
    const bool pipelined = (selector & QUORVELIN_TRANSPORT_PIPELINED) != 0;
    const std::uint32_t transport = selector & ~QUORVELIN_TRANSPORT_PIPELINED;
    // Pipelining is accepted only with a TCP transport: the bit set on transport 1 passes, and on
    // transport 0 yields nullopt. Unknown higher bits survive the mask and make the number too
    // large, so they are refused too.
    if (transport > QUORVELIN_TRANSPORT_TLS_OVER_TCP_SYSTEM_TRUST ||
        (pipelined && (transport & 1U) == 0))
        return std::nullopt;
    return TransportFlags{.use_tls_over_tcp = static_cast<std::uint8_t>(transport & 1U),
                          .verify_server = static_cast<std::uint8_t>(transport < 2 ? 1 : 0),
                          .pipelined = pipelined};
}

// `label` only serves the error text, so it should name the argument as the caller knows it.
std::expected<std::vector<std::uint8_t>, std::string> copy_bytes_argument(
    const std::uint8_t* pointer, std::size_t length, std::string_view label) {
    return core::copy_caller_buffer(pointer, length, label, core::NullPointerText::IsNullForBytes);
}

std::expected<std::string, std::string> copy_utf8_argument(const std::uint8_t* pointer,
                                                           std::size_t length,
                                                           std::string_view label) {
    auto bytes = copy_bytes_argument(pointer, length, label);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    // The check runs on the copy, so a caller that changes its buffer meanwhile cannot alter bytes
    // already found valid.
    if (const auto fault = value::first_utf8_fault(*bytes))
        return std::unexpected(
            std::format("{} is not valid UTF-8: {}", label, value::fmt_utf8_fault(*fault)));
    return std::string(bytes->begin(), bytes->end());
}

// Has three outcomes: an error, keys, or success holding nullopt when no key was supplied. A
// caller has to test the expected before it looks at the optional.
std::expected<std::optional<core::ClientKeys>, std::string> read_client_root_key(
    const std::uint8_t* pointer, std::size_t length) {
    // Tested before the pointer, so a null pointer with length 0 counts as no key and not as a
    // fault.
    if (length == 0)
        return std::nullopt;
    if (auto refused = core::null_pointer_refusal(pointer, length, "data protection key",
                                                  core::NullPointerText::IsNullForBytes))
        return std::unexpected(std::move(*refused));
    // There is no padding or truncation: 31 bytes and 33 bytes are both refused.
    if (length != kKeyBytes)
        return std::unexpected(core::fmt_client_error(core::configuration_error(
            "client_root_key",
            std::format("must contain exactly {} bytes, got {}", kKeyBytes, length))));
    // Derived straight from the caller's bytes: the keys wipe themselves when released.
    return std::optional<core::ClientKeys>(
        core::derive_client_keys(std::span<const std::uint8_t, kKeyBytes>(pointer, kKeyBytes)));
}

std::expected<NativeResult, std::string> connect_native_client(
    const QuorvelinNativeConnectOptions& options, TransportFlags flags) {
    return connect_with(options, flags, std::nullopt);
}

// Settles all key material before connect_with looks at the base record, so a bad root or value
// key is reported ahead of a bad address, the reverse of the plain path.
std::expected<NativeResult, std::string> connect_native_client_with_keyring(
    const QuorvelinKeyringOptions& options, TransportFlags flags) {
    // Checked before any other field is read, since a record of another version may be laid out
    // differently.
    if (options.version != QUORVELIN_KEYRING_OPTIONS_VERSION)
        return std::unexpected(std::format("unsupported native ABI options version {}, expected {}",
                                           options.version, QUORVELIN_KEYRING_OPTIONS_VERSION));
    if (options.base_options == nullptr)
        return std::unexpected(std::string("keyring base options pointer must not be null"));
    // Only the length is examined, so a stray pointer with length 0 is let through and never read.
    // A key here would otherwise be dropped silently, as connect_with skips it when `keys` is
    // given.
    if (options.base_options->data_protection_key_len != 0)
        return std::unexpected(std::string(
            "keyring base data_protection_key must be empty; configure item_id_root_key and "
            "value_keys"));

    KeyMaterial keys;
    if (options.item_id_root_key_len == 0) {
        const std::array<std::uint8_t, kKeyBytes> zero_root{};
        keys.client_keys = core::derive_client_keys(zero_root);
    } else {
        auto root = read_client_root_key(options.item_id_root_key, options.item_id_root_key_len);
        if (!root)
            return std::unexpected(std::move(root.error()));
        keys.client_keys = std::move(*root);
    }

    // This is the keyring record's own profile field; the one in the base record has no effect on
    // this path.
    switch (options.encryption_profile) {
        case 0:
            if (options.value_keys_len != 0)
                return std::unexpected(
                    std::string("unprotected keyring values must not supply value keys"));
            keys.profile = core::ProtectionProfile::Unprotected;
            break;
        // Robust and Compact differ only in the profile stored: both need at least one value key,
        // which read_value_keys enforces.
        case 1:
        case 2: {
            keys.profile = options.encryption_profile == 1 ? core::ProtectionProfile::Robust
                                                           : core::ProtectionProfile::Compact;
            auto keyring = read_value_keys(options);
            if (!keyring)
                return std::unexpected(std::move(keyring.error()));
            keys.keyring = std::move(*keyring);
            break;
        }
        default:
            return std::unexpected(std::format("unsupported keyring encryption profile {}",
                                               options.encryption_profile));
    }
    // `keys` is passed even for an unprotected profile, because its presence is what keeps
    // connect_with from falling back to the base record's key and profile.
    return connect_with(*options.base_options, flags, std::move(keys));
}

}  // namespace quorvelin::native

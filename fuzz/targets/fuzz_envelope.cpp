// The value envelope. Any stored bytes decode or fail cleanly and give every reservation
// back; a sealed value opens to its payload, and after any change to its bytes, its
// namespace or its item ID it never opens.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <vector>

#include "fuzz_support.hpp"
#include "quorvelin/core/value_format/value_codec.hpp"
#include "quorvelin/core/value_format/value_envelope.hpp"

using namespace quorvelin::core;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Every codec here draws on this one budget, created on the first call and kept for the life of
// the process, so a single reserved() reading covers whatever an input reserved.
const std::shared_ptr<RequestBudget>& budget() {
    static const auto shared = new_request_budget(256 * 1024 * 1024);
    return shared;
}

// Builds a codec whose ring holds keys 1 and 300 but seals with just one of them: 300 for Robust,
// 1 for Compact. ID 300 does not fit in one byte, so sealing covers a wider key ID as well as a
// small one.
ValueCodec make_codec(ProtectionProfile profile, bool compress) {
    ValueKeyring keyring;
    std::array<std::uint8_t, 32> material{};
    material.fill(0x11);
    FUZZ_CHECK(keyring.insert(1, material).has_value());
    material.fill(0x22);
    FUZZ_CHECK(keyring.insert(300, material).has_value());
    FUZZ_CHECK(keyring.select_active(profile == ProtectionProfile::Robust ? 300 : 1).has_value());
    ValueCompressionOptions compression;
    if (compress)
        compression = {
            .mode = ValueCompression::Zstd, .min_bytes = 0, .min_savings = 0, .level = 1};
    auto codec = build_value_codec(std::move(keyring), compression, profile);
    FUZZ_CHECK(codec.has_value());
    // Sealing uses the one profile given above, while opening takes both.
    codec->set_accepted_profiles(ACCEPT_ROBUST | ACCEPT_COMPACT);
    // Fixed nonces keep runs reproducible; nothing here depends on their being fresh.
    codec->set_nonce_source(
        [](std::span<std::uint8_t, 12> nonce) -> std::expected<void, std::string> {
            for (std::size_t i = 0; i < nonce.size(); ++i)
                nonce[i] = static_cast<std::uint8_t>(i);
            return {};
        });
    // The codec is moved out here, so all its settings must be made before this line.
    return with_request_budget(std::move(*codec), budget());
}

// Robust and Compact, each plain and compressing.
const ValueCodec& sealing_codec(std::size_t index) {
    // Bit 1 of the index picks the profile and bit 0 compression: index 2 is Compact without
    // compression.
    static const std::array<ValueCodec, 4> codecs = {make_codec(ProtectionProfile::Robust, false),
                                                     make_codec(ProtectionProfile::Robust, true),
                                                     make_codec(ProtectionProfile::Compact, false),
                                                     make_codec(ProtectionProfile::Compact, true)};
    return codecs[index];
}

// Opens every profile that the stored bytes may claim.
const ValueCodec& opening_codec() {
    static const ValueCodec codec = [] {
        ValueCodec built = make_codec(ProtectionProfile::Robust, true);
        // Replaces the set chosen in make_codec, adding unprotected values to it.
        built.set_accepted_profiles(ACCEPT_UNPROTECTED | ACCEPT_ROBUST | ACCEPT_COMPACT);
        return built;
    }();
    return codec;
}

// Feeds arbitrary bytes to a decoder and ignores the outcome, since either is allowed; a crash or
// a reservation still held when it returns is what counts as a failure.
void decode_any(FuzzedDataProvider& input) {
    const NamespaceId namespace_id = input.ConsumeIntegral<std::uint64_t>();
    const Bytes item =
        input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 40));
    const bool version0 = input.ConsumeBool();
    Bytes stored = input.ConsumeRemainingBytes<std::uint8_t>();
    // This path takes neither the namespace nor the item ID, so both go unused here.
    if (version0) {
        (void)open_version0_value(opening_codec(), BudgetedValue{std::move(stored), {}});
        return;
    }
    (void)decode_value_envelope(opening_codec(), namespace_id, item,
                                BudgetedValue{std::move(stored), {}});
}

// Seals a payload, proves that it opens unchanged, then applies exactly one change and requires
// opening to fail. Each change must really alter something, or the final check would fail on an
// intact value.
void tamper(FuzzedDataProvider& input) {
    const ValueCodec& codec = sealing_codec(input.ConsumeIntegralInRange<std::size_t>(0, 3));
    const NamespaceId namespace_id = input.ConsumeIntegral<std::uint64_t>();
    const Bytes item =
        input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 40));
    const auto format =
        input.ConsumeBool() ? PayloadFormat::StructuredValue : PayloadFormat::OpaqueBytes;
    const auto change = input.ConsumeIntegralInRange<int>(0, 4);
    const auto where = input.ConsumeIntegral<std::size_t>();
    // Starts at 1 because XOR with 0 would leave the byte as it was.
    const auto mask = input.ConsumeIntegralInRange<std::uint8_t>(1, 255);
    Bytes extra =
        input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(1, 16));
    if (extra.empty())
        extra.push_back(0);  // the input ran out: still a change
    const Bytes payload = input.ConsumeRemainingBytes<std::uint8_t>();

    auto sealed =
        encode_value_envelope(codec, namespace_id, item, format, BorrowedPayload{payload});
    if (!sealed)
        return;  // a structured payload that is no valid value, for one
    Bytes stored = std::move(sealed->bytes);
    {
        // Opens a copy, as the stored bytes are still needed for the change below; the block also
        // drops the opened value before that.
        auto opened = decode_value_envelope(codec, namespace_id, item, BudgetedValue{stored, {}});
        FUZZ_CHECK(opened.has_value());
        FUZZ_CHECK(opened->bytes == payload);
        FUZZ_CHECK(opened->format == format);
    }

    NamespaceId open_namespace = namespace_id;
    Bytes open_item = item;
    switch (change) {
        case 0:
            stored[where % stored.size()] ^= mask;
            break;
        case 1:
            // The remainder is below the current size, so this always shortens: 100 bytes with
            // where = 250 leaves 50.
            stored.resize(where % stored.size());
            break;
        case 2:
            // The + 1 lets the insertion point be the very end, which appends.
            stored.insert(stored.begin() + static_cast<std::ptrdiff_t>(where % (stored.size() + 1)),
                          extra.begin(), extra.end());
            break;
        case 3:
            // Flips bits within one of the eight namespace bytes: where = 10 and mask = 1 shift by
            // 16, toggling bit 16.
            open_namespace ^= std::uint64_t{mask} << (8 * (where % 8));
            break;
        default:
            // An empty item ID has no byte to flip and would make the remainder below divide by
            // zero, so it is always extended.
            if (open_item.empty() || where % 2 == 0)
                open_item.insert(open_item.end(), extra.begin(), extra.end());
            else
                open_item[where % open_item.size()] ^= mask;
            break;
    }
    const auto opened = decode_value_envelope(codec, open_namespace, open_item,
                                              BudgetedValue{std::move(stored), {}});
    FUZZ_CHECK(!opened.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    if (input.ConsumeBool())
        decode_any(input);
    else
        tamper(input);
    // Runs after the helper has returned and its local values are destroyed, so anything still
    // reserved was not given back.
    FUZZ_CHECK(budget()->reserved() == 0);
    return 0;
}

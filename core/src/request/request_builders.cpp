/*
 * Checks the arguments of an operation and lays them out as numbered fields of a RequestRecord,
 * ready for encoding. Arguments are checked before a record is made, so a refused set or namespace
 * request leaves no half-filled record behind. IDs, revisions and TTLs become eight big-endian
 * bytes and options become words, while names and values are moved in. Slot numbers must match the
 * layout for the record's opcode, since RequestRecord::assign faults on a slot outside it or
 * filled twice.
 */
#include "quorvelin/core/request/request_builders.hpp"

#include <array>

#include "quorvelin/protocol/internal_fault.hpp"
#include "quorvelin/protocol/limits.hpp"
#include "quorvelin/value/utf8.hpp"

namespace quorvelin::core {

namespace ore = operation_request_errors;
using protocol::Segment;

namespace {

inline constexpr std::size_t MAX_NAMESPACE_NAME_BYTES = 255;

std::unexpected<OperationRequestError> refuse(OperationRequestError error) {
    return std::unexpected(std::move(error));
}

Segment big_endian(std::uint64_t value) {
    // Fills from the last byte back, lowest bits first: 258 gives six zero bytes, then 1 and 2.
    // The width stays at eight for small values too.
    std::array<std::uint8_t, 8> bytes{};
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it, value >>= 8) {
        *it = static_cast<std::uint8_t>(value & 0xFF);
    }
    return Segment::from_slice(bytes);
}

Segment word(std::string_view text) {
    return Segment::from_slice({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

bool fixed_ttl_is_zero(const NamespacePolicy& policy) {
    // A policy without a TTL compares unequal to zero and passes; a TTL that is present and zero
    // is what gets caught.
    return policy.default_ttl_milliseconds == std::uint64_t{0};
}

// Stays a function because the get and delete builders pass it, not a ready error, to
// build_item_key_request.
OperationRequestError invalid_namespace_id() {
    return ore::InvalidNamespaceId{};
}

RequestResult namespace_request(OperationTraits traits, NamespaceId namespace_id) {
    if (namespace_id == 0)
        return refuse(ore::InvalidNamespaceId{});
    RequestRecord record(traits);
    record.assign(0, big_endian(namespace_id));
    return record;
}

}  // namespace

void assign_item_key_fields(RequestRecord& record, NamespaceId namespace_id,
                            const protocol::WireItemId& item_id) {
    record.assign(0, big_endian(namespace_id));
    record.assign(1, Segment::from_slice(item_id.bytes()));
}

std::string_view expiration_default_word(ExpirationDefault value) {
    switch (value) {
        case ExpirationDefault::NoExpiry:
            return "no_expiry";
        case ExpirationDefault::FixedTtl:
            return "fixed_ttl";
    }
    // A value that matches no case stops here instead of putting a word in the request that it
    // does not mean.
    internal_fault("expiration default is one of its named values");
}

std::string_view override_policy_word(OverridePolicy value) {
    switch (value) {
        case OverridePolicy::Allowed:
            return "allowed";
        case OverridePolicy::Disallowed:
            return "disallowed";
    }
    internal_fault("override policy is one of its named values");
}

std::string_view eviction_default_word(EvictionDefault value) {
    switch (value) {
        case EvictionDefault::Evictable:
            return "evictable";
        case EvictionDefault::EvictionProtected:
            return "eviction_protected";
    }
    internal_fault("eviction default is one of its named values");
}

RequestRecord build_ping_request() {
    // No fields are assigned, so nothing can be refused and the record is returned bare.
    return RequestRecord(operation_traits::PING);
}

RequestResult build_get_request(NamespaceId namespace_id, const protocol::WireItemId& item_id) {
    return build_item_key_request(operation_traits::GET, namespace_id, item_id,
                                  invalid_namespace_id);
}

RequestResult build_delete_request(NamespaceId namespace_id, const protocol::WireItemId& item_id) {
    return build_item_key_request(operation_traits::DELETE, namespace_id, item_id,
                                  invalid_namespace_id);
}

RequestResult build_set_request(NamespaceId namespace_id, const protocol::WireItemId& item_id,
                                const SetOptions& options, std::vector<std::uint8_t> value) {
    // The order of the checks decides which error wins: an oversized value for namespace 0 reports
    // ValueTooLarge. A value of exactly MAX_PAYLOAD_LEN bytes passes.
    if (value.size() > protocol::MAX_PAYLOAD_LEN) {
        return refuse(protocol::ProtocolError(
            protocol::protocol_errors::ValueTooLarge{value.size(), protocol::MAX_PAYLOAD_LEN}));
    }
    if (namespace_id == 0)
        return refuse(ore::InvalidNamespaceId{});
    // Precedes the mode checks, so a TTL of 0 reports ZeroTtl even in a mode that allows no TTL.
    if (options.ttl_milliseconds == std::uint64_t{0})
        return refuse(ore::ZeroTtl{});
    // A TTL must be present exactly when the mode is ExplicitTtl; the two tests below refuse the
    // two ways to break that.
    const bool explicit_ttl = options.expiration_mode == ExpirationMode::ExplicitTtl;
    if (!explicit_ttl && options.ttl_milliseconds)
        return refuse(ore::TtlNotAllowed{});
    if (explicit_ttl && !options.ttl_milliseconds)
        return refuse(ore::TtlRequired{});

    RequestRecord record(operation_traits::SET);
    assign_item_key_fields(record, namespace_id, item_id);
    record.assign(2, Segment::owned(std::move(value)));
    record.assign(3, word(options.condition.word()));
    record.assign(4, word(options.expiration_mode.word()));
    record.assign(5, word(options.eviction_mode.word()));
    // Slot 6 stays empty for the other modes.
    if (options.ttl_milliseconds)
        record.assign(6, big_endian(*options.ttl_milliseconds));
    return record;
}

RequestResult build_experimental_stats_request(NamespaceId namespace_id) {
    return namespace_request(operation_traits::EXPERIMENTAL_STATS, namespace_id);
}

RequestResult build_experimental_sync_request(NamespaceId namespace_id) {
    return namespace_request(operation_traits::EXPERIMENTAL_SYNC, namespace_id);
}

RequestResult build_namespace_open_request(std::vector<std::uint8_t> name, bool create_if_missing,
                                           const std::optional<NamespacePolicy>& policy) {
    // The limit counts bytes, not characters: 128 two-byte characters make 256 bytes and are
    // refused.
    if (name.size() > MAX_NAMESPACE_NAME_BYTES) {
        return refuse(ore::InvalidNamespaceName{ore::NAME_TOO_LONG});
    }
    if (!value::is_valid_utf8(name))
        return refuse(ore::InvalidNamespaceName{ore::NAME_NOT_UTF8});
    // A policy goes with creation alone: it is required when the namespace may be created and
    // refused when it may not, which is what lets it be dereferenced further down.
    if (create_if_missing) {
        if (!policy)
            return refuse(ore::MissingNamespacePolicy{});
        if (fixed_ttl_is_zero(*policy)) {
            return refuse(ore::InvalidNamespacePolicy{ore::FIXED_TTL_NOT_POSITIVE});
        }
    } else if (policy) {
        return refuse(ore::NamespacePolicyNotAllowed{});
    }

    RequestRecord record(operation_traits::namespace_open(create_if_missing));
    record.assign(0, Segment::owned(std::move(name)));
    const std::uint8_t flag[] = {create_if_missing ? std::uint8_t{1} : std::uint8_t{0}};
    record.assign(1, Segment::from_slice(flag));
    if (create_if_missing)
        assign_namespace_policy_fields(record, *policy);
    return record;
}

RequestResult build_namespace_update_policy_request(NamespaceId namespace_id,
                                                    std::uint64_t expected_revision,
                                                    const NamespacePolicy& policy) {
    if (namespace_id == 0)
        return refuse(ore::InvalidNamespaceId{});
    // An update must name the revision it expects, and 0 cannot be one, just as in the delete
    // request.
    if (expected_revision == 0)
        return refuse(ore::InvalidNamespaceRevision{});
    if (fixed_ttl_is_zero(policy)) {
        return refuse(ore::InvalidNamespacePolicy{ore::FIXED_TTL_NOT_POSITIVE});
    }
    RequestRecord record(operation_traits::NAMESPACE_UPDATE_POLICY);
    record.assign(0, big_endian(namespace_id));
    record.assign(1, big_endian(expected_revision));
    assign_namespace_policy_fields(record, policy);
    return record;
}

RequestResult build_namespace_delete_request(NamespaceId namespace_id,
                                             std::uint64_t expected_revision) {
    if (namespace_id == 0)
        return refuse(ore::InvalidNamespaceId{});
    if (expected_revision == 0)
        return refuse(ore::InvalidNamespaceRevision{});
    RequestRecord record(operation_traits::NAMESPACE_DELETE);
    record.assign(0, big_endian(namespace_id));
    record.assign(1, big_endian(expected_revision));
    return record;
}

// Shared by open and policy update, so both layouts must keep the policy in slots 3 to 7. Slots 0
// and 1 belong to the callers, and neither assigns slot 2. The record must not have policy fields
// yet, as a second assignment faults.
void assign_namespace_policy_fields(RequestRecord& record, const NamespacePolicy& policy) {
    record.assign(3, word(expiration_default_word(policy.default_expiration())));
    // Slot 4 stays empty when the policy has no TTL.
    if (policy.default_ttl_milliseconds) {
        record.assign(4, big_endian(*policy.default_ttl_milliseconds));
    }
    record.assign(5, word(override_policy_word(policy.expiration_override)));
    record.assign(6, word(eviction_default_word(policy.default_eviction)));
    record.assign(7, word(override_policy_word(policy.eviction_override)));
}

}  // namespace quorvelin::core

/*
 * Opens, updates and deletes namespaces through jobs on the client's queue, and decodes a
 * namespace descriptor for C callers without any client. The three client calls ask client_refusal
 * first, then block in submit_and_wait until the job's record is there. Open and update share
 * read_namespace_policy, which turns a flag byte and a default TTL into a policy or a refusal text
 * before anything is queued. Decoding uses no queue: it returns 0 after filling the caller's
 * record, or 1 with the record left unwritten.
 */
#include <algorithm>
#include <format>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorvelin/core/budget/caller_buffer.hpp"
#include "quorvelin/core/namespace/namespace_descriptor.hpp"
#include "quorvelin/core/request/operation_request_error.hpp"
#include "quorvelin/native/client/submission.hpp"
#include "quorvelin/native/exports/client_refusal.hpp"
#include "quorvelin/native/exports/export_guard.hpp"
#include "quorvelin/native/exports/namespace_calls.hpp"
#include "quorvelin/quorvelin_client.h"

namespace quorvelin::native {
namespace {

// Masks the low two bits, which hold the expiration mode as a number from 0 to 3.
constexpr std::uint8_t POLICY_EXPIRATION_BITS = 0x03;
// The five lowest bits, 31 in decimal. Because they are contiguous, a plain greater-than
// comparison finds any higher bit: 0x20 is 32 and is refused.
constexpr std::uint8_t POLICY_KNOWN_BITS = 0x1F;

std::string invalid_policy(std::string_view reason) {
    return core::fmt_operation_request_error(
        core::operation_request_errors::InvalidNamespacePolicy{reason});
}

NativeResult open_namespace(NativeClient* client, const std::uint8_t* name, std::size_t name_len,
                            std::uint8_t create_if_missing, std::uint8_t policy_flags,
                            std::uint64_t default_ttl_ms) {
    if (auto refusal = client_refusal(client))
        return std::move(*refusal);
    constexpr std::string_view NAME_LABEL = "namespace name";
    auto name_view = core::readable_caller_bytes(name, name_len, NAME_LABEL,
                                                 core::NullPointerText::IsNullForBytes);
    if (!name_view)
        return invalid_argument_result(std::move(name_view.error()));
    // Checked before the copy, so an overlong name costs no allocation. A name of exactly the
    // maximum length passes.
    if (name_len > MAX_NAMESPACE_NAME_BYTES) {
        return invalid_argument_result(
            std::format("namespace name exceeds {} octets", MAX_NAMESPACE_NAME_BYTES));
    }
    // The view still points into the caller's memory; the job needs bytes of its own, and these
    // are moved into it below.
    auto name_bytes = core::copy_caller_buffer(*name_view, NAME_LABEL);
    if (!name_bytes)
        return invalid_argument_result(std::move(name_bytes.error()));
    // Stays empty when the caller does not ask for creation, so the job can tell no policy from a
    // policy whose flags are all zero.
    std::optional<core::NamespacePolicy> policy;
    if (create_if_missing != 0) {
        auto read = read_namespace_policy(policy_flags, default_ttl_ms);
        if (!read)
            return invalid_argument_result(read.error());
        policy = *read;
    } else if (policy_flags != 0 || default_ttl_ms != 0) {
        // A policy given without create_if_missing is refused and not silently dropped. One
        // nonzero argument is enough, such as flags 0 with a TTL of 5000.
        return invalid_argument_result("namespace policy requires create_if_missing");
    }
    return submit_and_wait(*client, OpenNamespaceJob{.create_if_missing = create_if_missing != 0,
                                                     .name = std::move(*name_bytes),
                                                     .policy = policy,
                                                     .reply = {}});
}

NativeResult update_namespace_policy(NativeClient* client, std::uint64_t namespace_id,
                                     std::uint64_t expected_revision, std::uint8_t policy_flags,
                                     std::uint64_t default_ttl_ms) {
    if (auto refusal = client_refusal(client))
        return std::move(*refusal);
    // Unlike open, an update always reads a policy. Flags 0 with TTL 0 are a policy without a
    // default TTL, not a request to leave the current one alone.
    auto policy = read_namespace_policy(policy_flags, default_ttl_ms);
    if (!policy)
        return invalid_argument_result(policy.error());
    return submit_and_wait(*client, UpdateNamespacePolicyJob{.namespace_id = namespace_id,
                                                             .expected_revision = expected_revision,
                                                             .reply = {},
                                                             .policy = *policy});
}

NativeResult delete_namespace(NativeClient* client, std::uint64_t namespace_id,
                              std::uint64_t expected_revision) {
    if (auto refusal = client_refusal(client))
        return std::move(*refusal);
    return submit_and_wait(*client, DeleteNamespaceJob{.namespace_id = namespace_id,
                                                       .expected_revision = expected_revision,
                                                       .reply = {}});
}

// Flattens the optional TTL into two plain fields. Without a TTL both are 0; with one of 60000,
// default_ttl_milliseconds is 60000 and default_expiration is 1. Readers should test
// default_expiration and not the number.
QuorvelinNativeNamespaceDescriptor descriptor_record(const core::NamespaceDescriptor& descriptor) {
    const core::NamespacePolicy& policy = descriptor.policy;
    return QuorvelinNativeNamespaceDescriptor{
        .namespace_id = descriptor.namespace_id,
        .revision = descriptor.revision,
        .default_ttl_milliseconds = policy.default_ttl_milliseconds.value_or(0),
        .default_expiration = policy.default_ttl_milliseconds ? 1u : 0u,
        .expiration_override = policy.expiration_override == core::OverridePolicy::Allowed,
        .default_eviction = policy.default_eviction == core::EvictionDefault::EvictionProtected,
        .eviction_override = policy.eviction_override == core::OverridePolicy::Allowed,
    };
}

}  // namespace

// Flags and TTL have to agree: fixed-TTL mode needs a nonzero TTL, and mode 0 needs a TTL of 0.
// Flags 0 with a TTL of 5000 are therefore refused, while flags 0 with TTL 0 give a policy without
// one.
std::expected<core::NamespacePolicy, std::string> read_namespace_policy(
    std::uint8_t policy_flags, std::uint64_t default_ttl_ms) {
    // Runs before the mode is looked at, so an unknown high bit is reported even if the expiration
    // bits are wrong too.
    if (policy_flags > POLICY_KNOWN_BITS)
        return std::unexpected(invalid_policy(core::POLICY_RESERVED_BITS));
    std::optional<std::uint64_t> ttl;
    switch (policy_flags & POLICY_EXPIRATION_BITS) {
        case core::POLICY_FIXED_TTL:
            if (default_ttl_ms == 0)
                return std::unexpected(invalid_policy("fixed namespace TTL is missing"));
            ttl = default_ttl_ms;
            break;
        case 0:
            if (default_ttl_ms != 0) {
                return std::unexpected(
                    invalid_policy("namespace default TTL requires fixed TTL mode"));
            }
            break;
        default:
            return std::unexpected(invalid_policy(core::POLICY_RESERVED_EXPIRATION));
    }
    return core::namespace_policy_from_byte(policy_flags, ttl);
}

}  // namespace quorvelin::native

namespace qn = quorvelin::native;

QuorvelinNativeResult* quorvelin_client_namespace_open(QuorvelinNativeClient* client,
                                                       const uint8_t* name, size_t name_len,
                                                       uint8_t create_if_missing,
                                                       uint8_t policy_flags,
                                                       uint64_t default_ttl_ms) noexcept {
    return qn::guarded_export([&] {
        return qn::open_namespace(client, name, name_len, create_if_missing, policy_flags,
                                  default_ttl_ms);
    });
}

QuorvelinNativeResult* quorvelin_client_namespace_update_policy(QuorvelinNativeClient* client,
                                                                uint64_t namespace_id,
                                                                uint64_t expected_revision,
                                                                uint8_t policy_flags,
                                                                uint64_t default_ttl_ms) noexcept {
    return qn::guarded_export([&] {
        return qn::update_namespace_policy(client, namespace_id, expected_revision, policy_flags,
                                           default_ttl_ms);
    });
}

QuorvelinNativeResult* quorvelin_client_namespace_delete(QuorvelinNativeClient* client,
                                                         uint64_t namespace_id,
                                                         uint64_t expected_revision) noexcept {
    return qn::guarded_export(
        [&] { return qn::delete_namespace(client, namespace_id, expected_revision); });
}

uint32_t quorvelin_client_namespace_descriptor_decode(
    const uint8_t* descriptor, size_t descriptor_len,
    QuorvelinNativeNamespaceDescriptor* out) noexcept {
    // A null descriptor is accepted when its length is 0; it then becomes an empty span for the
    // decoder to judge. Bad pointers and undecodable bytes both return 1, so the caller cannot
    // tell them apart.
    if (out == nullptr || (descriptor_len != 0 && descriptor == nullptr))
        return 1;
    const std::span<const std::uint8_t> bytes =
        descriptor_len == 0 ? std::span<const std::uint8_t>{}
                            : std::span<const std::uint8_t>(descriptor, descriptor_len);
    const auto decoded = quorvelin::core::decode_namespace_descriptor(bytes);
    if (!decoded)
        return 1;
    *out = qn::descriptor_record(*decoded);
    return 0;
}

#pragma once

#include <cstdint>
#include <optional>

namespace quorvelin::core {

// The server-assigned identity of a namespace; positive when valid, 0 means none.
using NamespaceId = std::uint64_t;

enum class ExpirationDefault : std::uint8_t { NoExpiry = 0, FixedTtl = 1 };
enum class OverridePolicy : std::uint8_t { Allowed = 0, Disallowed = 1 };
enum class EvictionDefault : std::uint8_t { Evictable = 0, EvictionProtected = 1 };

// How a namespace treats its items unless a SET says otherwise. The default expiration
// is carried by the TTL itself: present means fixed_ttl, absent means no_expiry, so the
// only invalid value is a present TTL of 0. The defaults are the policy a namespace is
// opened with when the caller names none.
struct NamespacePolicy {
    std::optional<std::uint64_t> default_ttl_milliseconds;
    OverridePolicy expiration_override = OverridePolicy::Allowed;
    EvictionDefault default_eviction = EvictionDefault::Evictable;
    OverridePolicy eviction_override = OverridePolicy::Allowed;

    ExpirationDefault default_expiration() const {
        return default_ttl_milliseconds ? ExpirationDefault::FixedTtl : ExpirationDefault::NoExpiry;
    }
    bool operator==(const NamespacePolicy&) const = default;
};

// A namespace as the server describes it; the revision advances by one with each
// successful policy update.
struct NamespaceDescriptor {
    NamespaceId namespace_id = 0;
    std::uint64_t revision = 0;
    NamespacePolicy policy;

    bool operator==(const NamespaceDescriptor&) const = default;
};

}  // namespace quorvelin::core

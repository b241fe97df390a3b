#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvelin::testserver {

using Bytes = std::vector<std::uint8_t>;

// The wire operation codes the server understands.
enum class Opcode : std::uint8_t {
    Ping = 1,
    Get = 2,
    Set = 3,
    Delete = 4,
    ExperimentalStats = 5,
    ExperimentalSync = 6,
    NamespaceOpen = 7,
    NamespaceUpdatePolicy = 8,
    NamespaceDelete = 9,
};

// A namespace policy as the wire carries it: the policy byte and, with a fixed
// default expiration, the default time to live.
struct WirePolicy {
    static constexpr std::uint8_t kExpirationMask = 0x03;
    static constexpr std::uint8_t kFixedTtl = 0x01;
    static constexpr std::uint8_t kExpirationOverrideAllowed = 0x04;
    static constexpr std::uint8_t kEvictionProtected = 0x08;
    static constexpr std::uint8_t kEvictionOverrideAllowed = 0x10;

    std::uint8_t bits = 0;
    std::optional<std::uint64_t> default_ttl_ms;

    bool expiration_override_allowed() const { return (bits & kExpirationOverrideAllowed) != 0; }
    bool eviction_override_allowed() const { return (bits & kEvictionOverrideAllowed) != 0; }
    bool operator==(const WirePolicy&) const = default;
};

enum class SetCondition : std::uint8_t { Any = 0, IfAbsent = 1, IfPresent = 2 };
enum class ExpirationMode : std::uint8_t { Inherit = 0, NoExpiry = 1, ExplicitTtl = 2 };
enum class EvictionMode : std::uint8_t { Inherit = 0, Evictable = 1, EvictionProtected = 2 };

namespace requests {
struct Ping {};
struct Get {
    std::uint64_t namespace_id;
    Bytes item_id;
};
struct Set {
    std::uint64_t namespace_id;
    Bytes item_id;
    Bytes value;
    SetCondition condition;
    ExpirationMode expiration;
    EvictionMode eviction;
    std::optional<std::uint64_t> ttl_ms;
};
struct Delete {
    std::uint64_t namespace_id;
    Bytes item_id;
};
struct ExperimentalStats {
    std::uint64_t namespace_id;
};
struct ExperimentalSync {
    std::uint64_t namespace_id;
};
struct NamespaceOpen {
    Bytes name;
    bool create_if_missing;
    std::optional<WirePolicy> policy;  // present exactly with create_if_missing
};
struct NamespaceUpdatePolicy {
    std::uint64_t namespace_id;
    std::uint64_t expected_revision;
    WirePolicy policy;
};
struct NamespaceDelete {
    std::uint64_t namespace_id;
    std::uint64_t expected_revision;
};
}  // namespace requests

// Alternatives in opcode order.
using RequestBody =
    std::variant<requests::Ping, requests::Get, requests::Set, requests::Delete,
                 requests::ExperimentalStats, requests::ExperimentalSync, requests::NamespaceOpen,
                 requests::NamespaceUpdatePolicy, requests::NamespaceDelete>;

struct Request {
    Opcode opcode;
    std::uint64_t request_id;
    RequestBody body;
};

// The key a fault can match on: the item ID of GET, SET and DELETE, the name of
// NAMESPACE_OPEN; nothing for the other operations.
const Bytes* request_key(const Request& request);

std::string_view opcode_name(Opcode opcode);

}  // namespace quorvelin::testserver

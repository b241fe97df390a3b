#pragma once

#include <optional>
#include <string_view>
#include <unordered_set>

#include "quorvelin/core/json/json_value.hpp"
#include "quorvelin/protocol/sip_hash.hpp"

namespace quorvelin::core::detail {

// Keyed, so names that collide under one key cannot be prepared for another.
struct MemberNameHash {
    SipHashKey key;
    std::size_t operator()(std::string_view name) const noexcept {
        return SipHasher13(key).write(name).finish();
    }
};

// Whether two members share a name (compared byte for byte); nothing when the name set
// could not be allocated. Small objects are checked pairwise, larger ones through a set.
inline std::optional<bool> has_duplicate_names(const JsonValue::Object& members) {
    constexpr std::size_t PAIRWISE_MAX = 8;
    if (members.size() <= PAIRWISE_MAX) {
        for (std::size_t i = 1; i < members.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (members[i].name == members[j].name) {
                    return true;
                }
            }
        }
        return false;
    }
    try {
        std::unordered_set<std::string_view, MemberNameHash> names(
            members.size(), MemberNameHash{process_sip_hash_key()});
        for (const auto& member : members) {
            if (!names.insert(member.name).second) {
                return true;
            }
        }
        return false;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace quorvelin::core::detail

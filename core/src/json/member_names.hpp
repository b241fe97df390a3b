#pragma once

#include <cstddef>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

// Leaves one member per name, where the name first occurs, holding the value of its last
// occurrence. False when the bookkeeping could not be allocated (nothing changed then).
inline bool fold_repeated_names(JsonValue::Object& members) {
    constexpr std::size_t KEPT = static_cast<std::size_t>(-1);
    std::vector<std::size_t> into;  // for each member: the index it folds into, or KEPT
    try {
        into.assign(members.size(), KEPT);
        std::unordered_map<std::string_view, std::size_t, MemberNameHash> first(
            members.size(), MemberNameHash{process_sip_hash_key()});
        for (std::size_t i = 0; i < members.size(); ++i) {
            const auto [at, inserted] = first.try_emplace(members[i].name, i);
            if (!inserted) {
                into[i] = at->second;
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (into[i] != KEPT) {
            members[into[i]].value = std::move(members[i].value);
        }
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (into[i] == KEPT) {
            if (kept != i) {
                members[kept] = std::move(members[i]);
            }
            ++kept;
        }
    }
    members.resize(kept);
    return true;
}

}  // namespace quorvelin::core::detail

#pragma once

#include <cstdint>

#include "quorvelin/core/error/operation.hpp"

namespace quorvelin::core {

// What the client keeps with every request: whether it changes server state, whether it
// may be sent only once, its wire opcode (which selects its layout and contract) and the
// operation that names it in errors.
struct OperationTraits {
    bool mutating;
    bool retry_forbidden;
    std::uint8_t opcode;
    Operation operation;

    bool operator==(const OperationTraits&) const = default;
};
static_assert(sizeof(OperationTraits) == 4);

namespace operation_traits {
inline constexpr OperationTraits PING{false, false, 1, Operation::Ping};
inline constexpr OperationTraits GET{false, false, 2, Operation::Get};
inline constexpr OperationTraits SET{true, true, 3, Operation::Set};
inline constexpr OperationTraits DELETE{true, true, 4, Operation::Delete};
inline constexpr OperationTraits EXPERIMENTAL_STATS{false, false, 5, Operation::ExperimentalStats};
// Not mutating, yet never repeated.
inline constexpr OperationTraits EXPERIMENTAL_SYNC{false, true, 6, Operation::ExperimentalSync};
// Only an open that may create the namespace changes server state.
constexpr OperationTraits namespace_open(bool create_if_missing) {
    return {create_if_missing, create_if_missing, 7, Operation::NamespaceOpen};
}
inline constexpr OperationTraits NAMESPACE_UPDATE_POLICY{true, true, 8,
                                                         Operation::NamespaceUpdatePolicy};
inline constexpr OperationTraits NAMESPACE_DELETE{true, true, 9, Operation::NamespaceDelete};
}  // namespace operation_traits

}  // namespace quorvelin::core

// The SET paths take a caller's value only together with the share of the budget that
// counts it: a path that could drop the share would count the value again in its frame.
#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorvelin/core/item/protected_operations.hpp"
#include "quorvelin/native/jobs/item_requests.hpp"

namespace quorvelin::native {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Arguments {
    core::ConnectedClient client;
    std::uint32_t operation;
    core::NamespaceId namespace_id;
    core::ItemId item_id;
    Bytes key;
    core::SetOptions options;
};

// Whether each write compiles with a `Value` (and, for the JSON write, a `Json`) where its
// value goes, default arguments included.
template <class Value, class Json>
struct Writes {
    static constexpr bool set_v0 = requires(Arguments a, Value v) {
        core::protected_set_v0(a.client, a.namespace_id, a.item_id, std::move(v), a.options);
    };
    static constexpr bool adapter_set_v0 = requires(Arguments a, Value v) {
        core::ffi_adapter_set_v0(a.client, a.namespace_id, a.item_id, std::move(v), a.options);
    };
    static constexpr bool set_structured = requires(Arguments a, Value v) {
        core::ffi_adapter_set_structured(a.client, a.namespace_id, a.item_id, std::move(v),
                                         a.options);
    };
    static constexpr bool set_json = requires(Arguments a, Json v) {
        core::ffi_adapter_set_json(a.client, a.namespace_id, a.item_id, std::move(v), a.options);
    };
    static constexpr bool raw = requires(Arguments a, Value v) {
        execute_raw_operation(a.client, a.operation, a.item_id, std::move(v), a.options);
    };
    static constexpr bool exact = requires(Arguments a, Value v) {
        exact_item_operation(a.client, a.operation, a.namespace_id, a.item_id, std::move(v),
                             a.options);
    };
    static constexpr bool contract = requires(Arguments a, Value v) {
        dispatch_contract_operation(a.client, a.operation, a.key, std::move(v), a.options);
    };
    static constexpr bool any =
        set_v0 || adapter_set_v0 || set_structured || set_json || raw || exact || contract;
    static constexpr bool all =
        set_v0 && adapter_set_v0 && set_structured && set_json && raw && exact && contract;
};

TEST(CountedValue, NoSetPathTakesAValueWithoutItsShare) {
    static_assert(!std::is_constructible_v<core::CountedBytes, Bytes>);
    static_assert(!Writes<Bytes, core::JsonValue>::any);
    static_assert(Writes<core::CountedBytes, core::Counted<core::JsonValue>>::all);
}

}  // namespace
}  // namespace quorvelin::native

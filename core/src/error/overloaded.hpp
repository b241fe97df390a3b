/*
 * Merges several lambdas into one overload set, as std::visit needs.
 */
#pragma once

namespace quorvelin::core::detail {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace quorvelin::core::detail

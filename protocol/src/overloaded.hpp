/*
 * Merges several lambdas into one callable for std::visit.
 */
#pragma once

namespace quorvelin::protocol::detail {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace quorvelin::protocol::detail

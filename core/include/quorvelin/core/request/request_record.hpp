#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "quorvelin/core/request/operation_traits.hpp"
#include "quorvelin/protocol/request_layout.hpp"
#include "quorvelin/protocol/segment.hpp"

namespace quorvelin::core {

// An operation request before encoding: one slot per field of the operation's layout,
// each empty or holding the field's bytes, and the request's traits.
class RequestRecord {
  public:
    using Slots = std::array<std::optional<protocol::Segment>, protocol::MAX_REQUEST_FIELDS>;

    explicit RequestRecord(OperationTraits traits) : traits_(traits) {}

    RequestRecord(RequestRecord&&) noexcept = default;
    RequestRecord& operator=(RequestRecord&&) noexcept = default;

    const OperationTraits& traits() const { return traits_; }

    // Fills one slot. The slot must belong to the layout of the record's opcode and be
    // empty: only the generated builders assign fields, so either failure is an internal
    // fault.
    void assign(std::size_t slot, protocol::Segment segment);

    const std::optional<protocol::Segment>& slot(std::size_t index) const {
        return slots_.at(index);
    }
    // The raw slots, unchecked; the encoder consumes them.
    Slots& slots() { return slots_; }

  private:
    Slots slots_;  // each slot starts empty; the storage behind it is not zeroed
    OperationTraits traits_;
};

}  // namespace quorvelin::core

/*
 * Stores a field in its slot after checking that the layout for the opcode has that slot and that
 * it is still empty; a breach is an internal fault, not an error to handle.
 */
#include "quorvelin/core/request/request_record.hpp"

#include "quorvelin/protocol/internal_fault.hpp"
#include "quorvelin/protocol/request_layouts.hpp"

namespace quorvelin::core {

void RequestRecord::assign(std::size_t slot, protocol::Segment segment) {
    const auto* layout = protocol::request_layout_for_opcode(traits_.opcode);
    if (layout == nullptr || slot >= layout->field_count) {
        internal_fault("generated request field index belongs to this operation");
    }
    if (slots_[slot])
        internal_fault("generated request field index is assigned only once");
    slots_[slot] = std::move(segment);
}

}  // namespace quorvelin::core

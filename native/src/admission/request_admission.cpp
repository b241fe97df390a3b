/*
 * Classifies operation codes as mutating or not, by separate rules for execute and structured
 * requests.
 */
#include "quorvelin/native/admission/request_admission.hpp"

#include "quorvelin/quorvelin_client.h"

namespace quorvelin::native {

bool execute_code_is_mutation(std::uint32_t operation) noexcept {
    switch (operation) {
        case QUORVELIN_OPERATION_SET:
        case QUORVELIN_OPERATION_DELETE:
        case QUORVELIN_OPERATION_SET_JSON:
        case QUORVELIN_OPERATION_SET_STRUCTURED:
        case QUORVELIN_OPERATION_SET_V0:
            return true;
        // An unlisted code counts as non-mutating, so a new write must be listed above.
        default:
            return false;
    }
}

bool structured_code_is_mutation(std::uint32_t operation) noexcept {
    // Narrower than the execute rule: SET_JSON gives false here.
    return operation == QUORVELIN_OPERATION_SET || operation == QUORVELIN_OPERATION_DELETE;
}

}  // namespace quorvelin::native

// Stand-in until the records' own definition lands; the strong definition replaces it.
#include "quorvelin/native/records/native_result.hpp"

namespace quorvelin::native {

__attribute__((weak)) std::expected<NativeResult, core::ClientError> structured_value_result(
    std::optional<core::JsonValue>, std::shared_ptr<core::RequestBudget>,
    const core::ValueCodecLimits&) {
    return failure_result(QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                          QUORVELIN_ERROR_CATEGORY_INTERNAL, "not built yet");
}

}  // namespace quorvelin::native

// The result accessors and frees: noexcept with no fault guard, as they do no client work.
// The data and data_length accessors are the scripting host's, exported under both names
// (scripting/src/python_exports.cpp): both records keep their data first.
#include <cstddef>
#include <cstdint>
#include <format>
#include <vector>

#include "quorvelin/core/namespace/namespace_id.hpp"
#include "quorvelin/native/records/native_result.hpp"
#include "quorvelin/quorvelin_client.h"

namespace nv = quorvelin::native;

extern "C" {

uint32_t quorvelin_client_result_status(const QuorvelinNativeResult* result) noexcept {
    if (result == nullptr) {
        return QUORVELIN_RESULT_STATUS_FAILED;
    }
    return result->status;
}

uint32_t quorvelin_client_result_kind(const QuorvelinNativeResult* result) noexcept {
    if (result == nullptr) {
        return QUORVELIN_RESULT_KIND_ERROR;
    }
    return result->kind;
}

uint32_t quorvelin_client_result_error_category(const QuorvelinNativeResult* result) noexcept {
    if (result == nullptr) {
        return QUORVELIN_ERROR_CATEGORY_INTERNAL;
    }
    return result->error_category;
}

uint32_t quorvelin_client_result_read(const QuorvelinNativeResult* result,
                                      QuorvelinNativeResultFields* out) noexcept {
    if (result == nullptr) {
        if (out != nullptr) {
            *out = {.status = QUORVELIN_RESULT_STATUS_FAILED,
                    .kind = QUORVELIN_RESULT_KIND_ERROR,
                    .error_category = QUORVELIN_ERROR_CATEGORY_INTERNAL,
                    .cause_category = QUORVELIN_ERROR_CATEGORY_INTERNAL,
                    .data = nullptr,
                    .data_len = 0};
        }
        return QUORVELIN_RESULT_STATUS_FAILED;
    }
    if (out != nullptr) {
        *out = {.status = result->status,
                .kind = result->kind,
                .error_category = result->error_category,
                .cause_category = result->cause_category,
                .data = result->data.empty() ? nullptr : result->data.data(),
                .data_len = result->data.size()};
    }
    return result->status;
}

QuorvelinNativeClient* quorvelin_client_result_take_client(QuorvelinNativeResult* result) noexcept {
    return result == nullptr ? nullptr : result->client.release();
}

QuorvelinNativeResult* quorvelin_client_result_incompatible_server() noexcept {
    return nv::release_to_caller(nv::failure_result(
        QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
        QUORVELIN_ERROR_CATEGORY_PROTOCOL,
        std::format("incompatible server Vesk 0 namespace; expected namespace ID {}",
                    quorvelin::core::VESK0_NAMESPACE_ID)));
}

void quorvelin_client_result_free(QuorvelinNativeResult* result) noexcept {
    if (result == nullptr) {
        return;
    }
    // The bytes go back to the budget before a client still held is shut down: its worker
    // may be waiting for that room, and the shutdown waits for the worker.
    std::vector<std::uint8_t>().swap(result->data);
    result->budget_reservations.clear();
    result->client.reset();
    delete result;
}

}  // extern "C"

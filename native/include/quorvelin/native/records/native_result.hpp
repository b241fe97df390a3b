#pragma once

// The result record of the native C interface and the builders that turn outcomes into
// records. A record is built complete, moved through the reply channels, and released by
// quorvelin_client_result_free alone.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/budget/value_codec_limits.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/item/delete.hpp"
#include "quorvelin/core/item/set.hpp"
#include "quorvelin/core/json/json_value.hpp"
#include "quorvelin/core/value_format/budgeted_value.hpp"
#include "quorvelin/core/value_format/payload_formats.hpp"
#include "quorvelin/native/client/native_client.hpp"
#include "quorvelin/quorvelin_client.h"

// The record behind the public header's opaque type.
struct QuorvelinNativeResult {
    // First, as in the scripting-host record: one pair of data accessors serves both.
    std::vector<std::uint8_t> data;
    // Keep the bytes of `data` counted in a client's budget until the record is freed.
    std::vector<quorvelin::core::RequestBudgetReservation> budget_reservations;
    // Only in a Connected record; freeing the record shuts a client still held down.
    std::unique_ptr<QuorvelinNativeClient, quorvelin::native::ClientRelease> client;
    std::uint32_t status = QUORVELIN_RESULT_STATUS_FAILED;
    std::uint32_t kind = QUORVELIN_RESULT_KIND_ERROR;
    std::uint32_t error_category = QUORVELIN_ERROR_CATEGORY_INTERNAL;
    // What left an unknown outcome unknown (Timeout, Connection, Canceled, ...); else the
    // category itself.
    std::uint32_t cause_category = QUORVELIN_ERROR_CATEGORY_INTERNAL;
};
// The data accessors read the buffer at the record's own address.
static_assert(std::is_standard_layout_v<QuorvelinNativeResult> &&
              offsetof(QuorvelinNativeResult, data) == 0);

namespace quorvelin::native {

using NativeResult = QuorvelinNativeResult;
using NativeResultPtr = std::unique_ptr<NativeResult>;

using ResultStatus = QuorvelinResultStatus;
using ResultKind = QuorvelinResultKind;
using ErrorCategory = QuorvelinErrorCategory;

// A record with `text` as data, no reservations and no client; its cause is its category.
NativeResult failure_result(ResultStatus status, ResultKind kind, ErrorCategory category,
                            std::string_view text);
// (OutcomeUnknown, OutcomeUnknown, AmbiguousOutcome) with `text`, left unknown by `cause`.
NativeResult outcome_unknown_result(ErrorCategory cause, std::string_view text);
// (Failed, Error, InvalidArgument): an argument refused at the boundary.
NativeResult invalid_argument_result(std::string_view text);

NativeResult client_error_result(core::ClientError error);
// client_error_result for an item request's error. An implicit namespace open that went out
// and failed left the item request itself unsent: that is answered as the open's cause
// would be (a read never reads an unknown outcome), its text naming the open's outcome.
NativeResult item_error_result(core::ClientError error);
NativeResult absent_result();
NativeResult value_result(std::vector<std::uint8_t> bytes);
NativeResult done_result();
NativeResult set_outcome_result(core::SetOutcome outcome);
NativeResult delete_outcome_result(core::DeleteOutcome outcome);
NativeResult optional_value_result(std::optional<core::BudgetedValue> value);
NativeResult raw_value_result(core::FormattedValue value);
NativeResult formatted_value_result(std::optional<core::FormattedValue> value);
// Renders the value as canonical JSON charged to `budget`; a failure is a Value error.
std::expected<NativeResult, core::ClientError> structured_value_result(
    std::optional<core::JsonValue> value, std::shared_ptr<core::RequestBudget> budget,
    const core::ValueCodecLimits& limits);
NativeResult connected_result(std::unique_ptr<NativeClient> client);
NativeResult completion_channel_closed_result();

// Hands a record to the C caller.
NativeResult* release_to_caller(NativeResult result);

}  // namespace quorvelin::native

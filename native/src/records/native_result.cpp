/*
 * Builds the one record shape, NativeResult, in which successes and failures alike are handed out.
 * Failures go through failure_result, which stores the message as the record's data bytes, while
 * successes go through record, which leaves both error categories at NONE. A core::ClientError is
 * first mapped by classify to a status, kind, category and cause, and is then formatted as text.
 * Value-returning builders treat an empty optional as a "not found" result, not as an error. Once
 * a record is complete, release_to_caller can move it to the heap and give up ownership of it.
 */
#include "quorvelin/native/records/native_result.hpp"

#include <string>
#include <utility>
#include <variant>

#include "quorvelin/core/json/canonical_json.hpp"
#include "quorvelin/native/records/bounded_json_output.hpp"

namespace quorvelin::native {
namespace {

using core::ClientErrorKind;

// The four result fields that classify derives from an error. The cause equals the category except
// for an ambiguous outcome, where it names the failure underneath.
struct Triple {
    ResultStatus status;
    ResultKind kind;
    ErrorCategory category;
    ErrorCategory cause;
};

constexpr Triple kFailed(ErrorCategory category) {
    return {QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR, category, category};
}
constexpr Triple kResourceExhausted{
    QUORVELIN_RESULT_STATUS_REJECTED, QUORVELIN_RESULT_KIND_RESOURCE_EXHAUSTED,
    QUORVELIN_ERROR_CATEGORY_RESOURCE_LIMIT, QUORVELIN_ERROR_CATEGORY_RESOURCE_LIMIT};

// Too large, overloaded and no capacity are the server's limit statuses.
bool is_limit_status(protocol::ResponseStatus code) {
    return code == protocol::ResponseStatus::TooLarge ||
           code == protocol::ResponseStatus::Overloaded ||
           code == protocol::ResponseStatus::NoCapacity;
}

// Maps each error kind to its result fields. The switch has no default label, so a compiler that
// warns about unhandled enumerators can point out a kind added later; until it gets a case, such a
// kind falls through to INTERNAL at the end.
Triple classify(const core::ClientError& error) {
    switch (error.kind()) {
        case ClientErrorKind::Configuration:
            return kFailed(QUORVELIN_ERROR_CATEGORY_CONFIGURATION);
        case ClientErrorKind::Connection:
        case ClientErrorKind::Runtime:
        case ClientErrorKind::Transport:
        case ClientErrorKind::Tls:
        case ClientErrorKind::Io:
            return kFailed(QUORVELIN_ERROR_CATEGORY_CONNECTION);
        case ClientErrorKind::Timeout:
            return kFailed(QUORVELIN_ERROR_CATEGORY_TIMEOUT);
        // A server error is split by its response code: the limit statuses become REJECTED with
        // RESOURCE_LIMIT, the same fields a local ResourceLimit error gets, and any other code is
        // FAILED with SERVER.
        case ClientErrorKind::Server:
            return is_limit_status(error.get_if<core::client_errors::Server>()->code)
                       ? kResourceExhausted
                       : kFailed(QUORVELIN_ERROR_CATEGORY_SERVER);
        case ClientErrorKind::UnexpectedResponse:
        case ClientErrorKind::Protocol:
            return kFailed(QUORVELIN_ERROR_CATEGORY_PROTOCOL);
        case ClientErrorKind::ResponseTooLarge:
        case ClientErrorKind::ResourceLimit:
            return kResourceExhausted;
        case ClientErrorKind::Value:
            return kFailed(QUORVELIN_ERROR_CATEGORY_VALUE);
        case ClientErrorKind::Key:
            return kFailed(QUORVELIN_ERROR_CATEGORY_KEY);
        case ClientErrorKind::ClientClosed:
            return kFailed(QUORVELIN_ERROR_CATEGORY_CLOSED);
        case ClientErrorKind::AmbiguousOutcome: {
            // The cause travels beside the category, so that a caller tells a timed-out
            // write from a lost connection by fields alone.
            const core::ClientError* cause = &error;
            // Ambiguous outcomes can be nested, so the loop descends to the first error that is
            // not one. The classify call below therefore recurses only once. For example, an
            // ambiguous outcome around another around a Timeout gives category AMBIGUOUS_OUTCOME
            // and cause TIMEOUT.
            while (const auto* nested = cause->get_if<core::client_errors::AmbiguousOutcome>())
                cause = &nested->cause.get();
            return {QUORVELIN_RESULT_STATUS_OUTCOME_UNKNOWN, QUORVELIN_RESULT_KIND_OUTCOME_UNKNOWN,
                    QUORVELIN_ERROR_CATEGORY_AMBIGUOUS_OUTCOME, classify(*cause).category};
        }
    }
    return kFailed(QUORVELIN_ERROR_CATEGORY_INTERNAL);
}

// Shared base of the non-failure results. Both categories are set to NONE explicitly, and the data
// stays empty unless bytes are passed in.
NativeResult record(ResultStatus status, ResultKind kind, std::vector<std::uint8_t> data = {}) {
    NativeResult result;
    result.data = std::move(data);
    result.status = status;
    result.kind = kind;
    result.error_category = QUORVELIN_ERROR_CATEGORY_NONE;
    result.cause_category = QUORVELIN_ERROR_CATEGORY_NONE;
    return result;
}

}  // namespace

// Copies the text into the record, without a terminating zero, so the view need not outlive the
// call. The cause is set to the category; a builder whose cause differs overwrites it afterwards.
NativeResult failure_result(ResultStatus status, ResultKind kind, ErrorCategory category,
                            std::string_view text) {
    NativeResult result;
    result.data.assign(text.begin(), text.end());
    result.status = status;
    result.kind = kind;
    result.error_category = category;
    result.cause_category = category;
    return result;
}

// Gives the same fields as classify does for an AmbiguousOutcome error, for a caller that has only
// a cause category and a text.
NativeResult outcome_unknown_result(ErrorCategory cause, std::string_view text) {
    NativeResult result = failure_result(QUORVELIN_RESULT_STATUS_OUTCOME_UNKNOWN,
                                         QUORVELIN_RESULT_KIND_OUTCOME_UNKNOWN,
                                         QUORVELIN_ERROR_CATEGORY_AMBIGUOUS_OUTCOME, text);
    result.cause_category = cause;
    return result;
}

NativeResult invalid_argument_result(std::string_view text) {
    return failure_result(QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                          QUORVELIN_ERROR_CATEGORY_INVALID_ARGUMENT, text);
}

NativeResult client_error_result(core::ClientError error) {
    const Triple triple = classify(error);
    const std::string text = core::fmt_client_error(error);
    NativeResult result = failure_result(triple.status, triple.kind, triple.category, text);
    // failure_result has just copied the category into the cause, so the real cause must be
    // written after it. Without this line an ambiguous timeout would lose its TIMEOUT cause.
    result.cause_category = triple.cause;
    return result;
}

// Like client_error_result, except when the outermost error is an ambiguous namespace open. The
// item's own request was then not sent, so its outcome is known: it failed. An ambiguous open
// around a Timeout thus gives FAILED with category TIMEOUT, not OUTCOME_UNKNOWN.
NativeResult item_error_result(core::ClientError error) {
    const core::ClientError* cause = &error;
    const auto* ambiguous = error.get_if<core::client_errors::AmbiguousOutcome>();
    if (ambiguous == nullptr || ambiguous->operation != core::Operation::NamespaceOpen)
        return client_error_result(std::move(error));
    while (const auto* nested = cause->get_if<core::client_errors::AmbiguousOutcome>())
        cause = &nested->cause.get();
    // The unwrapped cause is never ambiguous, so its category and cause are equal and
    // failure_result can fill in both. The text still formats the whole error, including the
    // ambiguous wrapper.
    const Triple triple = classify(*cause);
    std::string text = "request not sent: namespace open failed: ";
    text += core::fmt_client_error(error);
    return failure_result(triple.status, triple.kind, triple.category, text);
}

NativeResult absent_result() {
    return record(QUORVELIN_RESULT_STATUS_NOT_FOUND, QUORVELIN_RESULT_KIND_NOT_FOUND);
}

NativeResult value_result(std::vector<std::uint8_t> bytes) {
    return record(QUORVELIN_RESULT_STATUS_OK, QUORVELIN_RESULT_KIND_VALUE, std::move(bytes));
}

NativeResult done_result() {
    return record(QUORVELIN_RESULT_STATUS_OK, QUORVELIN_RESULT_KIND_DONE);
}

NativeResult set_outcome_result(core::SetOutcome outcome) {
    switch (outcome) {
        case core::SetOutcome::Created:
            return record(QUORVELIN_RESULT_STATUS_MUTATION_OUTCOME, QUORVELIN_RESULT_KIND_CREATED);
        case core::SetOutcome::Replaced:
            return record(QUORVELIN_RESULT_STATUS_MUTATION_OUTCOME, QUORVELIN_RESULT_KIND_REPLACED);
        // NotStored shares the final return, which also covers a value outside the enumerators, so
        // every path yields a record.
        case core::SetOutcome::NotStored:
            break;
    }
    return record(QUORVELIN_RESULT_STATUS_MUTATION_OUTCOME, QUORVELIN_RESULT_KIND_NOT_STORED);
}

NativeResult delete_outcome_result(core::DeleteOutcome outcome) {
    return record(QUORVELIN_RESULT_STATUS_MUTATION_OUTCOME,
                  outcome == core::DeleteOutcome::Deleted ? QUORVELIN_RESULT_KIND_DELETED
                                                          : QUORVELIN_RESULT_KIND_DELETE_NOT_FOUND);
}

NativeResult optional_value_result(std::optional<core::BudgetedValue> value) {
    if (!value)
        return absent_result();
    // A plain value stops being counted once its record exists.
    return value_result(core::budgeted_value_into_bytes(std::move(*value)));
}

// Only the Raw alternative carries bytes that can be moved out as they are. Any other alternative
// is reported as an INTERNAL failure record and not thrown.
NativeResult raw_value_result(core::FormattedValue value) {
    if (auto* raw = std::get_if<core::formatted_values::Raw>(&value))
        return value_result(std::move(raw->bytes));
    return failure_result(QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                          QUORVELIN_ERROR_CATEGORY_INTERNAL,
                          "formatted value is not Raw serialization");
}

NativeResult formatted_value_result(std::optional<core::FormattedValue> value) {
    if (!value)
        return absent_result();
    return raw_value_result(std::move(*value));
}

// Writes the value as canonical JSON into an output bounded by the limits and charged to the
// budget. An absent value returns before the budget is touched. A failed write is returned as a
// ClientError, not as a failure record, so turning it into one is left to the caller.
std::expected<NativeResult, core::ClientError> structured_value_result(
    std::optional<core::JsonValue> value, std::shared_ptr<core::RequestBudget> budget,
    const core::ValueCodecLimits& limits) {
    if (!value)
        return absent_result();
    BoundedJsonOutput output(limits, std::move(budget));
    if (auto written = core::write_canonical_json(*value, limits.max_structured_depth, output);
        !written) {
        // The output's own refusal says why; the writer only saw "rejected".
        auto rejection = output.take_rejection();
        return std::unexpected(core::client_errors::Value{rejection ? std::move(*rejection)
                                                                    : std::move(written.error())});
    }
    auto [text, reservations] = std::move(output).into_text_and_reservations();
    NativeResult result = value_result(std::move(text));
    // The reservations move into the record together with the text they pay for. Dropping them
    // here would release the charge while the record still holds the bytes.
    result.budget_reservations = std::move(reservations);
    return result;
}

NativeResult connected_result(std::unique_ptr<NativeClient> client) {
    NativeResult result = record(QUORVELIN_RESULT_STATUS_OK, QUORVELIN_RESULT_KIND_CONNECTED);
    // Ownership passes through release(), so the record becomes the only owner of the client.
    result.client.reset(client.release());
    return result;
}

// Uses the same CLOSED category as a ClientClosed error, so only the text tells the two apart.
NativeResult completion_channel_closed_result() {
    return failure_result(QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                          QUORVELIN_ERROR_CATEGORY_CLOSED, "request completion channel closed");
}

// The caller owns the returned pointer and must see that it is deleted. Until then the record
// keeps its data, client and budget reservations.
NativeResult* release_to_caller(NativeResult result) {
    return new NativeResult(std::move(result));
}

}  // namespace quorvelin::native

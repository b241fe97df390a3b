// The asynchronous submission exports: the execute calls' argument checks, then a job that
// shares an admission record with the returned handle. Every failure is a handle that is
// already Ready with its record; none returns NULL.
#include <format>
#include <string>
#include <utility>

#include "quorvelin/core/request/operation_code.hpp"
#include "quorvelin/native/client/submission.hpp"
#include "quorvelin/native/exports/client_refusal.hpp"
#include "quorvelin/native/exports/export_guard.hpp"
#include "quorvelin/native/exports/native_request.hpp"
#include "quorvelin/native/exports/request_inputs.hpp"

namespace quorvelin::native {
namespace {

RequestPtr refused(std::string_view text) {
    return failed_request(invalid_argument_result(text));
}

// The part both submissions share once their inputs are owned: the job's record is built
// where it is made, its shares of the block put in first and `fill(job)` moving the inputs
// in once it can be sent, so that the record moves once, into the queue.
// Whether a submission waits (up to its deadline) for room on the client's queue.
enum class QueueRoom : bool { Wait, Refuse };

template <class Job, class Fill>
RequestPtr submit_async(NativeClient& client, bool mutation, Fill&& fill,
                        QueueRoom room = QueueRoom::Wait) {
    WorkerJob job{.payload = WorkerJob::Payload(std::in_place_type<Job>)};
    Job& built = *std::get_if<Job>(&job.payload);
    RequestPtr request =
        pending_request_in(std::make_shared<RequestBlock>(mutation), built.admission, built.reply);
    auto answer_now = [&request](NativeResult result) {
        request->ready = std::move(result);
        request->state.store(QUORVELIN_REQUEST_STATE_READY);
        return std::move(request);
    };
    auto deadline = submission_deadline(client);
    if (!deadline)
        return answer_now(std::move(deadline.error()));
    std::forward<Fill>(fill)(built);
    // Counted from here, as a synchronous call's is.
    job.deadline = *deadline;
    auto sent = room == QueueRoom::Wait ? send_job_until(client, std::move(job), *deadline)
                                        : try_send_job(client, std::move(job));
    if (!sent)
        return answer_now(std::move(sent.error()));
    return request;
}

RequestPtr submit_async_execute(NativeClient* client, std::uint32_t operation,
                                std::uint32_t key_spec, const std::uint8_t* key,
                                std::size_t key_length, const std::uint8_t* value,
                                std::size_t value_length, const FfiSetCondition& condition,
                                const FfiSetOptions& options, bool raw,
                                QueueRoom room = QueueRoom::Wait) {
    if (auto refusal = client_refusal(client))
        return failed_request(std::move(*refusal));
    // Refused before the inputs are copied: a caller that retries a large value on a full
    // queue would pay for a copy each time.
    if (room == QueueRoom::Refuse && job_queue_full(*client))
        return failed_request(queue_full_result());
    if (!operation_code_accepted(operation))
        return refused(unsupported_operation_text(operation));
    if (auto valid = validate_operation_inputs(operation, raw, key_length, value_length); !valid)
        return refused(valid.error());
    // From here every failure releases the reservation as it unwinds. A typed key is
    // encoded from the caller's bytes, with no copy of them made first.
    const KeyCopy key_copy =
        raw || operation_refuses_key(operation) ? key_copy_for(operation, raw) : KeyCopy::Canonical;
    auto copied = copy_request_buffers(key, key_length, value, value_length, client->request_budget,
                                       key_copy, key_spec);
    if (!copied)
        return refused(copied.error());
    // A key kept as its item ID left no bytes to convert.
    if (key_copy == KeyCopy::Bytes && raw) {
        auto converted = convert_typed_key(key_spec, std::move(copied->key), raw);
        if (!converted)
            return refused(converted.error());
        copied->key = std::move(*converted);
    }
    auto set_options = checked_typed_request(operation, copied->key.empty(), copied->value.empty(),
                                             condition, options);
    if (!set_options)
        return refused(set_options.error());
    return submit_async<AsyncExecuteJob>(
        *client, execute_code_is_mutation(operation),
        [&](AsyncExecuteJob& job) {
            job.raw = raw;
            job.operation = operation;
            job.input_reservation = std::move(copied->reservation);
            job.key = std::move(copied->key);
            job.item_id = copied->item_id;
            job.value = std::move(copied->value);
            job.set_options = *set_options;
        },
        room);
}

RequestPtr submit_async_structured_fields(NativeClient* client, std::uint32_t operation,
                                          const QuorvelinStructuredField* fields,
                                          std::size_t count) {
    if (auto refusal = client_refusal(client))
        return failed_request(std::move(*refusal));
    const auto code = core::operation_code_from_value(operation);
    if (!code || !operation_code_accepted(operation))
        return refused(unsupported_operation_text(operation));
    if (operation != QUORVELIN_OPERATION_GET && operation != QUORVELIN_OPERATION_SET &&
        operation != QUORVELIN_OPERATION_DELETE) {
        return refused("structured asynchronous ABI currently accepts only GET, SET, and DELETE");
    }
    const std::size_t required = operation == QUORVELIN_OPERATION_SET ? 2 : 1;
    auto wrong_count = [&] {
        return refused(std::format("structured {} requires exactly {} fields, got {}",
                                   core::fmt_operation_code(*code), required, count));
    };
    // A count of 0 is reported before the pointer, which it leaves unread.
    if (count == 0)
        return wrong_count();
    if (fields == nullptr)
        return refused("structured operation fields pointer must not be null");
    if (count != required)
        return wrong_count();
    auto canonical_key =
        copy_structured_field(fields, count, 0, "canonical key", StructuredFieldRole::CanonicalKey);
    if (!canonical_key)
        return failed_request(std::move(canonical_key.error()));
    std::vector<std::uint8_t> structured_value;
    if (operation == QUORVELIN_OPERATION_SET) {
        auto copied = copy_structured_field(fields, count, 1, "structured value",
                                            StructuredFieldRole::StructuredValue);
        if (!copied)
            return failed_request(std::move(copied.error()));
        structured_value = std::move(*copied);
    }
    return submit_async<AsyncStructuredFieldsJob>(*client, structured_code_is_mutation(operation),
                                                  [&](AsyncStructuredFieldsJob& job) {
                                                      job.operation = operation;
                                                      job.canonical_key = std::move(*canonical_key);
                                                      job.value = std::move(structured_value);
                                                  });
}

// An internal fault during submission becomes a handle answered with it. Every handle of a
// client, refused or not, can then be watched on the client's descriptor.
template <class Submit>
QuorvelinNativeRequest* guarded(NativeClient* client, Submit&& submit) noexcept {
    RequestPtr request;
    try {
        request = std::forward<Submit>(submit)();
    } catch (...) {
        request = failed_request(native_client_panicked_result());
    }
    if (client != nullptr)
        request->watch.attach(client->completions);
    return request.release();
}

}  // namespace
}  // namespace quorvelin::native

namespace qn = quorvelin::native;

extern "C" {

QuorvelinNativeRequest* quorvelin_client_execute_async(QuorvelinNativeClient* client,
                                                       uint32_t operation, uint32_t key_spec,
                                                       const uint8_t* key, size_t key_len,
                                                       const uint8_t* value, size_t value_len,
                                                       uint32_t condition, uint8_t has_ttl,
                                                       uint64_t ttl_ms) noexcept {
    return qn::guarded(client, [&] {
        return qn::submit_async_execute(client, operation, key_spec, key, key_len, value, value_len,
                                        {true, condition, has_ttl, ttl_ms}, {}, false);
    });
}

QuorvelinNativeRequest* quorvelin_client_execute_raw_async(
    QuorvelinNativeClient* client, uint32_t operation, const uint8_t* item_id, size_t item_id_len,
    const uint8_t* value, size_t value_len, uint32_t condition, uint8_t has_ttl,
    uint64_t ttl_ms) noexcept {
    return qn::guarded(client, [&] {
        // Raw mode ignores key_spec.
        return qn::submit_async_execute(client, operation, QUORVELIN_KEY_SPEC_BYTES, item_id,
                                        item_id_len, value, value_len,
                                        {true, condition, has_ttl, ttl_ms}, {}, true);
    });
}

QuorvelinNativeRequest* quorvelin_client_execute_with_options_async(
    QuorvelinNativeClient* client, uint32_t operation, uint32_t key_spec, const uint8_t* key,
    size_t key_len, const uint8_t* value, size_t value_len, uint8_t set_flags,
    uint64_t ttl_ms) noexcept {
    return qn::guarded(client, [&] {
        return qn::submit_async_execute(client, operation, key_spec, key, key_len, value, value_len,
                                        {}, {true, set_flags, ttl_ms}, false);
    });
}

QuorvelinNativeRequest* quorvelin_client_execute_with_options_try_async(
    QuorvelinNativeClient* client, uint32_t operation, uint32_t key_spec, const uint8_t* key,
    size_t key_len, const uint8_t* value, size_t value_len, uint8_t set_flags,
    uint64_t ttl_ms) noexcept {
    return qn::guarded(client, [&] {
        return qn::submit_async_execute(client, operation, key_spec, key, key_len, value, value_len,
                                        {}, {true, set_flags, ttl_ms}, false,
                                        qn::QueueRoom::Refuse);
    });
}

QuorvelinNativeRequest* quorvelin_client_execute_structured_fields_async(
    QuorvelinNativeClient* client, uint32_t operation, const QuorvelinStructuredField* fields,
    size_t count) noexcept {
    return qn::guarded(client, [&] {
        return qn::submit_async_structured_fields(client, operation, fields, count);
    });
}

}  // extern "C"

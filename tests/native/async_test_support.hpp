/*
 * Lets a test drive request handles with no worker thread answering in between. HandFedRequest
 * ties a shared admission and a reply channel to one pending handle, so the test chooses the
 * admission state, the result and the moment it arrives. HandDrainedClient keeps the receiving end
 * of a real client's job queue, and the test takes each job from it. Results are flattened into
 * Record values, which compare whole against the expected constants.
 */
#pragma once

// Request handles without a worker: a handle whose reply channel the test feeds by hand,
// and a client whose queue the test drains itself.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/native/client/native_client.hpp"
#include "quorvelin/native/client/worker_job.hpp"
#include "quorvelin/native/exports/native_request.hpp"
#include "quorvelin/runtime/job_queue.hpp"

namespace quorvelin::native::test {

// A request's states as the C interface reports them.
inline constexpr std::uint32_t kReady = QUORVELIN_REQUEST_STATE_READY;
inline constexpr std::uint32_t kPending = QUORVELIN_REQUEST_STATE_PENDING;

struct ResultFree {
    void operator()(NativeResult* result) const noexcept { delete result; }
};
using ResultPtr = std::unique_ptr<NativeResult, ResultFree>;

// Copies by range, so zero bytes inside the data are kept and empty data gives an empty string.
inline std::string text_of(const NativeResult& result) {
    return {result.data.begin(), result.data.end()};
}

// What a record reports, compared as one value.
struct Record {
    // The field order is what the brace initializers of the constants and of record_of rely on.
    // Three of the four are the same integer type, so a swap would still compile.
    std::uint32_t status;
    std::uint32_t kind;
    std::uint32_t category;
    std::string text;
    bool operator==(const Record&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Record& r) {
        return out << "(" << r.status << ", " << r.kind << ", " << r.category << ", \"" << r.text
                   << "\")";
    }
};

inline const Record kCreatedRecord{2, 4, 0, ""};

inline Record record_of(const NativeResult& result) {
    return {result.status, result.kind, result.error_category, text_of(result)};
}
// Takes ownership: the result is deleted on return, while the Record keeps its own copy of the
// text. The pointer must not be null.
inline Record take_record(NativeResult* result) {
    ResultPtr owned(result);
    return record_of(*owned);
}

inline const Record kCanceled{4, 11, 9, "request canceled"};
inline const Record kUnknownAfterCancel{5, 12, 10,
                                        "mutation outcome is unknown after cancellation"};
// Shares its three numbers with kUnknownAfterCancel, so only the text tells the two outcomes
// apart.
inline const Record kUnknownAfterTimeout{5, 12, 10,
                                         "mutation outcome is unknown after request timeout"};
inline const Record kWaitTimedOut{3, 0, 3, "request wait timed out"};
inline const Record kChannelClosed{3, 0, 12, "request completion channel closed"};
inline const Record kAlreadyConsumed{3, 0, 12, "request result was already consumed"};

struct RequestFree {
    void operator()(NativeRequest* request) const noexcept {
        quorvelin_client_request_free(request);
    }
};
using RequestPtr = std::unique_ptr<NativeRequest, RequestFree>;

// A Pending handle with the job's side in the test's hands.
struct HandFedRequest {
    // The admission is shared with the handle, so a later set_admission is seen through it. The
    // handle is released and adopted again because RequestPtr has its own deleter.
    explicit HandFedRequest(bool mutation, AdmissionState state = AdmissionState::Queued)
        : admission(std::make_shared<RequestAdmission>(mutation, state)) {
        auto [tx, rx] = runtime::make_reply_channel<NativeResult>();
        sender.emplace(std::move(tx));
        request.reset(pending_request(admission, std::move(rx)).release());
    }
    void set_admission(AdmissionState state) { admission->state.store(state); }
    // Works once: the exchange empties the sender before sending, so a second reply, or one after
    // close, fails the first assertion. A failed assertion returns from this function only, and
    // the calling test runs on.
    void reply(NativeResult result) {
        ASSERT_TRUE(sender);
        ASSERT_TRUE(std::exchange(sender, std::nullopt)->send(std::move(result)));
    }
    // Drops the sender unused, so the channel ends without a result. After reply there is nothing
    // left to drop.
    void close() { sender.reset(); }
    NativeRequest* get() const { return request.get(); }

    // Members are destroyed in reverse order, so the request is freed while the sender and the
    // admission still exist.
    SharedAdmission admission;
    std::optional<ReplySender> sender;
    RequestPtr request;
};

// A synchronous PING job whose reply channel the test keeps, for the test to queue itself.
inline WorkerJob ping_job(ReplySender reply) {
    return WorkerJob{ExecuteJob{
        .raw = true,
        .operation = QUORVELIN_OPERATION_PING,
        .input_reservation = {},
        .key = {},
        .item_id = {},
        .value = {},
        .reply = std::move(reply),
        .set_options = {},
    }};
}

// A client whose worker thread ends at once: the test takes the jobs off the queue.
struct HandDrainedClient {
    explicit HandDrainedClient(std::uint64_t request_timeout_ms = 60'000,
                               std::uint64_t budget_limit = 1 << 20)
        : budget(core::new_request_budget(budget_limit)) {
        auto [tx, rx] = runtime::make_job_queue<WorkerJob>(WORKER_QUEUE_CAPACITY);
        jobs.emplace(std::move(rx));
        client = std::make_unique<NativeClient>(
            runtime::NamedThread::start("hand-drained", [] {}).value(), std::move(tx), budget,
            std::make_shared<std::atomic<bool>>(false),
            std::make_shared<std::atomic<std::uint32_t>>(0u),
            core::TimeoutDuration::from_milliseconds(request_timeout_ms));
    }
    // Does not wait: nullopt means that no job could be taken at this moment.
    std::optional<WorkerJob> next_job() {
        auto job = jobs->try_receive();
        if (!job)
            return std::nullopt;
        return std::move(*job);
    }

    // The constructor passes the budget on to the client, and the client, declared last, is
    // destroyed first, while the queue's receiver still exists.
    std::shared_ptr<core::RequestBudget> budget;
    std::optional<runtime::JobReceiver<WorkerJob>> jobs;
    std::unique_ptr<NativeClient> client;
};

}  // namespace quorvelin::native::test

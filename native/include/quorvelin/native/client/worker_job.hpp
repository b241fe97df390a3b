#pragma once

// The jobs a client's worker runs. Each owns its inputs (copied once by the export) and,
// except Shutdown, the sending end of its one-slot reply channel.

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/key/item_id.hpp"
#include "quorvelin/core/namespace/namespace_policy.hpp"
#include "quorvelin/core/request/set_options.hpp"
#include "quorvelin/native/admission/request_admission.hpp"
#include "quorvelin/native/records/native_result.hpp"
#include "quorvelin/runtime/clock.hpp"
#include "quorvelin/runtime/reply_channel.hpp"

namespace quorvelin::native {

using ReplySender = runtime::ReplySender<NativeResult>;
using ReplyReceiver = runtime::ReplyReceiver<NativeResult>;

// Tag 0.
struct ExecuteJob {
    bool raw = false;
    std::uint32_t operation = 0;
    core::RequestBudgetReservation input_reservation;
    std::vector<std::uint8_t> key;  // a canonical key; with `raw`, unread (see item_id)
    core::ItemId item_id;           // with `raw` on an item: the key, read by the export
    std::vector<std::uint8_t> value;
    ReplySender reply;
    core::SetOptions set_options{};
};

// Tag 1.
struct StructuredFieldsJob {
    std::uint32_t operation = 0;
    std::vector<std::uint8_t> canonical_key;
    std::vector<std::uint8_t> value;  // CBOR; empty for GET
    ReplySender reply;
    core::SetOptions set_options{};
};

// Tag 2.
struct ScopedExecuteJob {
    std::uint32_t operation = 0;
    std::uint64_t namespace_id = 0;
    core::RequestBudgetReservation input_reservation;
    std::vector<std::uint8_t> item_id;
    std::vector<std::uint8_t> value;
    ReplySender reply;
    core::SetOptions set_options{};
};

// Tag 3: an execute request whose key is already converted (canonical key or item ID).
struct AsyncExecuteJob {
    bool raw = false;
    std::uint32_t operation = 0;
    core::RequestBudgetReservation input_reservation;
    SharedAdmission admission;
    std::vector<std::uint8_t> key;  // as ExecuteJob's
    core::ItemId item_id;
    std::vector<std::uint8_t> value;
    core::SetOptions set_options{};
    ReplySender reply;
};

// Tag 4.
struct AsyncStructuredFieldsJob {
    std::uint32_t operation = 0;
    SharedAdmission admission;
    std::vector<std::uint8_t> canonical_key;
    std::vector<std::uint8_t> value;
    ReplySender reply;
};

// Tag 5.
struct OpenNamespaceJob {
    bool create_if_missing = false;
    std::vector<std::uint8_t> name;
    std::optional<core::NamespacePolicy> policy;  // only with create_if_missing
    ReplySender reply;
};

// Tag 6.
struct UpdateNamespacePolicyJob {
    std::uint64_t namespace_id = 0;
    std::uint64_t expected_revision = 0;
    ReplySender reply;
    core::NamespacePolicy policy{};
};

// Tag 7.
struct DeleteNamespaceJob {
    std::uint64_t namespace_id = 0;
    std::uint64_t expected_revision = 0;
    ReplySender reply;
};

// Tag 8.
struct ShutdownJob {};

// The variant index is the job's tag.
struct WorkerJob {
    using Payload = std::variant<ExecuteJob, StructuredFieldsJob, ScopedExecuteJob, AsyncExecuteJob,
                                 AsyncStructuredFieldsJob, OpenNamespaceJob,
                                 UpdateNamespacePolicyJob, DeleteNamespaceJob, ShutdownJob>;
    Payload payload;
    // The caller's own deadline for a synchronous job: past it nobody waits for the
    // reply, so the worker ends the job there rather than keep the next one waiting.
    runtime::Instant deadline = runtime::Instant::max();

    std::uint8_t tag() const noexcept { return static_cast<std::uint8_t>(payload.index()); }
};

// Drops a job that will not run. Everything it holds (its reservation first of all) goes
// back before its reply channel closes, so a caller that finds the channel closed also
// finds its bytes released, whatever the order of the job's fields.
template <class Job>
void drop_unrun(Job& job) {
    ReplySender reply = std::move(job.reply);
    { const Job released = std::move(job); }
}

}  // namespace quorvelin::native

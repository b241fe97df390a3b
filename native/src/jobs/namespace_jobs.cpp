/*
 * Runs the jobs that name their namespace explicitly: item and experimental operations inside one
 * namespace, and opening, updating or deleting a namespace. Each job awaits a core call and turns
 * its answer into a record. The three administrative jobs fold errors into the NativeResult, while
 * scoped_execute_job returns them as a ClientError for its caller to handle. Open and update
 * answer with the encoded namespace descriptor through descriptor_result.
 */
#include <format>
#include <utility>

#include "quorvelin/core/experimental/experimental_stats.hpp"
#include "quorvelin/core/experimental/experimental_sync.hpp"
#include "quorvelin/core/key/item_id.hpp"
#include "quorvelin/core/namespace/namespace_admin.hpp"
#include "quorvelin/core/namespace/namespace_descriptor.hpp"
#include "quorvelin/core/namespace/namespace_open.hpp"
#include "quorvelin/native/jobs/input_room.hpp"
#include "quorvelin/native/jobs/item_requests.hpp"
#include "quorvelin/native/jobs/job_bodies.hpp"

namespace quorvelin::native {
namespace {

using ScopedOutcome = std::expected<NativeResult, core::ClientError>;

// The descriptor the server returned, in its one encoded form, as a record's data.
NativeResult descriptor_result(const core::NamespaceDescriptor& descriptor, ResultStatus status,
                               ResultKind kind) {
    // The server has already answered by now, so an encoding failure reports an error for an open
    // or update that did succeed.
    auto encoded = core::encode_namespace_descriptor(descriptor);
    if (!encoded) {
        return client_error_result(core::configuration_error(
            "namespace_descriptor",
            std::format("namespace descriptor encoding failed: {}",
                        core::fmt_operation_request_error(encoded.error()))));
    }
    NativeResult result = value_result(std::move(*encoded));
    // Set after value_result has built the record, so the caller's status and kind replace the
    // ones it chose.
    result.status = status;
    result.kind = kind;
    return result;
}

runtime::Task<ScopedOutcome> scoped_operation(const core::ConnectedClient& client,
                                              ScopedExecuteJob& job, core::CountedBytes value) {
    // The experimental operations come first because they work on the namespace alone: job.item_id
    // is not read for them, so it need not be valid.
    switch (job.operation) {
        case QUORVELIN_OPERATION_EXPERIMENTAL_STATS: {
            auto report =
                co_await core::experimental_stats_in_namespace(client.core, job.namespace_id);
            if (!report)
                co_return std::unexpected(std::move(report.error()));
            co_return value_result(std::move(*report).take_bytes());
        }
        case QUORVELIN_OPERATION_EXPERIMENTAL_SYNC: {
            auto synced =
                co_await core::experimental_sync_in_namespace(client.core, job.namespace_id);
            if (!synced)
                co_return std::unexpected(std::move(synced.error()));
            co_return done_result();
        }
        default:
            break;
    }
    // Tested before the item ID is decoded, so an unsupported code such as ping is reported as an
    // operation error even when the item ID is malformed too.
    if (!is_exact_item_operation(job.operation)) {
        co_return std::unexpected(core::configuration_error(
            "operation",
            "unsupported namespace-scoped operation from the generated Smithy contract"));
    }
    auto item_id = core::item_id_from_bytes(job.item_id);
    if (!item_id)
        co_return std::unexpected(std::move(item_id.error()));
    // The namespace is passed along explicitly, so the client's selected namespace is not
    // consulted.
    co_return co_await exact_item_operation(client, job.operation, job.namespace_id, *item_id,
                                            std::move(value), job.set_options);
}

}  // namespace

// The input counts as raw here, so a SET's share is not trimmed, while an operation without set
// options gives its share up before the request starts. Trimming has to come before the share is
// moved into the CountedBytes. The job is held by reference and must outlive the task.
JobTask<ScopedOutcome> scoped_execute_job(const core::ConnectedClient& client,
                                          ScopedExecuteJob& job) {
    // The input's share goes with the value: a SET hands it to its frame, which carries the
    // item ID and the value and so counts their bytes once.
    trim_input_share(job.operation, true, job.input_reservation);
    co_return co_await scoped_operation(
        client, job, core::CountedBytes(std::move(job.value), std::move(job.input_reservation)));
}

// The name and policy are moved out of the job, so the same job cannot be run twice.
JobTask<NativeResult> namespace_open_job(const core::ConnectedClient& client,
                                         OpenNamespaceJob& job) {
    auto opened = co_await core::namespace_open(client.core, std::move(job.name),
                                                job.create_if_missing, std::move(job.policy));
    if (!opened)
        co_return client_error_result(std::move(opened.error()));
    // Both successes carry the descriptor; status and kind tell them apart. With create_if_missing
    // set, a name that had to be created gives MUTATION_OUTCOME and CREATED, and one that already
    // existed gives OK and DONE.
    if (opened->created) {
        co_return descriptor_result(opened->descriptor, QUORVELIN_RESULT_STATUS_MUTATION_OUTCOME,
                                    QUORVELIN_RESULT_KIND_CREATED);
    }
    co_return descriptor_result(opened->descriptor, QUORVELIN_RESULT_STATUS_OK,
                                QUORVELIN_RESULT_KIND_DONE);
}

JobTask<NativeResult> namespace_policy_update_job(const core::ConnectedClient& client,
                                                  UpdateNamespacePolicyJob& job) {
    auto updated = co_await core::namespace_update_policy(client.core, job.namespace_id,
                                                          job.expected_revision, job.policy);
    if (!updated)
        co_return client_error_result(std::move(updated.error()));
    // The answer carries the descriptor as it stands after the update, so the caller need not open
    // the namespace again to see it.
    co_return descriptor_result(*updated, QUORVELIN_RESULT_STATUS_OK, QUORVELIN_RESULT_KIND_VALUE);
}

JobTask<NativeResult> namespace_delete_job(const core::ConnectedClient& client,
                                           DeleteNamespaceJob& job) {
    // The operation itself clears the selection, and only when it still names this one.
    auto deleted =
        co_await core::namespace_delete(client.core, job.namespace_id, job.expected_revision);
    // Success is reported without data: whatever the core returns beyond the error is dropped.
    if (!deleted)
        co_return client_error_result(std::move(deleted.error()));
    co_return done_result();
}

}  // namespace quorvelin::native

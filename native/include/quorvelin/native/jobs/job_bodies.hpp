#pragma once

// The worker's job bodies. Each runs on the worker's runtime with the connected client and
// ends in one record; the job loop sends it (the bodies never touch the reply sender).

#include <expected>

#include "quorvelin/core/client/connect.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/native/client/worker_job.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::native {

template <class T>
using JobTask = runtime::Task<T>;

// Item operations.
JobTask<NativeResult> execute_job(const core::ConnectedClient& client, ExecuteJob& job);
JobTask<NativeResult> structured_fields_job(const core::ConnectedClient& client,
                                            StructuredFieldsJob& job);
// A ClientError here becomes client_error_result in the loop.
JobTask<std::expected<NativeResult, core::ClientError>> scoped_execute_job(
    const core::ConnectedClient& client, ScopedExecuteJob& job);

// Namespaces.
JobTask<NativeResult> namespace_open_job(const core::ConnectedClient& client,
                                         OpenNamespaceJob& job);
JobTask<NativeResult> namespace_policy_update_job(const core::ConnectedClient& client,
                                                  UpdateNamespacePolicyJob& job);
JobTask<NativeResult> namespace_delete_job(const core::ConnectedClient& client,
                                           DeleteNamespaceJob& job);

// Asynchronous requests, already admitted: the synchronous bodies, taking the inputs and
// leaving the admission and the reply sender in the job for the loop to settle and deliver.
JobTask<NativeResult> admitted_job_body(const core::ConnectedClient& client, AsyncExecuteJob& job);
JobTask<NativeResult> admitted_job_body(const core::ConnectedClient& client,
                                        AsyncStructuredFieldsJob& job);

}  // namespace quorvelin::native

#pragma once

#include <coroutine>
#include <expected>
#include <memory>

#include "quorvelin/core/client/client_core.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/namespace/namespace_id.hpp"
#include "quorvelin/core/namespace/namespace_policy.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::core {

// The selected namespace ID, 0 when none is selected.
NamespaceId selected_namespace(const ClientCore& core);
// Makes `namespace_id` the selection, whatever was selected before.
void select_namespace(ClientCore& core, NamespaceId namespace_id);
// Drops the selection only when it still is `namespace_id`.
void clear_selected_namespace(ClientCore& core, NamespaceId namespace_id);

using NamespaceResolutionResult = std::expected<NamespaceId, ClientError>;

// The awaitable of resolve_selected_namespace. Every operation resolves first, so a
// namespace already selected is read straight from the word in await_ready: no frame, no
// lock, no suspension, and the client's reference count is not touched. Only a resolution
// that finds none selected, or one that finds others still queued for the open (they
// resume one by one once it ends), copies the reference into the opening task, which is
// owned here, so destroying a suspended awaiter abandons it like any task. The awaiter
// refers to the caller's reference: await it in the expression that made it, or use task().
class [[nodiscard]] NamespaceResolution {
  public:
    explicit NamespaceResolution(const std::shared_ptr<ClientCore>& core) noexcept : core_(&core) {}

    // Queued behind the resolutions still waiting, so requests go on in the order they
    // began: a pipelined connection sends them in that order.
    bool await_ready() noexcept {
        const SelectedNamespace& state = (*core_)->selected_namespace();
        const NamespaceId selected = state.namespace_id.load(std::memory_order_relaxed);
        if (selected == 0 || state.open_lock.is_locked()) {
            return false;
        }
        selected_ = selected;
        return true;
    }
    bool await_suspend(std::coroutine_handle<> awaiting);
    NamespaceResolutionResult await_resume();

    // For drivers that take a task (block_on): the same resolution as a task of its own.
    runtime::Task<NamespaceResolutionResult> task() &&;
    // Resolves on the calling thread, driving `runtime` only when there is an open to run.
    template <class Runtime>
    NamespaceResolutionResult block_on(Runtime& runtime) && {
        if (await_ready()) {
            return await_resume();
        }
        return runtime.block_on(std::move(*this).task());
    }

  private:
    const std::shared_ptr<ClientCore>* core_;
    NamespaceId selected_ = 0;
    runtime::Task<NamespaceResolutionResult> opening_;
};

// The namespace the client works in. The first resolution opens (and if need be creates)
// the configured namespace; resolutions that find none selected meanwhile, or find others
// still waiting, wait for that one open in the order they came, with no deadline of their
// own, and then use its result. A failed open is not remembered: the next resolution sends
// a new one.
NamespaceResolution resolve_selected_namespace(const std::shared_ptr<ClientCore>& core);

}  // namespace quorvelin::core

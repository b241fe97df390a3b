/*
 * Keeps the client's selected namespace as one atomic word, where zero means none, and opens the
 * configured namespace when a caller needs one and none is selected. Awaiting a resolution either
 * yields the ID it already holds or runs open_selected_namespace, whose call to namespace_open
 * stores the selection that later callers find.
 */
#include "quorvelin/core/namespace/selected_namespace.hpp"

#include <vector>

#include "quorvelin/core/namespace/namespace_open.hpp"

namespace quorvelin::core {

// The word publishes nothing but itself, so relaxed ordering is enough.
NamespaceId selected_namespace(const ClientCore& core) {
    return core.selected_namespace().namespace_id.load(std::memory_order_relaxed);
}

void select_namespace(ClientCore& core, NamespaceId namespace_id) {
    core.selected_namespace().namespace_id.store(namespace_id, std::memory_order_relaxed);
}

void clear_selected_namespace(ClientCore& core, NamespaceId namespace_id) {
    // Clears the word only if it still holds this ID: clearing 7 after 9 was selected leaves 9 in
    // place.
    NamespaceId expected = namespace_id;
    core.selected_namespace().namespace_id.compare_exchange_strong(expected, 0,
                                                                   std::memory_order_relaxed);
}

namespace {

// The way when none was selected as the resolution began.
runtime::Task<NamespaceResolutionResult> open_selected_namespace(std::shared_ptr<ClientCore> core) {
    SelectedNamespace& state = core->selected_namespace();
    const runtime::AsyncMutex::Guard opening = co_await state.open_lock.lock();
    // Looks again under the lock. Of several tasks that saw no selection, the first opens the
    // namespace and stores its ID before it lets go; the others return that ID without a second
    // request.
    if (const NamespaceId selected = selected_namespace(*core); selected != 0) {
        co_return selected;
    }
    std::vector<std::uint8_t> name(state.configured_name.begin(), state.configured_name.end());
    auto opened = co_await namespace_open(core, std::move(name), true, state.configured_policy);
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    co_return opened->descriptor.namespace_id;
}

// Owns its reference, since the task may outlive the caller's.
runtime::Task<NamespaceResolutionResult> drive(std::shared_ptr<ClientCore> core) {
    co_return co_await resolve_selected_namespace(core);
}

}  // namespace

bool NamespaceResolution::await_suspend(std::coroutine_handle<> awaiting) {
    opening_ = open_selected_namespace(*core_);
    return runtime::Task<NamespaceResolutionResult>::Awaiter{opening_.handle()}.await_suspend(
        awaiting);
}

NamespaceResolutionResult NamespaceResolution::await_resume() {
    // Zero means that await_suspend started the opening task, so the result is taken from there.
    if (selected_ != 0) {
        return selected_;
    }
    return opening_.take_result();
}

runtime::Task<NamespaceResolutionResult> NamespaceResolution::task() && {
    return drive(*core_);
}

NamespaceResolution resolve_selected_namespace(const std::shared_ptr<ClientCore>& core) {
    return NamespaceResolution(core);
}

}  // namespace quorvelin::core

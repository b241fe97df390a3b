#include "quorvelin/runtime/completion_runtime.hpp"

#include <sys/eventfd.h>

#include <cstdint>

#include "quorvelin/runtime/errors.hpp"

namespace quorvelin::runtime {

namespace {

// User data of cancellation requests; operation addresses are never this small.
constexpr std::uint64_t kCancelTag = 1;
constexpr auto kShutdownDrainLimit = std::chrono::seconds(5);
constexpr auto kShutdownDrainStep = std::chrono::milliseconds(10);

std::uint64_t tag_of(const detail::RingOperation& operation) noexcept {
    return reinterpret_cast<std::uintptr_t>(&operation);
}

}  // namespace

std::expected<std::unique_ptr<CompletionRuntime>, std::error_code> CompletionRuntime::create(
    unsigned entries) {
    UniqueFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake.valid())
        return std::unexpected(last_error());
    std::unique_ptr<CompletionRuntime> runtime(new CompletionRuntime(std::move(wake)));
    int result = io_uring_queue_init(entries, &runtime->ring_, IORING_SETUP_COOP_TASKRUN);
    if (result == -EINVAL)
        result = io_uring_queue_init(entries, &runtime->ring_, 0);
    if (result < 0)
        return std::unexpected(ring_error(result));
    runtime->ring_ready_ = true;
    runtime->arm_wake();
    return runtime;
}

CompletionRuntime::CompletionRuntime(UniqueFd wake) noexcept
    : Scheduler(RuntimeKind::Completion), wake_(std::move(wake)) {}

CompletionRuntime::~CompletionRuntime() {
    destroy_spawned();
    stop_blocking_pool();
    if (ring_ready_) {
        cancel_all_and_drain();
        io_uring_queue_exit(&ring_);
    }
}

io_uring_sqe* CompletionRuntime::next_entry() noexcept {
    io_uring_sqe* entry = io_uring_get_sqe(&ring_);
    if (entry == nullptr) {
        // A full submission queue: hand it to the kernel to make room.
        io_uring_submit(&ring_);
        entry = io_uring_get_sqe(&ring_);
    }
    return entry;
}

io_uring_sqe& CompletionRuntime::prepare(detail::RingOperation& operation) {
    io_uring_sqe* entry = next_entry();
    if (entry == nullptr)
        internal_fault("io_uring submission queue exhausted");
    io_uring_sqe_set_data64(entry, tag_of(operation));
    ++in_flight_count_;
    return *entry;
}

void CompletionRuntime::arm_wake() {
    wake_operation_.buffer.resize(sizeof(std::uint64_t));
    io_uring_sqe& entry = prepare(wake_operation_);
    io_uring_prep_read(&entry, wake_.get(), wake_operation_.buffer.data(),
                       static_cast<unsigned>(wake_operation_.buffer.size()), 0);
}

void CompletionRuntime::signal_remote() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
}

CompletionRuntime::OperationAwaiter::~OperationAwaiter() {
    if (operation_ && !operation_->completed)
        runtime_.abandon(std::move(operation_));
}

void CompletionRuntime::abandon(std::unique_ptr<detail::RingOperation> operation) noexcept {
    operation->waiter = nullptr;
    operation->abandoned = true;
    if (io_uring_sqe* entry = next_entry()) {
        io_uring_prep_cancel64(entry, tag_of(*operation), 0);
        io_uring_sqe_set_data64(entry, kCancelTag);
    }
    // Without an entry the operation still completes on its own; either way the
    // runtime frees it when its completion arrives.
    static_cast<void>(operation.release());
}

void CompletionRuntime::complete(io_uring_cqe& completion) noexcept {
    const std::uint64_t tag = io_uring_cqe_get_data64(&completion);
    if (tag == kCancelTag)
        return;
    auto* operation = reinterpret_cast<detail::RingOperation*>(static_cast<std::uintptr_t>(tag));
    --in_flight_count_;
    operation->result = completion.res;
    operation->completed = true;
    if (operation == &wake_operation_) {
        drain_remote();
        wake_operation_.completed = false;
        if (!stopping_)
            arm_wake();
        return;
    }
    if (operation->abandoned) {
        delete operation;
        return;
    }
    if (operation->waiter != nullptr)
        schedule_local(*operation->waiter);
}

void CompletionRuntime::collect() noexcept {
    io_uring_cqe* completion = nullptr;
    unsigned head = 0;
    unsigned count = 0;
    io_uring_for_each_cqe(&ring_, head, completion) {
        complete(*completion);
        ++count;
    }
    io_uring_cq_advance(&ring_, count);
}

void CompletionRuntime::poll_io(std::optional<Clock::duration> timeout) {
    if (timeout && *timeout <= Clock::duration::zero()) {
        io_uring_submit(&ring_);
    } else {
        __kernel_timespec wait{};
        __kernel_timespec* wait_pointer = nullptr;
        if (timeout) {
            wait = as_timespec<__kernel_timespec>(*timeout);
            wait_pointer = &wait;
        }
        io_uring_cqe* completion = nullptr;
        // -ETIME (the timeout) and -EINTR just end the wait.
        io_uring_submit_and_wait_timeout(&ring_, &completion, 1, wait_pointer, nullptr);
    }
    collect();
}

void CompletionRuntime::cancel_all_and_drain() noexcept {
    stopping_ = true;
    // Cancel everything still on the ring, then collect until nothing is left.
    if (io_uring_sqe* entry = next_entry()) {
        io_uring_prep_cancel64(entry, 0, IORING_ASYNC_CANCEL_ANY);
        io_uring_sqe_set_data64(entry, kCancelTag);
    }
    const Instant give_up = Clock::now() + kShutdownDrainLimit;
    while (in_flight_count_ > 0 && Clock::now() < give_up)
        poll_io(kShutdownDrainStep);
}

}  // namespace quorvelin::runtime

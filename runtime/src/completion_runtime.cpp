#include "quorvelin/runtime/completion_runtime.hpp"

#include <poll.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

#include "quorvelin/runtime/errors.hpp"

namespace quorvelin::runtime {

namespace {

// User data of cancellation requests; operation addresses are never this small.
constexpr std::uint64_t kCancelTag = 1;
constexpr auto kShutdownDrainLimit = std::chrono::seconds(5);
constexpr auto kShutdownDrainStep = std::chrono::milliseconds(10);

// Multishot operations are tagged with their address plus this bit (addresses of
// operations are aligned, so the bit is free).
constexpr std::uint64_t kMultishotBit = 1;
constexpr unsigned kMaxProvidedBuffers = 32'768;

std::uint64_t tag_of(const detail::RingOperation& operation) noexcept {
    return reinterpret_cast<std::uintptr_t>(&operation);
}

std::uint64_t tag_of(const detail::MultishotOperation& operation) noexcept {
    return reinterpret_cast<std::uintptr_t>(&operation) | kMultishotBit;
}

}  // namespace

std::expected<std::unique_ptr<CompletionRuntime>, std::error_code> CompletionRuntime::create(
    unsigned entries) {
    auto wake = RemoteWake::create();
    if (!wake)
        return std::unexpected(wake.error());
    std::unique_ptr<CompletionRuntime> runtime(new CompletionRuntime(std::move(*wake)));
    int result = io_uring_queue_init(entries, &runtime->ring_, IORING_SETUP_COOP_TASKRUN);
    if (result == -EINVAL)
        result = io_uring_queue_init(entries, &runtime->ring_, 0);
    if (result < 0)
        return std::unexpected(ring_error(result));
    runtime->ring_ready_ = true;
    runtime->arm_wake();
    return runtime;
}

CompletionRuntime::CompletionRuntime(std::shared_ptr<const RemoteWake> wake) noexcept
    : Scheduler(RuntimeKind::Completion, std::move(wake)) {}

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
    io_uring_sqe& entry = prepare(wake_operation_);
    if (wake_by_read_) {
        wake_operation_.buffer.resize(sizeof(std::uint64_t));
        io_uring_prep_read(&entry, remote_wake_fd(), wake_operation_.buffer.data(),
                           static_cast<unsigned>(wake_operation_.buffer.size()), 0);
        return;
    }
    // Polled, never read back: each write to the eventfd completes the poll once more,
    // with no read to run and nothing to submit again. The count it keeps means nothing.
    io_uring_prep_poll_multishot(&entry, remote_wake_fd(), POLLIN);
}

void CompletionRuntime::complete_wake(const io_uring_cqe& completion) noexcept {
    woken_ = true;
    if ((completion.flags & IORING_CQE_F_MORE) != 0) {
        return;
    }
    --in_flight_count_;
    // A kernel without multishot polls refuses it: reads take its place.
    if (completion.res == -EINVAL) {
        wake_by_read_ = true;
    }
    if (!stopping_) {
        arm_wake();
    }
}

CompletionRuntime::OperationAwaiter::~OperationAwaiter() {
    if (operation_ && !operation_->completed)
        runtime_.abandon(std::move(operation_));
}

void CompletionRuntime::cancel(std::uint64_t tag) noexcept {
    if (io_uring_sqe* entry = next_entry()) {
        io_uring_prep_cancel64(entry, tag, 0);
        io_uring_sqe_set_data64(entry, kCancelTag);
    }
}

void CompletionRuntime::abandon(std::unique_ptr<detail::RingOperation> operation) noexcept {
    operation->waiter = nullptr;
    operation->abandoned = true;
    cancel(tag_of(*operation));
    // Without an entry the operation still completes on its own; either way the
    // runtime frees it when its completion arrives.
    static_cast<void>(operation.release());
}

void CompletionRuntime::abandon(std::unique_ptr<detail::MultishotOperation> operation) noexcept {
    operation->waiter = nullptr;
    operation->abandoned = true;
    operation->completions.clear();
    cancel(tag_of(*operation));
    // Freed with its buffers when its last completion arrives.
    static_cast<void>(operation.release());
}

CompletionRuntime::Multishot::~Multishot() {
    if (operation_ && operation_->armed)
        runtime_.abandon(std::move(operation_));
}

io_uring_sqe& CompletionRuntime::Multishot::arm() {
    if (operation_->armed)
        internal_fault("multishot operation armed twice");
    io_uring_sqe* entry = runtime_.next_entry();
    if (entry == nullptr)
        internal_fault("io_uring submission queue exhausted");
    io_uring_sqe_set_data64(entry, tag_of(*operation_));
    operation_->armed = true;
    ++runtime_.in_flight_count_;
    return *entry;
}

std::expected<std::unique_ptr<ProvidedBuffers>, std::error_code> CompletionRuntime::provide_buffers(
    unsigned count, std::size_t size) {
    if (count == 0 || count > kMaxProvidedBuffers || (count & (count - 1)) != 0 || size == 0 ||
        size > std::numeric_limits<unsigned>::max()) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    // Pages are only backed once the kernel writes into them: a buffer sized for the
    // largest datagram costs what the datagrams it held did.
    void* memory = ::mmap(nullptr, count * size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED)
        return std::unexpected(last_error());
    // Group ids are reused after they were let go; one still taken is skipped.
    int result = -EEXIST;
    io_uring_buf_ring* buffers = nullptr;
    std::uint16_t group = 0;
    for (unsigned attempt = 0; attempt <= std::numeric_limits<std::uint16_t>::max() &&
                               buffers == nullptr && result == -EEXIST;
         ++attempt) {
        group = next_buffer_group_++;
        buffers = io_uring_setup_buf_ring(&ring_, count, group, 0, &result);
    }
    if (buffers == nullptr) {
        ::munmap(memory, count * size);
        return std::unexpected(ring_error(result));
    }
    std::unique_ptr<ProvidedBuffers> provided(
        new ProvidedBuffers(ring_, *buffers, group, count, size, static_cast<std::byte*>(memory)));
    for (unsigned id = 0; id < count; ++id) {
        const std::span<std::byte> buffer = provided->buffer(static_cast<std::uint16_t>(id));
        io_uring_buf_ring_add(buffers, buffer.data(), static_cast<unsigned>(size),
                              static_cast<unsigned short>(id), io_uring_buf_ring_mask(count),
                              static_cast<int>(id));
    }
    io_uring_buf_ring_advance(buffers, static_cast<int>(count));
    return provided;
}

ProvidedBuffers::~ProvidedBuffers() {
    io_uring_free_buf_ring(&ring_, &buffers_, count_, group_);
    ::munmap(memory_, count_ * size_);
}

void ProvidedBuffers::give_back(std::uint16_t id) noexcept {
    const std::span<std::byte> returned = buffer(id);
    io_uring_buf_ring_add(&buffers_, returned.data(), static_cast<unsigned>(size_), id,
                          io_uring_buf_ring_mask(count_), 0);
    io_uring_buf_ring_advance(&buffers_, 1);
}

void CompletionRuntime::complete_multishot(detail::MultishotOperation& operation,
                                           const io_uring_cqe& completion) noexcept {
    const bool last = (completion.flags & IORING_CQE_F_MORE) == 0;
    if (last) {
        operation.armed = false;
        --in_flight_count_;
    }
    if (operation.abandoned) {
        if (last)
            delete &operation;
        return;
    }
    operation.completions.push_back({completion.res, completion.flags});
    if (operation.waiter != nullptr)
        schedule_local(*operation.waiter);
}

void CompletionRuntime::complete(io_uring_cqe& completion) noexcept {
    const std::uint64_t tag = io_uring_cqe_get_data64(&completion);
    if (tag == kCancelTag)
        return;
    if ((tag & kMultishotBit) != 0) {
        const std::uintptr_t address = tag & ~kMultishotBit;
        complete_multishot(*reinterpret_cast<detail::MultishotOperation*>(address), completion);
        return;
    }
    auto* operation = reinterpret_cast<detail::RingOperation*>(static_cast<std::uintptr_t>(tag));
    if (operation == &wake_operation_) {
        complete_wake(completion);
        return;
    }
    --in_flight_count_;
    operation->result = completion.res;
    operation->completed = true;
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
    // Work from other threads runs after the tasks of this batch's I/O: a job that checks
    // its connection then finds a datagram of the same batch already handed on, not out
    // of the ring and not yet delivered.
    if (std::exchange(woken_, false)) {
        drain_remote();
    }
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

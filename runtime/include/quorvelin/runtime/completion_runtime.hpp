#pragma once

#include <liburing.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <coroutine>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "quorvelin/runtime/scheduler.hpp"
#include "quorvelin/runtime/unique_fd.hpp"

namespace quorvelin::runtime {

namespace detail {

// One operation submitted to the ring, with everything the kernel may touch (buffer,
// address, message header). It lives until its completion has been collected: an
// operation whose task is destroyed first is cancelled on the ring and handed to the
// runtime, which frees it when the completion arrives.
struct RingOperation {
    ReadyNode* waiter = nullptr;
    int result = 0;
    bool completed = false;
    bool abandoned = false;
    std::vector<std::byte> buffer;
    sockaddr_storage address{};
    socklen_t address_length = 0;
    msghdr message{};
    iovec vector{};

    // Points the message header at the buffer and the address for sendmsg or recvmsg;
    // name_length is the address's length to send to, or the room to receive one into.
    void point_message_at_buffer(socklen_t name_length) noexcept {
        vector.iov_base = buffer.data();
        vector.iov_len = buffer.size();
        message.msg_name = &address;
        message.msg_namelen = name_length;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
    }
};

}  // namespace detail

// The io_uring runtime: single-threaded, driven by the thread that owns it. Socket
// operations complete on the ring (namespace completion); timers, detached tasks,
// wakes from other threads (an eventfd read on the ring), the blocking pool and name
// resolution are as on the readiness runtime.
class CompletionRuntime final : public Scheduler {
  public:
    static constexpr unsigned kDefaultEntries = 256;
    static std::expected<std::unique_ptr<CompletionRuntime>, std::error_code> create(
        unsigned entries = kDefaultEntries);
    ~CompletionRuntime() override;

    // The completion runtime driven by the calling thread, if any.
    static CompletionRuntime* current() noexcept {
        Scheduler* scheduler = Scheduler::current();
        return scheduler != nullptr && scheduler->kind() == RuntimeKind::Completion
                   ? static_cast<CompletionRuntime*>(scheduler)
                   : nullptr;
    }

    // Operations submitted whose completions have not been collected, abandoned ones
    // included.
    std::size_t operations_in_flight() const noexcept { return in_flight_count_; }

    // A submission entry for the operation, tagged with it; the operation is tracked
    // from here until its completion. Await it with wait().
    io_uring_sqe& prepare(detail::RingOperation& operation);

    class OperationAwaiter {
      public:
        OperationAwaiter(CompletionRuntime& runtime,
                         std::unique_ptr<detail::RingOperation> operation) noexcept
            : runtime_(runtime), operation_(std::move(operation)) {}
        OperationAwaiter(const OperationAwaiter&) = delete;
        OperationAwaiter& operator=(const OperationAwaiter&) = delete;
        ~OperationAwaiter();
        bool await_ready() const noexcept { return operation_->completed; }
        void await_suspend(std::coroutine_handle<> awaiting) noexcept {
            node_.handle = awaiting;
            operation_->waiter = &node_;
        }
        // The completion's result (negative errno on failure) and the operation back.
        std::unique_ptr<detail::RingOperation> await_resume() noexcept {
            operation_->waiter = nullptr;
            return std::move(operation_);
        }

      private:
        CompletionRuntime& runtime_;
        std::unique_ptr<detail::RingOperation> operation_;
        ReadyNode node_;
    };

    OperationAwaiter wait(std::unique_ptr<detail::RingOperation> operation) noexcept {
        return OperationAwaiter(*this, std::move(operation));
    }

  protected:
    void poll_io(std::optional<Clock::duration> timeout) override;
    void signal_remote() noexcept override;

  private:
    explicit CompletionRuntime(UniqueFd wake) noexcept;
    // A free submission entry, or null when the ring has none even after submitting.
    io_uring_sqe* next_entry() noexcept;
    void arm_wake();
    void abandon(std::unique_ptr<detail::RingOperation> operation) noexcept;
    void collect() noexcept;
    void complete(io_uring_cqe& completion) noexcept;
    void cancel_all_and_drain() noexcept;

    io_uring ring_{};
    bool ring_ready_ = false;
    bool stopping_ = false;
    UniqueFd wake_;
    detail::RingOperation wake_operation_;
    std::size_t in_flight_count_ = 0;
};

}  // namespace quorvelin::runtime

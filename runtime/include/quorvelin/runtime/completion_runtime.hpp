#pragma once

#include <liburing.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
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
    // Room for the one small ancillary message a send may carry (a segment size).
    alignas(cmsghdr) std::array<std::byte, CMSG_SPACE(sizeof(std::uint64_t))> control{};

    // Points the message header at the buffer and the address for sendmsg or recvmsg;
    // name_length is the address's length to send to, or the room to receive one into.
    void point_message_at_buffer(socklen_t name_length) noexcept {
        vector.iov_base = buffer.data();
        vector.iov_len = buffer.size();
        message.msg_name = &address;
        message.msg_namelen = name_length;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = nullptr;
        message.msg_controllen = 0;
    }
};

}  // namespace detail

class CompletionRuntime;

// A group of equal receive buffers registered with the ring (a provided buffer ring): a
// receive that selects from the group takes whichever buffer is next and names it in its
// completion. A buffer taken is the owner's until give_back() returns it to the group.
// Must be destroyed on the thread driving the runtime, while the runtime exists, and
// only once no operation may still take buffers from it.
class ProvidedBuffers {
  public:
    ProvidedBuffers(const ProvidedBuffers&) = delete;
    ProvidedBuffers& operator=(const ProvidedBuffers&) = delete;
    ~ProvidedBuffers();

    std::uint16_t group() const noexcept { return group_; }
    unsigned count() const noexcept { return count_; }
    // The whole of buffer `id` (the completion says how much of it was filled).
    std::span<std::byte> buffer(std::uint16_t id) const noexcept {
        return {memory_ + std::size_t{id} * size_, size_};
    }
    void give_back(std::uint16_t id) noexcept;

  private:
    friend class CompletionRuntime;
    ProvidedBuffers(io_uring& ring, io_uring_buf_ring& buffers, std::uint16_t group, unsigned count,
                    std::size_t size, std::byte* memory) noexcept
        : ring_(ring),
          buffers_(buffers),
          group_(group),
          count_(count),
          size_(size),
          memory_(memory) {}

    io_uring& ring_;
    io_uring_buf_ring& buffers_;
    std::uint16_t group_;
    unsigned count_;
    std::size_t size_;
    std::byte* memory_;
};

namespace detail {

struct MultishotCompletion {
    int result = 0;
    std::uint32_t flags = 0;  // IORING_CQE_F_*; without IORING_CQE_F_MORE it is the last
};

// One submission that completes many times (a multishot receive), until a completion
// without IORING_CQE_F_MORE. Completions queue here in the ring's order until the owner
// takes them. Abandoned, it is cancelled and freed, buffers and all, after its last one.
struct MultishotOperation {
    ReadyNode* waiter = nullptr;
    bool armed = false;
    bool abandoned = false;
    std::deque<MultishotCompletion> completions;
    msghdr message{};  // the template of a multishot recvmsg
    std::unique_ptr<ProvidedBuffers> buffers;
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

    // Whether the ring holds completions not yet collected (a look at its queue, no
    // system call): only the runtime's next look for I/O hands them to their tasks.
    bool completions_waiting() const noexcept { return io_uring_cq_ready(&ring_) != 0; }

    // Operations submitted whose completions have not been collected, abandoned ones
    // included.
    std::size_t operations_in_flight() const noexcept { return in_flight_count_; }

    // A submission entry for the operation, tagged with it; the operation is tracked
    // from here until its completion. Await it with wait().
    io_uring_sqe& prepare(detail::RingOperation& operation);

    // Hands what was prepared to the kernel now instead of with the runtime's next look at
    // the ring; completions still arrive with that look. A refused submit leaves the entries
    // on the ring, for that look to hand over.
    void submit_prepared() noexcept { io_uring_submit(&ring_); }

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

    // `count` buffers (a power of two, at most 32,768) of `size` bytes each, in a group of
    // their own. Fails where the kernel has no provided buffer rings.
    std::expected<std::unique_ptr<ProvidedBuffers>, std::error_code> provide_buffers(
        unsigned count, std::size_t size);

    // Owns a multishot operation: arm() submits it again whenever its last completion
    // has arrived; next() awaits its next completion. Destroyed while armed, the
    // operation is cancelled on the ring and freed by the runtime after its last one.
    class Multishot {
      public:
        Multishot(CompletionRuntime& runtime,
                  std::unique_ptr<detail::MultishotOperation> operation) noexcept
            : runtime_(runtime), operation_(std::move(operation)) {}
        Multishot(const Multishot&) = delete;
        Multishot& operator=(const Multishot&) = delete;
        ~Multishot();

        detail::MultishotOperation& operation() noexcept { return *operation_; }
        bool armed() const noexcept { return operation_->armed; }
        // A submission entry for the operation (which must not be armed), tagged with it.
        io_uring_sqe& arm();

        class NextAwaiter {
          public:
            explicit NextAwaiter(detail::MultishotOperation& operation) noexcept
                : operation_(operation) {}
            NextAwaiter(const NextAwaiter&) = delete;
            NextAwaiter& operator=(const NextAwaiter&) = delete;
            ~NextAwaiter() {
                if (operation_.waiter == &node_)
                    operation_.waiter = nullptr;
            }
            bool await_ready() const noexcept { return !operation_.completions.empty(); }
            void await_suspend(std::coroutine_handle<> awaiting) noexcept {
                node_.handle = awaiting;
                operation_.waiter = &node_;
            }
            detail::MultishotCompletion await_resume() noexcept {
                operation_.waiter = nullptr;
                const detail::MultishotCompletion next = operation_.completions.front();
                operation_.completions.pop_front();
                return next;
            }

          private:
            detail::MultishotOperation& operation_;
            ReadyNode node_;
        };

        // The next completion; only while armed or with completions queued.
        NextAwaiter next() noexcept { return NextAwaiter(*operation_); }

      private:
        CompletionRuntime& runtime_;
        std::unique_ptr<detail::MultishotOperation> operation_;
    };

  protected:
    void poll_io(std::optional<Clock::duration> timeout) override;

  private:
    explicit CompletionRuntime(std::shared_ptr<const RemoteWake> wake) noexcept;
    // A free submission entry, or null when the ring has none even after submitting.
    io_uring_sqe* next_entry() noexcept;
    void arm_wake();
    void complete_wake(const io_uring_cqe& completion) noexcept;
    void abandon(std::unique_ptr<detail::RingOperation> operation) noexcept;
    void abandon(std::unique_ptr<detail::MultishotOperation> operation) noexcept;
    void cancel(std::uint64_t tag) noexcept;
    void collect() noexcept;
    void complete(io_uring_cqe& completion) noexcept;
    void complete_multishot(detail::MultishotOperation& operation,
                            const io_uring_cqe& completion) noexcept;
    void cancel_all_and_drain() noexcept;

    io_uring ring_{};
    bool ring_ready_ = false;
    bool stopping_ = false;
    bool woken_ = false;         // the wake's completion came in the batch being collected
    bool wake_by_read_ = false;  // the kernel has no multishot polls
    detail::RingOperation wake_operation_;
    std::size_t in_flight_count_ = 0;
    std::uint16_t next_buffer_group_ = 0;
};

}  // namespace quorvelin::runtime

#pragma once

#include <coroutine>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "quorvelin/runtime/scheduler.hpp"
#include "quorvelin/runtime/unique_fd.hpp"

namespace quorvelin::runtime {

namespace detail {

// One descriptor's interest in the epoll set: a reader and a writer may wait on it
// at the same time.
struct IoRegistration {
    int fd = -1;
    ReadyNode* reader = nullptr;
    ReadyNode* writer = nullptr;
    bool read_event = false;  // a readable event arrived since the owner last took it
    // The peer's end or an error was signalled. Edge-triggered, that is said once, and
    // possibly together with the last bytes, so it is kept for good.
    bool hung_up = false;
    bool writes_watched = true;  // whether EPOLLOUT is in the interest set
};

// The epoll set, shared by the runtime and its sockets so that a socket dropped after
// the runtime still deregisters safely.
class EpollReactor {
  public:
    explicit EpollReactor(UniqueFd epoll) noexcept : epoll_(std::move(epoll)) {}
    int fd() const noexcept { return epoll_.get(); }
    // Registers with the registration's interest (EPOLLOUT only while writes are watched).
    std::error_code add(IoRegistration& registration) noexcept;
    std::error_code modify(IoRegistration& registration) noexcept;
    void remove(IoRegistration& registration) noexcept;
    // Looks the runtime took at the epoll set so far: a registration that saw no event
    // since a later count than its own had nothing new when the runtime last looked.
    std::uint64_t polls() const noexcept { return polls_; }
    void count_poll() noexcept { ++polls_; }
    // Whether the runtime has looked since count `at` and since it was last driven again:
    // a look from before a break in which nobody drove the runtime is as old as the break.
    bool looked_since(std::uint64_t at) const noexcept {
        return polls_ != at && polls_ != resumed_at_;
    }
    void count_resume() noexcept { resumed_at_ = polls_; }

  private:
    UniqueFd epoll_;
    // Touched by the runtime's thread only.
    std::uint64_t polls_ = 0;
    std::uint64_t resumed_at_ = 0;  // polls_ when a thread last began to drive the runtime
};

}  // namespace detail

// The epoll runtime, current-thread: block_on drives it on the calling thread, and any
// thread may drive it, one at a time. Offers timers, detached tasks, wakes from other
// threads (eventfd), the blocking pool, name resolution and TCP and UDP sockets
// (namespace readiness).
class ReadinessRuntime final : public Scheduler {
  public:
    static std::expected<std::unique_ptr<ReadinessRuntime>, std::error_code> create();
    ~ReadinessRuntime() override;

    // The readiness runtime driven by the calling thread, if any.
    static ReadinessRuntime* current() noexcept {
        Scheduler* scheduler = Scheduler::current();
        return scheduler != nullptr && scheduler->kind() == RuntimeKind::Readiness
                   ? static_cast<ReadinessRuntime*>(scheduler)
                   : nullptr;
    }

    const std::shared_ptr<detail::EpollReactor>& reactor() const noexcept { return reactor_; }

  protected:
    void poll_io(std::optional<Clock::duration> timeout) override;
    void begin_drive() noexcept override { reactor_->count_resume(); }
    bool wake_at(Instant deadline) noexcept override;

  private:
    ReadinessRuntime(std::shared_ptr<detail::EpollReactor> reactor,
                     std::shared_ptr<const RemoteWake> wake) noexcept;
    void keep_standing_timer() noexcept;

    std::shared_ptr<detail::EpollReactor> reactor_;
    // A timerfd in the epoll set (invalid where none could be made), armed at
    // `standing_timer_at_` until it fires. Its count is never read: re-arming resets it.
    UniqueFd standing_timer_;
    std::optional<Instant> standing_timer_at_;
};

namespace readiness {

// A non-blocking descriptor registered with a readiness runtime, with one awaiter for
// readability and one for writability.
class RegisteredFd {
  public:
    // `watch_writes` false leaves writability out until watch_writes(true): a datagram
    // socket is writable nearly always, and each send would wake the runtime once more.
    static std::expected<RegisteredFd, std::error_code> adopt(ReadinessRuntime& runtime,
                                                              UniqueFd fd,
                                                              bool watch_writes = true);

    RegisteredFd() = default;
    RegisteredFd(RegisteredFd&&) noexcept = default;
    RegisteredFd& operator=(RegisteredFd&& other) noexcept;
    ~RegisteredFd();

    int fd() const noexcept { return fd_.get(); }
    bool valid() const noexcept { return fd_.valid(); }
    // Adds or removes writability from what the runtime watches (see adopt). A writer
    // waits only while it is watched. On failure what is watched stays as it was.
    std::error_code watch_writes(bool watched) noexcept;

    class ReadinessAwaiter {
      public:
        ReadinessAwaiter(detail::IoRegistration& registration, bool write) noexcept
            : registration_(registration), write_(write) {}
        ReadinessAwaiter(const ReadinessAwaiter&) = delete;
        ReadinessAwaiter& operator=(const ReadinessAwaiter&) = delete;
        ~ReadinessAwaiter() {
            ReadyNode*& slot = write_ ? registration_.writer : registration_.reader;
            if (slot == &node_)
                slot = nullptr;
        }
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> awaiting) noexcept;
        void await_resume() const noexcept {}

      private:
        detail::IoRegistration& registration_;
        bool write_;
        ReadyNode node_;
    };

    // Edge-triggered: wait only after an operation reported EAGAIN.
    ReadinessAwaiter readable() noexcept { return ReadinessAwaiter(*registration_, false); }
    ReadinessAwaiter writable() noexcept { return ReadinessAwaiter(*registration_, true); }
    // Whether a readable event (bytes, the peer's end, an error) arrived since the last
    // call, waited for or not.
    bool take_read_event() noexcept {
        return registration_ && std::exchange(registration_->read_event, false);
    }
    // Whether the peer's end or an error has been signalled, ever.
    bool hung_up() const noexcept { return registration_ && registration_->hung_up; }
    // Whether a readable event arrived since take_read_event last took one (it stays).
    bool read_event_pending() const noexcept { return registration_ && registration_->read_event; }
    // The runtime's count of looks at its descriptors (EpollReactor::polls).
    std::uint64_t runtime_polls() const noexcept { return reactor_ ? reactor_->polls() : 0; }
    // Whether the runtime has looked at its descriptors since `emptied_at` (its count of
    // looks when a receive last emptied this one), and since it was last driven again, and
    // no readable event came: a receive would find nothing that arrived before that look.
    bool quiet_since(std::uint64_t emptied_at) const noexcept {
        return !read_event_pending() && reactor_ && reactor_->looked_since(emptied_at);
    }

  private:
    void release() noexcept;

    std::shared_ptr<detail::EpollReactor> reactor_;
    std::unique_ptr<detail::IoRegistration> registration_;
    UniqueFd fd_;
};

}  // namespace readiness

}  // namespace quorvelin::runtime

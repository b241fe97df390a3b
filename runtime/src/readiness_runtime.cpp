/*
 * Runs the I/O side of a scheduler on epoll: descriptors are registered edge-triggered, and
 * poll_io turns events into scheduled tasks. The pointer stored with each epoll entry tells what
 * an event is for: null is the wake descriptor, the address of standing_timer_ the timer, and
 * anything else an IoRegistration. A registration must therefore keep its address while epoll
 * knows it and leave epoll before it is freed, which RegisteredFd sees to.
 */
#include "quorvelin/runtime/readiness_runtime.hpp"

#include <sys/epoll.h>
#include <sys/timerfd.h>

#include <array>
#include <cstdint>

#include "quorvelin/runtime/errors.hpp"

namespace quorvelin::runtime {

namespace detail {

namespace {

std::error_code set_interest(int epoll, int operation, IoRegistration& registration) noexcept {
    epoll_event event{};
    // EPOLLERR and EPOLLHUP are reported without being asked for. The mask is built whole each
    // time, since EPOLL_CTL_MOD replaces the old one.
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    if (registration.writes_watched)
        event.events |= EPOLLOUT;
    event.data.ptr = &registration;
    if (epoll_ctl(epoll, operation, registration.fd, &event) != 0)
        return last_error();
    return {};
}

}  // namespace

std::error_code EpollReactor::add(IoRegistration& registration) noexcept {
    return set_interest(epoll_.get(), EPOLL_CTL_ADD, registration);
}

std::error_code EpollReactor::modify(IoRegistration& registration) noexcept {
    return set_interest(epoll_.get(), EPOLL_CTL_MOD, registration);
}

void EpollReactor::remove(IoRegistration& registration) noexcept {
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, registration.fd, nullptr);
}

}  // namespace detail

std::expected<std::unique_ptr<ReadinessRuntime>, std::error_code> ReadinessRuntime::create() {
    UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll.valid())
        return std::unexpected(last_error());
    auto wake = RemoteWake::create();
    if (!wake)
        return std::unexpected(wake.error());
    // Edge-triggered: each write is an event of its own, so the counter is never read back
    // (it would take 2^64 - 1 writes to fill).
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.ptr = nullptr;  // the wake descriptor
    if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, (*wake)->fd(), &event) != 0) {
        return std::unexpected(last_error());
    }
    auto reactor = std::make_shared<detail::EpollReactor>(std::move(epoll));
    std::unique_ptr<ReadinessRuntime> runtime(
        new ReadinessRuntime(std::move(reactor), std::move(*wake)));
    runtime->keep_standing_timer();
    return runtime;
}

// Without one, every wait with a deadline takes it as a timeout.
void ReadinessRuntime::keep_standing_timer() noexcept {
    UniqueFd timer(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!timer.valid())
        return;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    // The address of the member serves as the mark, so it is right even before the descriptor is
    // moved in below.
    event.data.ptr = &standing_timer_;
    if (epoll_ctl(reactor_->fd(), EPOLL_CTL_ADD, timer.get(), &event) == 0)
        standing_timer_ = std::move(timer);
}

// One armed at or before the deadline will do: firing early, it only wakes the loop, which
// arms it again for what is still due.
bool ReadinessRuntime::wake_at(Instant deadline) noexcept {
    if (!standing_timer_.valid())
        return false;
    // Armed for second 5, the timer stays as it is for a deadline at 8 and is moved for one at 3.
    if (standing_timer_at_ && *standing_timer_at_ <= deadline)
        return true;
    itimerspec at{};
    at.it_value = as_timespec<timespec>(deadline.time_since_epoch());
    // The time is absolute on CLOCK_MONOTONIC, so Instant has to count on that clock. A deadline
    // already past fires at once.
    if (timerfd_settime(standing_timer_.get(), TFD_TIMER_ABSTIME, &at, nullptr) != 0)
        return false;
    standing_timer_at_ = deadline;
    return true;
}

ReadinessRuntime::ReadinessRuntime(std::shared_ptr<detail::EpollReactor> reactor,
                                   std::shared_ptr<const RemoteWake> wake) noexcept
    : Scheduler(RuntimeKind::Readiness, std::move(wake)), reactor_(std::move(reactor)) {}

ReadinessRuntime::~ReadinessRuntime() {
    // Both calls run while this class's members still exist; in the base destructor reactor_ and
    // the timer would already be gone.
    destroy_spawned();
    stop_blocking_pool();
}

void ReadinessRuntime::poll_io(std::optional<Clock::duration> timeout) {
    timespec wait{};
    // Left null, it makes the wait unlimited; a timeout of zero only looks.
    timespec* wait_pointer = nullptr;
    if (timeout) {
        wait = as_timespec<timespec>(*timeout);
        wait_pointer = &wait;
    }
    std::array<epoll_event, 128> events;
    const int count = epoll_pwait2(reactor_->fd(), events.data(), static_cast<int>(events.size()),
                                   wait_pointer, nullptr);
    if (count < 0)
        return;  // EINTR: the loop comes back
    // A full batch may have left events queued: only a look that took them all tells that
    // a descriptor without one is quiet.
    if (static_cast<std::size_t>(count) < events.size())
        reactor_->count_poll();
    for (int i = 0; i < count; ++i) {
        const epoll_event& event = events[static_cast<std::size_t>(i)];
        if (event.data.ptr == nullptr) {
            drain_remote();
            continue;
        }
        if (event.data.ptr == &standing_timer_) {
            // The timer fires once per arming. Were the old time kept, wake_at would take it for
            // armed and a later deadline would not wake the loop.
            standing_timer_at_.reset();
            continue;
        }
        auto* registration = static_cast<detail::IoRegistration*>(event.data.ptr);
        constexpr std::uint32_t kFailure = EPOLLERR | EPOLLHUP;
        // Not cleared again in this loop: after a hang-up read_now keeps receiving, as no further
        // event may come.
        if ((event.events & (EPOLLRDHUP | kFailure)) != 0)
            registration->hung_up = true;
        if ((event.events & (EPOLLIN | EPOLLRDHUP | kFailure)) != 0) {
            // Recorded even when no reader waits: an edge comes once, and read_now would otherwise
            // rely on drained_ and miss the new bytes.
            registration->read_event = true;
            if (registration->reader != nullptr)
                schedule_local(*std::exchange(registration->reader, nullptr));
        }
        // A failure wakes the writer too, whose next call then meets the error. Unlike a read
        // event, this one is not recorded for later: senders try first and wait only when the
        // socket is full.
        if ((event.events & (EPOLLOUT | kFailure)) != 0 && registration->writer != nullptr) {
            schedule_local(*std::exchange(registration->writer, nullptr));
        }
    }
}

namespace readiness {

std::expected<RegisteredFd, std::error_code> RegisteredFd::adopt(ReadinessRuntime& runtime,
                                                                 UniqueFd fd, bool watch_writes) {
    RegisteredFd registered;
    registered.reactor_ = runtime.reactor();
    // On the heap, so that the address epoll holds stays the same when the RegisteredFd is moved.
    registered.registration_ = std::make_unique<detail::IoRegistration>();
    registered.registration_->fd = fd.get();
    registered.registration_->writes_watched = watch_writes;
    if (auto error = registered.reactor_->add(*registered.registration_))
        return std::unexpected(error);
    // Moved in only after add succeeded: release() takes a registration out of epoll only when fd_
    // is valid, so a failed add leaves nothing to undo.
    registered.fd_ = std::move(fd);
    return registered;
}

std::error_code RegisteredFd::watch_writes(bool watched) noexcept {
    // An object without a registration, such as one moved from, does nothing and answers success.
    if (!registration_ || registration_->writes_watched == watched)
        return {};
    registration_->writes_watched = watched;
    // Watched again, a socket that is writable now reports it at once.
    const std::error_code error = reactor_->modify(*registration_);
    if (error)
        registration_->writes_watched = !watched;  // epoll still watches what it did
    return error;
}

RegisteredFd& RegisteredFd::operator=(RegisteredFd&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far must leave epoll before the assignment below frees its
        // registration.
        release();
        reactor_ = std::move(other.reactor_);
        registration_ = std::move(other.registration_);
        fd_ = std::move(other.fd_);
    }
    return *this;
}

RegisteredFd::~RegisteredFd() {
    release();
}

void RegisteredFd::release() noexcept {
    // Removal comes first: it names the descriptor, which must still be open, and afterwards epoll
    // no longer hands out the registration's address. A second call finds nothing to remove.
    if (registration_ && fd_.valid())
        reactor_->remove(*registration_);
    fd_.reset();
    registration_.reset();
    reactor_.reset();
}

void RegisteredFd::ReadinessAwaiter::await_suspend(std::coroutine_handle<> awaiting) noexcept {
    // There is one slot per direction, so only one task at a time may wait to read and one to
    // write; a second would displace the first, which would then not be woken.
    node_.handle = awaiting;
    (write_ ? registration_.writer : registration_.reader) = &node_;
}

}  // namespace readiness

}  // namespace quorvelin::runtime

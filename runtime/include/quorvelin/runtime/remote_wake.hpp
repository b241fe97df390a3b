#pragma once

#include <expected>
#include <memory>
#include <system_error>
#include <utility>

#include "quorvelin/runtime/unique_fd.hpp"

namespace quorvelin::runtime {

// The eventfd a runtime blocked in poll_io wakes on. A thread about to write it holds a
// share of it, so a runtime freed meanwhile cannot close it (and let its number be
// reused) under that write.
class RemoteWake {
  public:
    static std::expected<std::shared_ptr<const RemoteWake>, std::error_code> create();
    explicit RemoteWake(UniqueFd fd) noexcept : fd_(std::move(fd)) {}

    int fd() const noexcept { return fd_.get(); }
    void signal() const noexcept;

  private:
    UniqueFd fd_;
};

// A wake owed to a sleeping runtime, written when this goes. A thread that makes a task
// runnable while it holds a lock that task takes next keeps this past the lock, so the
// woken runtime does not find the lock still held.
class PendingWake {
  public:
    PendingWake() noexcept = default;
    explicit PendingWake(std::shared_ptr<const RemoteWake> wake) noexcept
        : wake_(std::move(wake)) {}
    PendingWake(PendingWake&&) noexcept = default;
    PendingWake& operator=(PendingWake&& other) noexcept {
        if (this != &other) {
            send();
            wake_ = std::move(other.wake_);
        }
        return *this;
    }
    PendingWake(const PendingWake&) = delete;
    PendingWake& operator=(const PendingWake&) = delete;
    ~PendingWake() { send(); }

    void send() noexcept {
        if (auto wake = std::exchange(wake_, nullptr))
            wake->signal();
    }

  private:
    std::shared_ptr<const RemoteWake> wake_;
};

}  // namespace quorvelin::runtime

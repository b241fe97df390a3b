#pragma once

// Reading a client's completion descriptor as an event loop does: epoll, then a take.

#include <poll.h>
#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "quorvelin/quorvelin_client.h"
#include "quorvelin/runtime/unique_fd.hpp"

namespace quorvelin::native::test {

// Whether `fd` is readable now, without waiting.
inline bool readable(int fd) {
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

// One client's descriptor in an epoll set of its own, level-triggered.
class CompletionLoop {
  public:
    explicit CompletionLoop(QuorvelinNativeClient* client)
        : client_(client), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        epoll_event event{.events = EPOLLIN, .data = {.u64 = 0}};
        ok_ = epoll_.valid() && quorvelin_client_completion_fd(client) >= 0 &&
              ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, quorvelin_client_completion_fd(client),
                          &event) == 0;
    }

    bool ok() const { return ok_; }

    // Waits up to `limit` for the descriptor, then takes everything listed; empty when it
    // stayed unreadable.
    std::vector<QuorvelinNativeCompletion> next(std::chrono::milliseconds limit) {
        epoll_event event{};
        std::vector<QuorvelinNativeCompletion> taken;
        if (::epoll_wait(epoll_.get(), &event, 1, static_cast<int>(limit.count())) != 1)
            return taken;
        QuorvelinNativeCompletion batch[64];
        for (;;) {
            const std::size_t count = quorvelin_client_completions_take(client_, batch, 64);
            taken.insert(taken.end(), batch, batch + count);
            if (count < 64)
                return taken;
        }
    }

  private:
    QuorvelinNativeClient* client_;
    runtime::UniqueFd epoll_;
    bool ok_ = false;
};

}  // namespace quorvelin::native::test

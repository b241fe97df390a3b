#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvelin::testserver {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// A level-triggered stop signal every loop of the server polls: once raised it
// stays raised.
class StopSignal {
  public:
    static std::expected<StopSignal, std::string> create();
    void raise() const;
    int fd() const { return fd_.get(); }

  private:
    explicit StopSignal(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

std::string errno_text(std::string_view what);

// A write to a connection the peer has reset raises SIGPIPE in the writing thread; the
// server's threads block it (the write fails with EPIPE instead) and leave the process's
// handling of the signal alone.
void block_broken_pipe_signal();

// Sockets bound on 127.0.0.1 and, when the host has it, ::1, all on one port
// (`port` 0 picks a free one). `type` is SOCK_STREAM (listening) or SOCK_DGRAM.
struct LoopbackSockets {
    std::vector<UniqueFd> sockets;
    std::uint16_t port = 0;
};
std::expected<LoopbackSockets, std::string> bind_loopback(int type, std::uint16_t port);

enum class WaitResult : std::uint8_t { Ready, TimedOut, Stopped };

// Waits for `events` on `fd` (none: only the stop signal and the deadline count).
WaitResult wait_fd(int fd, short events, const StopSignal& stop,
                   std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace quorvelin::testserver

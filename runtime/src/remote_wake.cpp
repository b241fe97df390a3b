/*
 * Wraps an eventfd that other threads write to, so that a poll watching it returns.
 */
#include "quorvelin/runtime/remote_wake.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "quorvelin/runtime/errors.hpp"

namespace quorvelin::runtime {

std::expected<std::shared_ptr<const RemoteWake>, std::error_code> RemoteWake::create() {
    UniqueFd fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!fd.valid())
        return std::unexpected(last_error());
    return std::make_shared<const RemoteWake>(std::move(fd));
}

void RemoteWake::signal() const noexcept {
    const std::uint64_t one = 1;
    // A full counter refuses the write with EAGAIN, but the descriptor is then readable already,
    // so no wake is lost.
    [[maybe_unused]] const auto written = ::write(fd_.get(), &one, sizeof one);
}

}  // namespace quorvelin::runtime

#pragma once

#include <cerrno>
#include <system_error>

namespace quorvelin::runtime {

// errno of the failed call as an error code whose message() is the platform's text.
inline std::error_code last_error() noexcept {
    return std::error_code(errno, std::system_category());
}

// The failure an io_uring result reports (-errno) as an error code.
inline std::error_code ring_error(int result) noexcept {
    return std::error_code(-result, std::system_category());
}

}  // namespace quorvelin::runtime

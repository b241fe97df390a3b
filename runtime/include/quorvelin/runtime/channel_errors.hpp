#pragma once

#include <cstdint>
#include <string_view>

namespace quorvelin::runtime {

// Why a send that waits until a deadline failed; the value comes back with it.
enum class SendTimeoutReason : std::uint8_t { Timeout, Disconnected };
template <class T>
struct SendTimeoutError {
    SendTimeoutReason reason;
    T value;
};

// Why a send that does not wait failed; the value comes back with it.
enum class TrySendReason : std::uint8_t { Full, Disconnected };
template <class T>
struct TrySendError {
    TrySendReason reason;
    T value;
};

enum class ReceiveTimeoutError : std::uint8_t { Timeout, Disconnected };
enum class TryReceiveError : std::uint8_t { Empty, Disconnected };
// A receive that waits failed because nothing can arrive any more.
struct ReceiveError {
    bool operator==(const ReceiveError&) const = default;
};

constexpr std::string_view fmt_channel_error(SendTimeoutReason reason) noexcept {
    return reason == SendTimeoutReason::Timeout ? "timed out waiting on send operation"
                                                : "sending on a disconnected channel";
}
constexpr std::string_view fmt_channel_error(TrySendReason reason) noexcept {
    return reason == TrySendReason::Full ? "sending on a full channel"
                                         : "sending on a disconnected channel";
}
constexpr std::string_view fmt_channel_error(ReceiveTimeoutError error) noexcept {
    return error == ReceiveTimeoutError::Timeout ? "timed out waiting on channel"
                                                 : "channel is empty and sending half is closed";
}
constexpr std::string_view fmt_channel_error(TryReceiveError error) noexcept {
    return error == TryReceiveError::Empty ? "receiving on an empty channel"
                                           : "receiving on an empty and disconnected channel";
}
constexpr std::string_view fmt_channel_error(ReceiveError) noexcept {
    return "receiving on a closed channel";
}

}  // namespace quorvelin::runtime

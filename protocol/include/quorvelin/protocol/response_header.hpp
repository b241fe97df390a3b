#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "quorvelin/protocol/limits.hpp"
#include "quorvelin/protocol/protocol_error.hpp"
#include "quorvelin/protocol/response_status.hpp"
#include "quorvelin/protocol/vu128.hpp"

namespace quorvelin::protocol {

struct ResponseHeader {
    ResponseStatus status;
    std::uint64_t request_id;
    std::uint64_t payload_length;  // at most MAX_PAYLOAD_LEN
    std::uint64_t header_length;
    bool operator==(const ResponseHeader&) const = default;
};

// Reads only the header; bytes after it are ignored.
Incremental<ResponseHeader> parse_response_header(std::span<const std::uint8_t> input);

// The header bytes received so far, inline.
class ResponseHeaderBuffer {
  public:
    std::expected<void, ProtocolError> push(std::uint8_t byte);
    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), len_}; }
    std::size_t len() const { return len_; }

  private:
    std::array<std::uint8_t, RESPONSE_HEADER_MAX_LEN> bytes_{};
    std::size_t len_ = 0;
};

}  // namespace quorvelin::protocol

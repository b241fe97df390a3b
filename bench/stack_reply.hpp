// The smallest request handling the stack benchmark's servers share: PING and GET of two
// fixed values (100 B, or 1 MiB for the one item the large GET names), each answered in a
// correctly framed response with the request's ID. Nothing is stored; anything else gets
// an error status, so a client that sends more than the benchmark does sees it.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "quorvelin/protocol/response_status.hpp"
#include "quorvelin/testserver/request_decoder.hpp"
#include "quorvelin/testserver/response.hpp"

namespace quorvelin::bench::stacks {

using Bytes = std::vector<std::uint8_t>;

class Answerer {
  public:
    // `large_get` is a GET frame whose item is answered with the 1 MiB value.
    explicit Answerer(std::span<const std::uint8_t> large_get)
        : small_(100, 's'), large_(std::size_t{1} << 20, 'v') {
        if (auto decoded = testserver::decode_request(large_get); decoded && *decoded) {
            if (const auto* get = std::get_if<testserver::requests::Get>(&(*decoded)->request.body))
                large_item_ = get->item_id;
        }
    }

    // Answers every whole frame at the front of `in`, appending the responses to
    // `out`. The bytes consumed, or -1 for a malformed frame.
    long answer(std::span<const std::uint8_t> in, Bytes& out) const {
        std::size_t used = 0;
        while (used < in.size()) {
            auto decoded = testserver::decode_request(in.subspan(used));
            if (!decoded)
                return -1;
            if (!*decoded)
                break;
            const testserver::Request& request = (*decoded)->request;
            used += (*decoded)->length;
            append(out, request);
        }
        return static_cast<long>(used);
    }

  private:
    void append(Bytes& out, const testserver::Request& request) const {
        using protocol::ResponseStatus;
        static constexpr std::uint8_t kPong[] = {'P', 'O', 'N', 'G'};
        std::span<const std::uint8_t> payload;
        auto status = static_cast<std::uint8_t>(ResponseStatus::Ok);
        if (std::holds_alternative<testserver::requests::Ping>(request.body)) {
            payload = kPong;
        } else if (const auto* get = std::get_if<testserver::requests::Get>(&request.body)) {
            payload = get->item_id == large_item_ ? large_ : small_;
        } else {
            status = static_cast<std::uint8_t>(ResponseStatus::NotFound);
        }
        out.push_back(status);
        testserver::append_vu128(out, request.request_id);
        testserver::append_vu128(out, payload.size());
        out.insert(out.end(), payload.begin(), payload.end());
    }

    Bytes small_;
    Bytes large_;
    Bytes large_item_;
};

}  // namespace quorvelin::bench::stacks

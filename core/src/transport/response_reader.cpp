#include "quorvelin/core/transport/response_reader.hpp"

#include <algorithm>
#include <array>
#include <format>
#include <new>
#include <optional>
#include <vector>

#include "quorvelin/core/transport/budget_wait.hpp"
#include "quorvelin/protocol/limits.hpp"
#include "quorvelin/protocol/response_header.hpp"

namespace quorvelin::core {
namespace {

ClientError connection_with_protocol_text(const protocol::ProtocolError& error) {
    return client_errors::Connection{protocol::fmt_protocol_error(error)};
}

ClientError connection_frame_too_large(std::uint64_t frame_length, std::uint64_t maximum) {
    return client_errors::Connection{
        std::format("response frame is {} bytes, maximum is {}", frame_length, maximum)};
}

ClientError response_too_large(std::uint64_t /*frame_length*/, std::uint64_t maximum) {
    return client_errors::ResponseTooLarge{maximum};
}

ClientError connection_text(std::string_view text) {
    return client_errors::Connection{std::string(text)};
}

constexpr std::string_view EARLY_EOF = "early eof";
constexpr std::string_view ALLOCATION_FAILED = "response allocation failed";

// Zero-filled, of exactly `length` bytes; nothing when the memory is not obtained.
std::optional<std::vector<std::uint8_t>> allocate_body(std::uint64_t length) {
    if (length > std::vector<std::uint8_t>().max_size()) {
        return std::nullopt;
    }
    try {
        return std::vector<std::uint8_t>(static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// A copy of bytes the source holds, made as the body's buffer: nothing zero-fills it first.
std::optional<std::vector<std::uint8_t>> copy_body(std::span<const std::uint8_t> bytes) {
    try {
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// The rest of a header the source already holds, parsed with the bytes read before it and
// taken at once; nothing when it is not all there or does not parse (the byte-by-byte
// read then takes it and reports what it finds, as it would have anyway).
std::optional<protocol::ResponseHeader> take_held_header(ResponseByteSource& source,
                                                         protocol::ResponseHeaderBuffer& header) {
    const std::span<const std::uint8_t> held = source.held();
    if (held.empty()) {
        return std::nullopt;
    }
    std::array<std::uint8_t, protocol::RESPONSE_HEADER_MAX_LEN> joined{};
    const std::size_t before = header.len();
    const std::size_t after = std::min(held.size(), joined.size() - before);
    std::ranges::copy(header.bytes(), joined.begin());
    std::ranges::copy(held.first(after), joined.begin() + static_cast<std::ptrdiff_t>(before));
    auto parsed = protocol::parse_response_header(std::span(joined).first(before + after));
    if (!parsed || !parsed->has_value()) {
        return std::nullopt;
    }
    // A parsed header is at most RESPONSE_HEADER_MAX_LEN bytes, so every push fits.
    const std::size_t rest = static_cast<std::size_t>((*parsed)->header_length) - before;
    for (const std::uint8_t byte : held.first(rest)) {
        static_cast<void>(header.push(byte));
    }
    source.consume(rest);
    return **parsed;
}

// The largest frame taken, or the refusal of a zero maximum where the rules make one.
std::expected<std::uint64_t, ClientError> frame_maximum(std::uint64_t response_maximum,
                                                        const ResponseFramingRules& rules) {
    if (!rules.clamp_maximum) {
        return response_maximum;
    }
    if (response_maximum == 0) {
        return std::unexpected(
            configuration_error("response maximum", "must be greater than zero"));
    }
    return std::min(response_maximum, protocol::RESPONSE_FRAME_MAX);
}

// The body's length once a header is parsed (`header_read` of its bytes taken), or the
// failure the frame's limits make of it. The one place that knows those limits.
[[gnu::always_inline]] inline std::expected<std::uint64_t, ClientError> body_within_limits(
    const protocol::ResponseHeader& header, std::size_t header_read, std::uint64_t maximum,
    const RequestBudget& budget, const ResponseFramingRules& rules) {
    if (header.payload_length > UINT64_MAX - header.header_length) {
        return std::unexpected(
            rules.header_error(protocol::protocol_errors::FrameLengthOverflow{}));
    }
    const std::uint64_t frame_length = header.header_length + header.payload_length;
    if (frame_length > maximum) {
        return std::unexpected(rules.frame_too_large(frame_length, maximum));
    }
    if (header_read > frame_length) {
        return std::unexpected(rules.stream_failure("response header exceeds complete frame"));
    }
    const std::uint64_t body_length = frame_length - header_read;
    if (body_length > budget.limit()) {
        return std::unexpected(
            ClientError(client_errors::ResourceLimit{body_length, budget.limit()}));
    }
    return body_length;
}

}  // namespace

const ResponseFramingRules TLS_OVER_TCP_FRAMING{
    .clamp_maximum = true,
    .header_error = connection_with_protocol_text,
    .frame_too_large = connection_frame_too_large,
    .stream_failure = connection_text,
};

const ResponseFramingRules QUIC_FRAMING{
    .clamp_maximum = false,
    .header_error = client_error_from_protocol_error,
    .frame_too_large = response_too_large,
    .stream_failure = connection_text,
};

ClientError response_stream_ended(const ResponseFramingRules& rules) {
    return rules.stream_failure(EARLY_EOF);
}

std::optional<std::expected<void, ClientError>> take_response_frame(
    ResponseByteSource& source, const std::shared_ptr<RequestBudget>& budget,
    std::uint64_t response_maximum, const ResponseFramingRules& rules, ResponseSlots into) {
    auto maximum = frame_maximum(response_maximum, rules);
    if (!maximum) [[unlikely]] {
        return std::unexpected(std::move(maximum.error()));
    }
    const std::span<const std::uint8_t> held = source.held();
    if (held.empty()) {
        return std::nullopt;
    }
    // A header that does not parse yet is left to the byte-by-byte read, which finds the
    // byte an error starts at.
    auto parsed = protocol::parse_response_header(
        held.first(std::min(held.size(), protocol::RESPONSE_HEADER_MAX_LEN)));
    if (!parsed || !parsed->has_value()) {
        return std::nullopt;
    }
    const protocol::ResponseHeader header = **parsed;
    const auto header_length = static_cast<std::size_t>(header.header_length);
    auto body_length = body_within_limits(header, header_length, *maximum, *budget, rules);
    if (!body_length) [[unlikely]] {
        source.consume(header_length);  // as far as the read gets before it fails
        return std::unexpected(std::move(body_length.error()));
    }
    if (*body_length > held.size() - header_length) {
        return std::nullopt;
    }
    auto reservation = try_reserve_request_budget(budget, *body_length);
    if (!reservation) {
        return std::nullopt;
    }
    // The body is held whole, so its length fits in memory.
    auto body = copy_body(held.subspan(header_length, static_cast<std::size_t>(*body_length)));
    if (!body) [[unlikely]] {
        source.consume(header_length);
        return std::unexpected(rules.stream_failure(ALLOCATION_FAILED));
    }
    protocol::ResponseHeaderBuffer header_bytes;
    // A parsed header is at most RESPONSE_HEADER_MAX_LEN bytes, so every push fits.
    for (const std::uint8_t byte : held.first(header_length)) {
        static_cast<void>(header_bytes.push(byte));
    }
    source.consume(header_length + body->size());
    if (auto made =
            protocol::incoming_frame_into(into.frame, header_bytes, header, std::move(*body));
        !made) [[unlikely]] {
        return std::unexpected(client_error_from_protocol_error(made.error()));
    }
    into.reservation = std::move(*reservation);
    return std::expected<void, ClientError>{};
}

runtime::Task<std::expected<void, ClientError>> read_response_frame(
    ResponseByteSource& source, const std::shared_ptr<RequestBudget>& budget,
    std::uint64_t response_maximum, const ResponseFramingRules& rules, ResponseSlots into) {
    if (auto now = take_response_frame(source, budget, response_maximum, rules, into)) {
        co_return std::move(*now);
    }
    // Not refused there, so the maximum is good.
    const std::uint64_t maximum = *frame_maximum(response_maximum, rules);

    protocol::ResponseHeaderBuffer header_bytes;
    std::optional<protocol::ResponseHeader> whole = take_held_header(source, header_bytes);
    while (!whole) {
        std::uint8_t byte = 0;
        if (source.take_ready(std::span(&byte, 1)) == 0) {
            auto read = co_await source.read(std::span(&byte, 1), Operation::ResponseHeaderRead);
            if (!read) {
                co_return std::unexpected(std::move(read.error()));
            }
            if (*read == 0) {
                co_return std::unexpected(rules.stream_failure(EARLY_EOF));
            }
        }
        if (auto pushed = header_bytes.push(byte); !pushed) {
            co_return std::unexpected(client_error_from_protocol_error(pushed.error()));
        }
        // The read usually brought the rest of the header along. Otherwise the bytes taken
        // so far are parsed alone, so an error shows at the byte that makes it.
        whole = take_held_header(source, header_bytes);
        if (whole) {
            break;
        }
        auto parsed = protocol::parse_response_header(header_bytes.bytes());
        if (!parsed) {
            co_return std::unexpected(rules.header_error(parsed.error()));
        }
        whole = *parsed;
    }
    const protocol::ResponseHeader header = *whole;
    auto checked = body_within_limits(header, header_bytes.len(), maximum, *budget, rules);
    if (!checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    const std::uint64_t body_length = *checked;

    // Room is usually there: only a refused reservation waits.
    RequestBudgetReservation reservation;
    if (auto granted = try_reserve_request_budget(budget, body_length)) {
        reservation = std::move(*granted);
    } else {
        reservation = co_await wait_for_request_budget(budget, body_length);
    }

    auto body = allocate_body(body_length);
    if (!body) {
        co_return std::unexpected(rules.stream_failure(ALLOCATION_FAILED));
    }
    std::size_t filled = 0;
    while (filled < body->size()) {
        if (const std::size_t taken = source.take_ready(std::span(*body).subspan(filled));
            taken > 0) {
            filled += taken;
            continue;
        }
        auto read =
            co_await source.read(std::span(*body).subspan(filled), Operation::ResponseBodyRead);
        if (!read) {
            co_return std::unexpected(std::move(read.error()));
        }
        if (*read == 0) {
            co_return std::unexpected(rules.stream_failure(EARLY_EOF));
        }
        filled += *read;
    }

    if (auto made =
            protocol::incoming_frame_into(into.frame, header_bytes, header, std::move(*body));
        !made) {
        co_return std::unexpected(client_error_from_protocol_error(made.error()));
    }
    into.reservation = std::move(reservation);
    co_return std::expected<void, ClientError>{};
}

}  // namespace quorvelin::core

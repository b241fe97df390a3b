/*
 * Decodes one request from the start of a byte buffer and reports one of three results: a request
 * with the number of bytes it took, no value when more input is needed, or a malformed request
 * with the status to answer. decode_request reads the opcode and request ID through a Cursor, and
 * read_body picks the reader for the rest. A reader that cannot go on returns a Halt, which its
 * callers pass up until decode_request translates it. Nothing is kept between calls, so after a
 * short read the caller must offer the same bytes again from the start, with more behind them.
 */
#include "quorvelin/testserver/request_decoder.hpp"

#include <format>
#include <utility>

#include "quorvelin/protocol/limits.hpp"
#include "quorvelin/protocol/protocol_error.hpp"
#include "quorvelin/protocol/response_status.hpp"
#include "quorvelin/protocol/vu128.hpp"

namespace quorvelin::testserver {

namespace {

using protocol::ResponseStatus;

// Why a read stopped: more input is needed (no value) or the frame is malformed.
struct Halt {
    std::optional<MalformedRequest> malformed;
};

// Carries either the value or the Halt that ended the read. The value types differ from reader to
// reader, so callers wrap the error in a new std::unexpected to pass it on.
template <class T>
using Read = std::expected<T, Halt>;

// A Halt without a malformed request is the sign that the input simply ended too early.
std::unexpected<Halt> need_more() {
    return std::unexpected(Halt{});
}

// A bounds-checked reader over the frame; every field goes through it.
class Cursor {
  public:
    // The cursor only views the input, so the buffer must outlive it.
    explicit Cursor(std::span<const std::uint8_t> input) : input_(input) {}

    std::size_t position() const { return position_; }
    std::optional<std::uint64_t> request_id() const { return request_id_; }
    // Called once the ID has been decoded; errors built after that carry the ID, and earlier ones
    // carry none.
    void set_request_id(std::uint64_t id) { request_id_ = id; }

    std::unexpected<Halt> malformed(std::string reason,
                                    ResponseStatus status = ResponseStatus::InvalidRequest) const {
        return std::unexpected(Halt{MalformedRequest{protocol::response_status_byte(status),
                                                     request_id_, std::move(reason)}});
    }

    Read<std::uint8_t> byte() {
        if (position_ >= input_.size())
            return need_more();
        return input_[position_++];
    }

    // Reads the highest byte first, so six zero bytes followed by 01 02 give 258. position_ never
    // passes the end of the input, so the subtraction cannot wrap, and it moves only when all
    // eight bytes are there.
    Read<std::uint64_t> be64() {
        if (input_.size() - position_ < 8)
            return need_more();
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < 8; ++i)
            value = (value << 8) | input_[position_ + i];
        position_ += 8;
        return value;
    }

    // The count is compared as a 64-bit number before it is narrowed, so a huge count just asks
    // for more input. Past the check it is no larger than the input, and the casts lose nothing.
    Read<Bytes> bytes(std::uint64_t count) {
        if (input_.size() - position_ < count)
            return need_more();
        const auto start = input_.begin() + static_cast<std::ptrdiff_t>(position_);
        position_ += static_cast<std::size_t>(count);
        return Bytes(start, start + static_cast<std::ptrdiff_t>(count));
    }

    // Canonical vu128 only; the context names the integer in the reason.
    Read<std::uint64_t> vu128(std::string_view context) {
        // The decoder has three results: an error for an integer it refuses, an empty value for
        // one that is not complete yet, and otherwise the value with its encoded length, by which
        // the cursor moves on.
        const auto decoded = protocol::decode_vu128(input_.subspan(position_), context);
        if (!decoded)
            return malformed(protocol::fmt_protocol_error(decoded.error()));
        if (!decoded->has_value())
            return need_more();
        position_ += (*decoded)->length;
        return (*decoded)->value;
    }

    // A one-byte length, then that many bytes.
    Read<Bytes> short_field(std::size_t maximum, std::string_view what) {
        // The limit is checked as soon as the length byte is in, so an overlong field is refused
        // without waiting for its contents.
        const auto length = byte();
        if (!length)
            return std::unexpected(length.error());
        if (*length > maximum) {
            return malformed(std::format("{} has {} bytes; maximum is {}", what, *length, maximum));
        }
        return bytes(*length);
    }

  private:
    std::span<const std::uint8_t> input_;
    std::size_t position_ = 0;
    std::optional<std::uint64_t> request_id_;
};

// Reads a policy byte, followed by a TTL only when the expiration bits say the TTL is fixed. The
// raw byte is kept in the policy alongside the decoded TTL.
Read<WirePolicy> read_policy(Cursor& cursor) {
    const auto bits = cursor.byte();
    if (!bits)
        return std::unexpected(bits.error());
    // The top three bits must be zero.
    if ((*bits & 0xE0) != 0)
        return cursor.malformed("namespace policy contains reserved bits");
    const auto expiration = *bits & WirePolicy::kExpirationMask;
    if (expiration > 1)
        return cursor.malformed("namespace default expiration is reserved");
    WirePolicy policy{.bits = *bits, .default_ttl_ms = std::nullopt};
    if (expiration == WirePolicy::kFixedTtl) {
        const auto ttl = cursor.vu128("namespace default TTL");
        if (!ttl)
            return std::unexpected(ttl.error());
        // A TTL of zero is refused, so default_ttl_ms is either absent or positive.
        if (*ttl == 0)
            return cursor.malformed("fixed namespace TTL must be positive");
        policy.default_ttl_ms = *ttl;
    }
    return policy;
}

// GET and DELETE have the same layout: an eight-byte namespace ID, then a length byte and the item
// ID. Only the type of the result differs.
Read<RequestBody> read_item_request(Cursor& cursor, bool is_delete) {
    const auto namespace_id = cursor.be64();
    if (!namespace_id)
        return std::unexpected(namespace_id.error());
    auto item_id = cursor.short_field(protocol::MAX_WIRE_ITEM_ID_LEN, "item ID");
    if (!item_id)
        return std::unexpected(item_id.error());
    if (is_delete)
        return requests::Delete{*namespace_id, std::move(*item_id)};
    return requests::Get{*namespace_id, std::move(*item_id)};
}

// The fields arrive as namespace ID, flags, item ID length, value length, an optional TTL, and
// then the item ID and value bytes. Both lengths and the flags can thus be judged before any of
// the bulk data has arrived.
Read<RequestBody> read_set(Cursor& cursor) {
    const auto namespace_id = cursor.be64();
    if (!namespace_id)
        return std::unexpected(namespace_id.error());
    const auto flags = cursor.byte();
    if (!flags)
        return std::unexpected(flags.error());
    if ((*flags & 0xC0) != 0)
        return cursor.malformed("SET flags contain reserved bits");
    // Three two-bit fields, lowest first, with the top two bits already known to be zero. Flags of
    // 0x14 give condition 0, expiration 1 and eviction 1.
    const auto condition = *flags & 0x03;
    const auto expiration = (*flags >> 2) & 0x03;
    const auto eviction = (*flags >> 4) & 0x03;
    // The value 3 is refused in each field, so the enum casts at the end only ever see 0 to 2.
    if (condition == 3)
        return cursor.malformed("SET condition bits are invalid");
    if (expiration == 3)
        return cursor.malformed("SET expiration bits are invalid");
    if (eviction == 3)
        return cursor.malformed("SET eviction bits are invalid");

    // short_field does not fit here, because the value length and the TTL stand between this
    // length and the item ID it describes.
    const auto item_id_length = cursor.byte();
    if (!item_id_length)
        return std::unexpected(item_id_length.error());
    if (*item_id_length > protocol::MAX_WIRE_ITEM_ID_LEN) {
        return cursor.malformed(std::format("item ID has {} bytes; maximum is {}", *item_id_length,
                                            protocol::MAX_WIRE_ITEM_ID_LEN));
    }
    const auto value_length = cursor.vu128("SET value length");
    if (!value_length)
        return std::unexpected(value_length.error());
    // A value of exactly the maximum passes. A larger one is refused from its length alone, with
    // TooLarge in place of the usual InvalidRequest, so the sender need not deliver the value
    // first.
    if (*value_length > protocol::MAX_PAYLOAD_LEN) {
        return cursor.malformed(std::format("value is too large: {} bytes exceeds {}",
                                            *value_length, protocol::MAX_PAYLOAD_LEN),
                                ResponseStatus::TooLarge);
    }
    std::optional<std::uint64_t> ttl;
    // The TTL is on the wire only in this mode; reading it in another would take item ID bytes for
    // a number.
    if (expiration == static_cast<int>(ExpirationMode::ExplicitTtl)) {
        const auto read = cursor.vu128("SET TTL");
        if (!read)
            return std::unexpected(read.error());
        if (*read == 0)
            return cursor.malformed("SET TTL must be greater than zero milliseconds");
        ttl = *read;
    }
    auto item_id = cursor.bytes(*item_id_length);
    if (!item_id)
        return std::unexpected(item_id.error());
    // If the value is still incomplete, the item ID copied above is thrown away and decoded again
    // on the next call.
    auto value = cursor.bytes(*value_length);
    if (!value)
        return std::unexpected(value.error());
    return requests::Set{
        .namespace_id = *namespace_id,
        .item_id = std::move(*item_id),
        .value = std::move(*value),
        .condition = static_cast<SetCondition>(condition),
        .expiration = static_cast<ExpirationMode>(expiration),
        .eviction = static_cast<EvictionMode>(eviction),
        .ttl_ms = ttl,
    };
}

// Bit 0 asks for the namespace to be created if it is missing, and only then does a policy follow
// the name. Without it the request ends at the name and the policy stays empty.
Read<RequestBody> read_namespace_open(Cursor& cursor) {
    const auto flags = cursor.byte();
    if (!flags)
        return std::unexpected(flags.error());
    if ((*flags & 0xFE) != 0)
        return cursor.malformed("NAMESPACE_OPEN flags contain reserved bits");
    // A one-byte length cannot exceed 255, so this limit never refuses a name.
    auto name = cursor.short_field(255, "namespace name");
    if (!name)
        return std::unexpected(name.error());
    requests::NamespaceOpen open{std::move(*name), (*flags & 0x01) != 0, std::nullopt};
    if (open.create_if_missing) {
        auto policy = read_policy(cursor);
        if (!policy)
            return std::unexpected(policy.error());
        open.policy = *policy;
    }
    return open;
}

// The revision is read but not judged here; it is passed on in the request next to the policy.
Read<RequestBody> read_namespace_update_policy(Cursor& cursor) {
    const auto namespace_id = cursor.be64();
    if (!namespace_id)
        return std::unexpected(namespace_id.error());
    const auto revision = cursor.be64();
    if (!revision)
        return std::unexpected(revision.error());
    const auto policy = read_policy(cursor);
    if (!policy)
        return std::unexpected(policy.error());
    return requests::NamespaceUpdatePolicy{*namespace_id, *revision, *policy};
}

Read<RequestBody> read_namespace_delete(Cursor& cursor) {
    const auto constant = cursor.byte();
    if (!constant)
        return std::unexpected(constant.error());
    // The leading byte is checked before the IDs are read, so a wrong one is reported even when
    // nothing else has arrived.
    if (*constant != 0)
        return cursor.malformed("NAMESPACE_DELETE must start with the byte 0x00");
    const auto namespace_id = cursor.be64();
    if (!namespace_id)
        return std::unexpected(namespace_id.error());
    const auto revision = cursor.be64();
    if (!revision)
        return std::unexpected(revision.error());
    return requests::NamespaceDelete{*namespace_id, *revision};
}

// Each case reads just the fields that follow the request ID; PING has none and succeeds at once.
// A value matching no case falls through to the last return, which reports InvalidRequest.
Read<RequestBody> read_body(Opcode opcode, Cursor& cursor) {
    switch (opcode) {
        case Opcode::Ping:
            return requests::Ping{};
        case Opcode::Get:
            return read_item_request(cursor, false);
        case Opcode::Delete:
            return read_item_request(cursor, true);
        case Opcode::Set:
            return read_set(cursor);
        case Opcode::ExperimentalStats:
        case Opcode::ExperimentalSync: {
            const auto namespace_id = cursor.be64();
            if (!namespace_id)
                return std::unexpected(namespace_id.error());
            if (opcode == Opcode::ExperimentalStats) {
                return requests::ExperimentalStats{*namespace_id};
            }
            return requests::ExperimentalSync{*namespace_id};
        }
        case Opcode::NamespaceOpen:
            return read_namespace_open(cursor);
        case Opcode::NamespaceUpdatePolicy:
            return read_namespace_update_policy(cursor);
        case Opcode::NamespaceDelete:
            return read_namespace_delete(cursor);
    }
    return cursor.malformed("unknown opcode");
}

}  // namespace

std::expected<std::optional<DecodedRequest>, MalformedRequest> decode_request(
    std::span<const std::uint8_t> input) {
    Cursor cursor(input);
    // Turns the internal Halt into the public result: a malformed request becomes the error, and a
    // plain shortage of input becomes a successful result without a value.
    const auto halt =
        [](const Halt& h) -> std::expected<std::optional<DecodedRequest>, MalformedRequest> {
        if (h.malformed)
            return std::unexpected(*h.malformed);
        return std::nullopt;
    };

    const auto opcode_byte = cursor.byte();
    if (!opcode_byte)
        return halt(opcode_byte.error());
    // The ID is read before the opcode is judged, so the error for an unknown opcode can name the
    // request it answers.
    const auto request_id = cursor.vu128("request ID");
    if (!request_id)
        return halt(request_id.error());
    cursor.set_request_id(*request_id);
    // Opcodes run from 1 to 9. Anything else gets UnsupportedOpcode, and its body is not looked at
    // because its length cannot be known.
    if (*opcode_byte < 1 || *opcode_byte > 9) {
        return halt(cursor
                        .malformed(std::format("unknown opcode 0x{:02x}", *opcode_byte),
                                   ResponseStatus::UnsupportedOpcode)
                        .error());
    }
    const auto opcode = static_cast<Opcode>(*opcode_byte);
    auto body = read_body(opcode, cursor);
    if (!body)
        return halt(body.error());
    // The position is the number of bytes this request took. Bytes after it are left unread, so
    // the caller can drop that many and decode the next request from the rest.
    return DecodedRequest{Request{opcode, *request_id, std::move(*body)}, cursor.position()};
}

// The pointer leads into the request and is good only while that request lives and its body is not
// replaced. A namespace name counts as a key too; requests with neither an item ID nor a name give
// null.
const Bytes* request_key(const Request& request) {
    if (const auto* get = std::get_if<requests::Get>(&request.body))
        return &get->item_id;
    if (const auto* set = std::get_if<requests::Set>(&request.body))
        return &set->item_id;
    if (const auto* del = std::get_if<requests::Delete>(&request.body))
        return &del->item_id;
    if (const auto* open = std::get_if<requests::NamespaceOpen>(&request.body))
        return &open->name;
    return nullptr;
}

std::string_view opcode_name(Opcode opcode) {
    switch (opcode) {
        case Opcode::Ping:
            return "PING";
        case Opcode::Get:
            return "GET";
        case Opcode::Set:
            return "SET";
        case Opcode::Delete:
            return "DELETE";
        case Opcode::ExperimentalStats:
            return "EXPERIMENTAL_STATS";
        case Opcode::ExperimentalSync:
            return "EXPERIMENTAL_SYNC";
        case Opcode::NamespaceOpen:
            return "NAMESPACE_OPEN";
        case Opcode::NamespaceUpdatePolicy:
            return "NAMESPACE_UPDATE_POLICY";
        case Opcode::NamespaceDelete:
            return "NAMESPACE_DELETE";
    }
    // Reached only by a value outside the enumerators, such as one cast from an arbitrary byte.
    return "UNKNOWN";
}

}  // namespace quorvelin::testserver

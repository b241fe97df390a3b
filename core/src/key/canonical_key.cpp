/*
 * Converts application keys to and from a canonical CBOR form in which a key has exactly one
 * encoding. Integers must fit a signed 64-bit range, and text and byte keys become a length head
 * followed by the payload. Writers go through write_cbor_head, which picks the shortest head;
 * readers go through check_canonical_key, which refuses anything the writers would not produce.
 * Decimal text is first turned into a big-endian magnitude with a sign flag, the same form that
 * decoding an integer yields.
 */
#include "quorvelin/core/key/canonical_key.hpp"

#include <algorithm>
#include <bit>

#include "quorvelin/value/utf8.hpp"

namespace quorvelin::core {

namespace {

using key_errors::IntegerOutOfRange;
using key_errors::InvalidFormatForKeyType;
using key_errors::InvalidInteger;
using key_errors::InvalidUtf8;
using key_errors::NonCanonical;
using key_errors::Overflow;
using key_errors::TooLarge;
using key_errors::TrailingBytes;
using key_errors::Truncated;
using key_errors::UnsupportedType;

// CBOR major types, held in the top three bits of a key's first byte.
constexpr std::uint8_t MAJOR_UNSIGNED = 0;
constexpr std::uint8_t MAJOR_NEGATIVE = 1;
constexpr std::uint8_t MAJOR_BYTES = 2;
constexpr std::uint8_t MAJOR_TEXT = 3;
constexpr std::uint8_t MAJOR_TAG = 6;
// 2^63. Non-negative keys must stay below it, while a negative key may have exactly this
// magnitude.
constexpr std::uint64_t I64_MAGNITUDE_LIMIT = std::uint64_t{1} << 63;

KeyError too_large(std::uint64_t size) {
    return TooLarge{size, MAX_CANONICAL_KEY_BYTES};
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Takes at most 8 bytes, since earlier ones would be shifted out. No bytes give 0, which is how an
// empty magnitude reads as zero.
std::uint64_t read_be(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (const std::uint8_t b : bytes)
        value = (value << 8) | b;
    return value;
}

// A text or byte key's encoding, written straight from the payload.
std::expected<std::vector<std::uint8_t>, KeyError> encode_string_key(
    std::uint8_t major_type, std::span<const std::uint8_t> payload) {
    // Tested before reserving, so an oversized payload is refused without allocating for it.
    if (payload.size() > MAX_CANONICAL_KEY_BYTES)
        return std::unexpected(too_large(payload.size()));
    std::vector<std::uint8_t> out;
    // The longest head is 9 bytes: the initial byte and an 8-byte length.
    out.reserve(payload.size() + 9);
    write_cbor_head(out, major_type, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    // The limit covers head and payload together, so a payload just within it can still be refused
    // once its head is added.
    if (out.size() > MAX_CANONICAL_KEY_BYTES)
        return std::unexpected(too_large(out.size()));
    return out;
}

// More decimal digits than this always make a magnitude longer than the limit
// (10^2525223 > 2^(8 * 1048576)), so such texts are refused without the arithmetic.
constexpr std::size_t DIGITS_ALWAYS_TOO_LARGE = 2525224;
// From 21 digits (10^20 > 2^64) up to this many, the magnitude is longer than 8 bytes and
// within the limit: such a key can only be out of range.
constexpr std::size_t DIGITS_ALWAYS_OUT_OF_RANGE_MAX = 2525222;

// `digits` is a view into the caller's text and is valid only as long as that text.
struct IntegerText {
    bool negative = false;
    std::string_view digits;
};

// Steps 1 to 4 of the integer text rules: sign, digits only, no leading zero.
std::expected<IntegerText, KeyError> check_integer_text(std::string_view text) {
    IntegerText out;
    if (text.empty())
        return std::unexpected(InvalidInteger{});
    if (text.front() == '-') {
        out.negative = true;
        text.remove_prefix(1);
        if (text.empty())
            return std::unexpected(InvalidInteger{});
    }
    // Runs after the sign is removed, so "+5", "1-2" and "--1" all fail here.
    if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected(InvalidInteger{});
    }
    // Gives a number one spelling: "0" is accepted, while "007" and "-0" are not.
    if (text.front() == '0' && (text.size() > 1 || out.negative)) {
        return std::unexpected(InvalidInteger{});
    }
    out.digits = text;
    return out;
}

}  // namespace

// Depends on the order of the variant's alternatives: Integer first, then Text. Reordering them
// would change the results without a compile error.
KeyType application_key_type(const ApplicationKey& key) {
    switch (key.index()) {
        case 0:
            return KeyType::Integer;
        case 1:
            return KeyType::Text;
        default:
            return KeyType::Bytes;
    }
}

// Picks the shortest head that holds the argument, which canonical form requires. For major type
// 0, 23 is the single byte 0x17, while 500 becomes 0x19 0x01 0xF4.
void write_cbor_head(std::vector<std::uint8_t>& out, std::uint8_t major_type,
                     std::uint64_t argument) {
    const auto initial = static_cast<std::uint8_t>(major_type << 5);
    std::size_t width = 0;
    if (argument < 24) {
        out.push_back(static_cast<std::uint8_t>(initial | argument));
        return;
    }
    if (argument <= 0xFF) {
        out.push_back(initial | 24);
        width = 1;
    } else if (argument <= 0xFFFF) {
        out.push_back(initial | 25);
        width = 2;
    } else if (argument <= 0xFFFFFFFF) {
        out.push_back(initial | 26);
        width = 4;
    } else {
        out.push_back(initial | 27);
        width = 8;
    }
    // Writes the argument with its most significant byte first.
    for (std::size_t i = width; i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(argument >> (8 * i)));
}

// Gives the shortest big-endian form: 256 yields {0x01, 0x00}, and 0 yields no bytes at all.
__extension__ std::vector<std::uint8_t> integer_key_magnitude_bytes(unsigned __int128 value) {
    std::vector<std::uint8_t> out;
    while (value != 0) {
        out.push_back(static_cast<std::uint8_t>(value));
        value >>= 8;
    }
    std::ranges::reverse(out);
    return out;
}

// Strips leading zero bytes. If nothing remains the value is zero and the sign is dropped, so
// there is no negative zero.
application_keys::Integer trim_integer_key_bytes(bool negative,
                                                 std::span<const std::uint8_t> bytes) {
    const auto first = std::ranges::find_if(bytes, [](std::uint8_t b) { return b != 0; });
    application_keys::Integer key;
    key.magnitude.assign(first, bytes.end());
    key.negative = negative && !key.magnitude.empty();
    return key;
}

// Accepts integers far beyond 64 bits, bounded only by the key size limit; encode_canonical_key
// applies the narrower range. The text "0" yields an empty magnitude.
std::expected<ApplicationKey, KeyError> parse_integer_key_text(std::string_view whole) {
    const auto checked = check_integer_text(whole);
    if (!checked)
        return std::unexpected(checked.error());
    const bool negative = checked->negative;
    const std::string_view text = checked->digits;
    if (text.size() >= DIGITS_ALWAYS_TOO_LARGE) {
        return std::unexpected(too_large(MAX_CANONICAL_KEY_BYTES + 1));
    }
    // Little-endian 64-bit limbs, fed up to 19 digits at a time; the byte length is
    // checked after every step, as a digit-by-digit conversion would notice it.
    std::vector<std::uint64_t> limbs;
    std::size_t at = 0;
    while (at < text.size()) {
        // 19 is the most digits for which both `chunk` and `scale` fit in 64 bits, as 10^19 is
        // below 2^64.
        const std::size_t n = std::min<std::size_t>(19, text.size() - at);
        std::uint64_t chunk = 0;
        std::uint64_t scale = 1;
        for (std::size_t i = 0; i < n; ++i) {
            chunk = chunk * 10 + static_cast<std::uint64_t>(text[at + i] - '0');
            scale *= 10;
        }
        at += n;
        // Multiplies the number so far by `scale` and adds the chunk. The carry stays below 2^64,
        // so one new limb is enough. For 2^64, 18446744073709551616, the first 19 digits fill one
        // limb; then times 10 plus 6 leaves {0, 1}.
        __extension__ unsigned __int128 carry = chunk;
        for (auto& limb : limbs) {
            __extension__ const unsigned __int128 product =
                static_cast<unsigned __int128>(limb) * scale + carry;
            limb = static_cast<std::uint64_t>(product);
            carry = product >> 64;
        }
        if (carry != 0)
            limbs.push_back(static_cast<std::uint64_t>(carry));
        if (!limbs.empty()) {
            const std::uint64_t top = limbs.back();
            // The top limb is nonzero, so its bit width gives the exact byte length: limbs {0, 1}
            // take 8 + 1 = 9 bytes.
            const std::size_t top_bytes = static_cast<std::size_t>((std::bit_width(top) + 7) / 8);
            if ((limbs.size() - 1) * 8 + top_bytes > MAX_CANONICAL_KEY_BYTES) {
                return std::unexpected(too_large(MAX_CANONICAL_KEY_BYTES + 1));
            }
        }
    }
    std::vector<std::uint8_t> big_endian;
    big_endian.reserve(limbs.size() * 8);
    // The limbs are stored least significant first, so they are read from the back. The zero bytes
    // this leaves in front are trimmed below.
    for (std::size_t i = limbs.size(); i-- > 0;) {
        for (int shift = 56; shift >= 0; shift -= 8) {
            big_endian.push_back(static_cast<std::uint8_t>(limbs[i] >> shift));
        }
    }
    return trim_integer_key_bytes(negative, big_endian);
}

// An integer magnitude is expected without leading zeros, as trim_integer_key_bytes leaves it,
// because its size is tested before its value.
std::expected<std::vector<std::uint8_t>, KeyError> encode_canonical_key(const ApplicationKey& key) {
    if (const auto* text = std::get_if<application_keys::Text>(&key))
        return encode_string_key(MAJOR_TEXT, as_bytes(text->text));
    if (const auto* bytes = std::get_if<application_keys::Bytes>(&key))
        return encode_string_key(MAJOR_BYTES, bytes->bytes);

    const auto& integer = std::get<application_keys::Integer>(key);
    // Comes before the 8-byte test so that a magnitude over the size limit is reported as too
    // large and not as out of range.
    if (integer.magnitude.size() > MAX_CANONICAL_KEY_BYTES)
        return std::unexpected(too_large(integer.magnitude.size()));
    if (integer.magnitude.size() > 8)
        return std::unexpected(IntegerOutOfRange{});
    const std::uint64_t m = read_be(integer.magnitude);
    // A zero magnitude is non-negative whatever the flag says.
    const bool negative = integer.negative && m != 0;
    // Admits -2^63 through 2^63 - 1.
    if (m > (negative ? I64_MAGNITUDE_LIMIT : I64_MAGNITUDE_LIMIT - 1)) {
        return std::unexpected(IntegerOutOfRange{});
    }
    std::vector<std::uint8_t> out;
    out.reserve(9);
    // CBOR stores a negative n as -1 - n, that is, the magnitude less one: -500 is written with
    // argument 499, giving 0x39 0x01 0xF3.
    write_cbor_head(out, negative ? MAJOR_NEGATIVE : MAJOR_UNSIGNED, negative ? m - 1 : m);
    return out;
}

std::expected<CanonicalKey, KeyError> canonical_key_from_bytes(std::vector<std::uint8_t> key) {
    if (key.size() > MAX_CANONICAL_KEY_BYTES)
        return std::unexpected(too_large(key.size()));
    // Must come before `key` is moved into the result below, as the encoder reads from it.
    auto encoded = encode_string_key(MAJOR_BYTES, key);
    if (!encoded)
        return std::unexpected(std::move(encoded.error()));
    return CanonicalKey{std::move(*encoded), std::move(key), KeyType::Bytes};
}

// Byte keys in the ByteKeyOrHash form also keep their raw bytes in the result. Other keys carry
// only the encoding, and integers arrive as decimal text.
std::expected<CanonicalKey, KeyError> canonical_key_from_application_key(
    KeyType key_type, KeySpec key_spec, std::span<const std::uint8_t> key) {
    if (key_spec == KeySpec::ByteKeyOrHash) {
        if (key_type != KeyType::Bytes) {
            return std::unexpected(InvalidFormatForKeyType{KeySpec::ByteKeyOrHash, key_type});
        }
        return canonical_key_from_bytes(std::vector<std::uint8_t>(key.begin(), key.end()));
    }
    std::expected<std::vector<std::uint8_t>, KeyError> encoded;
    switch (key_type) {
        case KeyType::Integer: {
            // Malformed UTF-8 in an integer key counts as a bad integer; InvalidUtf8 is kept for
            // text keys.
            if (!value::is_valid_utf8(key))
                return std::unexpected(InvalidInteger{});
            const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
            // Long numbers that can only be out of range skip the big-number conversion.
            const auto checked = check_integer_text(text);
            // Malformed text falls through, and parse_integer_key_text reports it. So do texts
            // longer than the range here, which may be too large instead of out of range.
            if (checked && checked->digits.size() > 20 &&
                checked->digits.size() <= DIGITS_ALWAYS_OUT_OF_RANGE_MAX) {
                return std::unexpected(IntegerOutOfRange{});
            }
            auto parsed = parse_integer_key_text(text);
            if (!parsed)
                return std::unexpected(std::move(parsed.error()));
            encoded = encode_canonical_key(*parsed);
            break;
        }
        case KeyType::Text:
            if (!value::is_valid_utf8(key))
                return std::unexpected(InvalidUtf8{});
            encoded = encode_string_key(MAJOR_TEXT, key);
            break;
        case KeyType::Bytes:
            encoded = encode_string_key(MAJOR_BYTES, key);
            break;
    }
    if (!encoded)
        return std::unexpected(std::move(encoded.error()));
    return CanonicalKey{std::move(*encoded), std::nullopt, key_type};
}

std::expected<std::span<const std::uint8_t>, KeyError> read_canonical_key_string(
    CanonicalKeyCursor& cursor, std::uint64_t length) {
    if (length > MAX_CANONICAL_KEY_BYTES)
        return std::unexpected(too_large(length));
    // Rules out wraparound in the sum below, so that the comparison with the buffer size can be
    // relied on.
    if (cursor.position > UINT64_MAX - length)
        return std::unexpected(Overflow{});
    const std::uint64_t end = cursor.position + length;
    if (end > cursor.bytes.size())
        return std::unexpected(Truncated{});
    const auto payload = cursor.bytes.subspan(cursor.position, length);
    // The cursor moves only on success. The payload is a view into the cursor's bytes, not a copy.
    cursor.position = end;
    return payload;
}

namespace {

// A canonical key's head and payload, every rule of the encoding checked.
struct CheckedKey {
    std::uint8_t major = 0;
    std::uint64_t argument = 0;
    std::span<const std::uint8_t> payload;  // text and byte keys
};

// Accepts exactly one whole key. The returned payload points into `bytes`, so it must not outlive
// them.
std::expected<CheckedKey, KeyError> check_canonical_key(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > MAX_CANONICAL_KEY_BYTES)
        return std::unexpected(too_large(bytes.size()));
    if (bytes.empty())
        return std::unexpected(Truncated{});
    const std::uint8_t initial = bytes[0];
    CheckedKey key{.major = static_cast<std::uint8_t>(initial >> 5), .argument = 0, .payload = {}};
    const std::uint8_t info = initial & 0x1F;
    // Tested before the argument is read, so a tag is reported as unsupported even when its head
    // is cut short.
    if (key.major == MAJOR_TAG)
        return std::unexpected(UnsupportedType{});

    std::size_t head_length = 1;
    if (info < 24) {
        key.argument = info;
    } else if (info <= 27) {
        // The codes 24 to 27 mean that 1, 2, 4 or 8 argument bytes follow.
        const std::size_t width = std::size_t{1} << (info - 24);
        head_length = 1 + width;
        if (bytes.size() < head_length)
            return std::unexpected(Truncated{});
        key.argument = read_be(bytes.subspan(1, width));
        // A longer head than needed would give one key two encodings: 0x18 0x17 is refused because
        // 23 fits in the single byte 0x17.
        const bool shorter_fits =
            (width == 1 && key.argument < 24) || (width == 2 && key.argument <= 0xFF) ||
            (width == 4 && key.argument <= 0xFFFF) || (width == 8 && key.argument <= 0xFFFFFFFF);
        if (shorter_fits)
            return std::unexpected(NonCanonical{});
    } else {
        return std::unexpected(UnsupportedType{});
    }

    CanonicalKeyCursor cursor{bytes, head_length};
    switch (key.major) {
        case MAJOR_UNSIGNED:
        case MAJOR_NEGATIVE:
            // One bound serves both signs, because a negative key stores its magnitude less one:
            // the largest accepted argument, 2^63 - 1, then means -2^63.
            if (key.argument >= I64_MAGNITUDE_LIMIT)
                return std::unexpected(IntegerOutOfRange{});
            break;
        case MAJOR_BYTES:
        case MAJOR_TEXT: {
            auto payload = read_canonical_key_string(cursor, key.argument);
            if (!payload)
                return std::unexpected(std::move(payload.error()));
            if (key.major == MAJOR_TEXT && !value::is_valid_utf8(*payload))
                return std::unexpected(InvalidUtf8{});
            key.payload = *payload;
            break;
        }
        default:
            return std::unexpected(UnsupportedType{});
    }
    // Integers have no payload, so their cursor still stands just after the head: 0x05 0x00 fails
    // here.
    if (cursor.position != bytes.size())
        return std::unexpected(TrailingBytes{});
    // A shortest head, a whole payload and nothing after it: the encoder writes exactly
    // these bytes for the key, so no second encoding is needed to tell.
    return key;
}

}  // namespace

std::expected<KeyType, KeyError> canonical_key_type(std::span<const std::uint8_t> bytes) {
    auto key = check_canonical_key(bytes);
    if (!key)
        return std::unexpected(std::move(key.error()));
    switch (key->major) {
        case MAJOR_TEXT:
            return KeyType::Text;
        case MAJOR_BYTES:
            return KeyType::Bytes;
        // Covers both integer major types, as check_canonical_key has refused the others.
        default:
            return KeyType::Integer;
    }
}

// Copies the payload, so the returned key does not depend on `bytes`. Encoding the result again
// gives the same bytes.
std::expected<ApplicationKey, KeyError> parse_canonical_key(std::span<const std::uint8_t> bytes) {
    auto key = check_canonical_key(bytes);
    if (!key)
        return std::unexpected(std::move(key.error()));
    switch (key->major) {
        case MAJOR_UNSIGNED:
            return application_keys::Integer{integer_key_magnitude_bytes(key->argument), false};
        case MAJOR_NEGATIVE:
            // Undoes the offset of the negative form: argument 499 becomes magnitude 500. The
            // addition cannot wrap, since the argument was checked to be below 2^63.
            return application_keys::Integer{integer_key_magnitude_bytes(key->argument + 1), true};
        case MAJOR_BYTES:
            return application_keys::Bytes{{key->payload.begin(), key->payload.end()}};
        default:
            return application_keys::Text{std::string(key->payload.begin(), key->payload.end())};
    }
}

}  // namespace quorvelin::core

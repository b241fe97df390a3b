/*
 * Pins the error texts, numeric codes, status lists and option values that the request code
 * exposes. Three of the four tests walk a table and compare a lookup or formatter with each row,
 * so a changed word or number fails on the row it belongs to. Order matters in two of them: the
 * position of an error row is its expected kind, and status lists are compared element by element.
 * The closed sets are also probed with numbers outside them, which the lookups must refuse.
 */
#include "quorvelin/core/request/operation_request_error.hpp"

#include <gtest/gtest.h>

#include "quorvelin/core/request/operation_code.hpp"
#include "quorvelin/core/request/operation_contract.hpp"
#include "quorvelin/core/request/set_options.hpp"

namespace quorvelin::core {
namespace {

namespace ore = operation_request_errors;
namespace pe = protocol::protocol_errors;
using enum protocol::ResponseStatus;

TEST(OperationRequestError, KindsAndTextsInOrder) {
    struct Case {
        OperationRequestError error;
        const char* text;
    };
    // The row index is the expected kind, so rows can't be moved or inserted freely. Wrapped
    // protocol errors take kinds 0 to 12 and the request errors continue from 13
    // (UnknownRequestFlags) to 24. Mind the argument order: ValueTooLarge{5, 4} gives the actual
    // size and then the limit, while InvalidItemIdLength{32, 33} gives the limit first.
    const Case cases[] = {
        {protocol::ProtocolError(pe::UnknownOpcode{0x0A}), "unknown opcode 0x0a"},
        {protocol::ProtocolError(pe::UnknownStatus{0x07}), "unknown status 0x07"},
        {protocol::ProtocolError(pe::FrameTooShort{3, 2}),
         "frame is too short: expected at least 3 bytes, got 2"},
        {protocol::ProtocolError(pe::FrameLength{7, 6}),
         "frame length does not match header: expected 7 bytes, got 6"},
        {protocol::ProtocolError(pe::FrameLengthOverflow{}), "frame length overflow"},
        {protocol::ProtocolError(pe::NonCanonicalVaruint{"ttl"}),
         "ttl uses a non-canonical vu128 encoding"},
        {protocol::ProtocolError(pe::VaruintOverflow{"ttl"}),
         "ttl exceeds the supported 64-bit vu128 range"},
        {protocol::ProtocolError(pe::ValueTooLarge{5, 4}), "value is too large: 5 bytes exceeds 4"},
        {protocol::ProtocolError(pe::InvalidItemIdLength{32, 33}),
         "item ID has 33 bytes; maximum is 32"},
        {protocol::ProtocolError(pe::InvalidRequestPackedBits{1}),
         "request packed byte at offset 1 violates its bit contract"},
        {protocol::ProtocolError(pe::RequestConstantMismatch{2}),
         "request constant does not match at offset 2"},
        {protocol::ProtocolError(pe::InvalidOptionalValues{"x"}),
         "invalid optional-value payload: x"},
        {protocol::ProtocolError(pe::InvalidFieldSequence{"request field index is out of range"}),
         "invalid operation field sequence: request field index is out of range"},
        {ore::UnknownRequestFlags{0xC0}, "request flags contain unknown bits 0xc0"},
        {ore::ConflictingConditions{}, "if-absent and if-present conditions cannot be combined"},
        {ore::ZeroTtl{}, "SET TTL must be greater than zero milliseconds"},
        {ore::TtlRequired{}, "SET TTL is required by ExplicitTtl"},
        {ore::TtlNotAllowed{}, "SET TTL is not allowed by this expiration mode"},
        {ore::InvalidSetOptions{}, "SET options are invalid"},
        {ore::InvalidNamespaceId{}, "namespace ID must be a positive non-zero u64"},
        {ore::InvalidNamespaceName{ore::NAME_NOT_UTF8},
         "namespace name is invalid: namespace name is not UTF-8"},
        {ore::MissingNamespacePolicy{}, "namespace policy is missing"},
        {ore::NamespacePolicyNotAllowed{}, "namespace policy is not allowed"},
        {ore::InvalidNamespacePolicy{ore::FIXED_TTL_NOT_POSITIVE},
         "namespace policy is invalid: fixed namespace TTL must be positive"},
        {ore::InvalidNamespaceRevision{}, "namespace revision must be positive"},
    };
    // Adding or dropping a row stops the build until this count is changed on purpose.
    static_assert(std::size(cases) == 25);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].error.kind(), i);
        EXPECT_EQ(fmt_operation_request_error(cases[i].error), cases[i].text);
    }
    // The conversion keeps the bare text as the message of a Protocol error, with no prefix added.
    EXPECT_EQ(
        client_error_from_operation_request_error(ore::ZeroTtl{}),
        ClientError(client_errors::Protocol{"SET TTL must be greater than zero milliseconds"}));
    // A value below 0x10 shows that the flags are padded to two hex digits, which 0xC0 in the
    // table can't show.
    EXPECT_EQ(fmt_operation_request_error(ore::UnknownRequestFlags{0x04}),
              "request flags contain unknown bits 0x04");
}

TEST(OperationCode, TextFormsAndTheClosedSetOfValues) {
    struct Case {
        std::uint32_t value;
        const char* text;
    };
    // Values 1 to 9 match the opcodes of the contract table below, but the texts here are lower
    // case where the contract names are upper case. The remaining values leave gaps, so a plain
    // range check would not do for the lookup.
    const Case cases[] = {
        {1, "ping"},
        {2, "get"},
        {3, "set"},
        {4, "delete"},
        {5, "experimental_stats"},
        {6, "experimental_sync"},
        {7, "namespace_open"},
        {8, "namespace_update_policy"},
        {9, "namespace_delete"},
        {16, "get_json"},
        {17, "set_json"},
        {18, "get_structured"},
        {19, "set_structured"},
        {20, "get_v0"},
        {21, "set_v0"},
        {0xFFFFFF01, "reconnect"},
    };
    for (const auto& c : cases) {
        const auto code = operation_code_from_value(c.value);
        // A failed lookup must end the test here, because the next line dereferences the result.
        ASSERT_TRUE(code) << c.value;
        EXPECT_EQ(fmt_operation_code(*code), c.text);
    }
    // The values sit around the valid ones: 0 before the first, 10 and 15 at both ends of the gap
    // between 9 and 16, 22 just after 21, and 0xFFFFFF00 just below the reconnect value.
    for (const std::uint32_t refused : {0u, 10u, 15u, 22u, 0xFFFFFFFFu, 0xFFFFFF00u}) {
        EXPECT_FALSE(operation_code_from_value(refused)) << refused;
    }
}

TEST(OperationContract, StatusListsInOrder) {
    using Statuses = std::vector<protocol::ResponseStatus>;
    // std::span has no equality operator, so the lists are copied into vectors to be compared and
    // printed.
    const auto list = [](std::span<const protocol::ResponseStatus> statuses) {
        return Statuses(statuses.begin(), statuses.end());
    };
    // The error statuses shared by all nine operations, in the order in which each error list
    // starts.
    const Statuses base{InvalidRequest, TooLarge, Overloaded, Timeout, Forbidden, InternalError};
    // Appends to a copy of `base`, so the extras must come last in the contract too. GET, for
    // example, expects the six shared statuses and then NamespaceNotFound, seven in all.
    const auto with = [&](Statuses extra) {
        Statuses all = base;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    struct Case {
        std::uint8_t opcode;
        const char* name;
        Statuses domain;
        Statuses errors;
    };
    const Case cases[] = {
        {1, "PING", {Ok}, base},
        {2, "GET", {Ok, NotFound}, with({NamespaceNotFound})},
        {3,
         "SET",
         {Created, Replaced, NotStored},
         with({NoCapacity, PolicyConflict, NamespaceNotFound})},
        {4, "DELETE", {Deleted, NotFound}, with({Conflict, NamespaceNotFound, NamespaceNotEmpty})},
        {5, "EXPERIMENTAL_STATS", {Ok}, with({NamespaceNotFound})},
        {6, "EXPERIMENTAL_SYNC", {Ok}, with({NamespaceNotFound})},
        {7, "NAMESPACE_OPEN", {Ok, Created}, with({NamespaceNotFound})},
        {8, "NAMESPACE_UPDATE_POLICY", {Ok}, with({Conflict, NamespaceNotFound})},
        {9, "NAMESPACE_DELETE", {Deleted}, with({Conflict, NamespaceNotFound, NamespaceNotEmpty})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* contract = operation_contract_for_opcode(c.opcode);
        ASSERT_NE(contract, nullptr);
        EXPECT_EQ(contract->name, c.name);
        EXPECT_EQ(list(contract->domain_statuses), c.domain);
        EXPECT_EQ(list(contract->error_statuses), c.errors);
        // Accepted may appear in neither list of an operation, and UnsupportedOpcode must stay out
        // of the error lists.
        EXPECT_FALSE(contract->lists_error(Accepted) || contract->lists_domain(Accepted));
        EXPECT_FALSE(contract->lists_error(UnsupportedOpcode));
    }
    // 0 and 10 are the direct neighbours of the valid range 1 to 9 and must give a null pointer.
    EXPECT_EQ(operation_contract_for_opcode(0), nullptr);
    EXPECT_EQ(operation_contract_for_opcode(10), nullptr);
    // These entries are read by array index, without the opcode lookup used above.
    EXPECT_EQ(OPERATION_CONTRACTS[3].request_members.size(), 7u);
    EXPECT_EQ(OPERATION_CONTRACTS[7].request_members.size(), 8u);
}

TEST(SetOptions, EnumerationsAreClosed) {
    // IfPresent is number 2, so the 3 refused below is the first number past it.
    EXPECT_EQ(SetCondition::from_number(2), SetCondition::IfPresent);
    EXPECT_FALSE(SetCondition::from_number(3));
    EXPECT_EQ(ExpirationMode::from_number(1)->word(), "no_expiry");
    EXPECT_FALSE(ExpirationMode::from_number(255));
    EXPECT_EQ(EvictionMode::EvictionProtected.word(), "eviction_protected");
    EXPECT_FALSE(EvictionMode::from_number(3));
    EXPECT_EQ(SetCondition::IfAbsent.word(), "if_absent");
}

}  // namespace
}  // namespace quorvelin::core

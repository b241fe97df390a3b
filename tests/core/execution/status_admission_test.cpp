/*
 * Checks how a response status is sorted for the operation that asked: a domain outcome, a server
 * error or an unexpected answer. The helper admit chains the status predicate with the two lists
 * of the operation's contract, and the tests compare its result with a written table and with
 * single examples. Further tests pin the text of the error made for an unexpected status, and the
 * lossy UTF-8 decoder, which takes no part in that path.
 */
#include "quorvelin/core/execution/status_admission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvelin/core/request/operation_contract.hpp"

namespace quorvelin::core {
namespace {

using protocol::ResponseStatus;
using enum protocol::ResponseStatus;

// Validator stands for a status on the contract's domain list, Server for one on its error list,
// and Unexpected for one that the predicate refuses or that neither list names.
enum class Outcome { Validator, Server, Unexpected };

// Where admission sends each status of an operation: the predicate first, then the error
// list, then the outcome list.
Outcome admit(Operation operation, std::uint8_t opcode, ResponseStatus status) {
    if (!status_permitted_for_operation(operation, status)) {
        return Outcome::Unexpected;
    }
    // The lookup's result is dereferenced unchecked, so callers must pass an opcode that has a
    // contract, and one that belongs to the same operation.
    const OperationContract& contract = *operation_contract_for_opcode(opcode);
    // The error list is asked first, so a status that stood on both lists would count as a server
    // error.
    if (contract.lists_error(status)) {
        return Outcome::Server;
    }
    return contract.lists_domain(status) ? Outcome::Validator : Outcome::Unexpected;
}

TEST(StatusAdmission, TableOfTheFourItemOperations) {
    constexpr auto V = Outcome::Validator;
    constexpr auto S = Outcome::Server;
    constexpr auto U = Outcome::Unexpected;
    struct Row {
        ResponseStatus status;
        Outcome ping, get, set, del;
    };
    // Each row gives one status across the four operations. TooLarge, for example, is a server
    // error for SET and unexpected for the other three, while NotFound is an outcome for GET and
    // DELETE only.
    const Row rows[] = {
        {Ok, V, V, U, U},
        {NotFound, U, V, U, V},
        {Created, U, U, V, U},
        {Replaced, U, U, V, U},
        {Deleted, U, U, U, V},
        {NotStored, U, U, V, U},
        {Accepted, U, U, U, U},
        {InvalidRequest, S, S, S, S},
        {UnsupportedOpcode, U, U, U, U},
        {TooLarge, U, U, S, U},
        {Overloaded, S, S, S, S},
        {Timeout, U, U, U, U},
        {Forbidden, S, S, S, S},
        {InternalError, S, S, S, S},
        {NoCapacity, U, U, S, U},
        {PolicyConflict, U, U, S, U},
        {Conflict, U, U, U, U},
        {NamespaceNotFound, U, S, S, S},
        {NamespaceNotEmpty, U, U, U, U},
    };
    for (const Row& row : rows) {
        const auto name = protocol::fmt_response_status(row.status);
        EXPECT_EQ(admit(Operation::Ping, 1, row.status), row.ping) << name;
        EXPECT_EQ(admit(Operation::Get, 2, row.status), row.get) << name;
        EXPECT_EQ(admit(Operation::Set, 3, row.status), row.set) << name;
        EXPECT_EQ(admit(Operation::Delete, 4, row.status), row.del) << name;
    }
}

TEST(StatusAdmission, LaterOperationsAdmitEveryStatusAndLeaveItToTheirLists) {
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
    // end. Bytes that name no status are skipped.
    for (int byte = 0; byte < 256; ++byte) {
        const auto status = protocol::response_status_from_byte(static_cast<std::uint8_t>(byte));
        if (!status) {
            continue;
        }
        for (const Operation operation :
             {Operation::ExperimentalStats, Operation::ExperimentalSync, Operation::NamespaceOpen,
              Operation::NamespaceUpdatePolicy, Operation::NamespaceDelete}) {
            EXPECT_TRUE(status_permitted_for_operation(operation, *status));
        }
    }
    // With the predicate letting everything through, the lists decide: TooLarge is on the error
    // list of NamespaceDelete, and Accepted is on neither list, so it still ends as Unexpected.
    EXPECT_EQ(admit(Operation::NamespaceDelete, 9, TooLarge), Outcome::Server);
    EXPECT_EQ(admit(Operation::NamespaceDelete, 9, Accepted), Outcome::Unexpected);
    EXPECT_EQ(admit(Operation::NamespaceOpen, 7, Created), Outcome::Validator);
}

TEST(StatusAdmission, UnexpectedStatusTextsUseTheStatusNames) {
    const ClientError error = unexpected_status_error(Operation::Get, TooLarge);
    EXPECT_EQ(error, ClientError(client_errors::UnexpectedResponse{Operation::Get,
                                                                   "unexpected status TooLarge"}));
    EXPECT_EQ(fmt_client_error(error), "unexpected GET response: unexpected status TooLarge");
    EXPECT_EQ(fmt_client_error(unexpected_status_error(Operation::Ping, InternalError)),
              "unexpected PING response: unexpected status InternalError");
    // The code of a server error is written differently.
    EXPECT_EQ(fmt_client_error(client_errors::Server{InternalError, ""}),
              "server returned Internal: ");

    // The caller supplies the allowed statuses here, and a status outside them gives the same
    // error that unexpected_status_error builds directly.
    const ResponseStatus ok_only[] = {Ok};
    EXPECT_TRUE(require_status_in(Operation::NamespaceUpdatePolicy, Ok, ok_only));
    EXPECT_EQ(require_status_in(Operation::NamespaceUpdatePolicy, Created, ok_only).error(),
              unexpected_status_error(Operation::NamespaceUpdatePolicy, Created));
}

// A subpart ends before the first byte that cannot continue it, and that byte is then read afresh.
// F0 9F followed by 'c' therefore gives one replacement and keeps the 'c'. After ED a second byte
// of A0 is not allowed, so ED, A0 and 80 give three replacements.
TEST(LossyUtf8, EachMaximalIllFormedSubpartBecomesOneReplacement) {
    // The UTF-8 form of U+FFFD, the replacement character.
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    const Case cases[] = {
        {{}, ""},
        {{'o', 'k'}, "ok"},
        {{0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80},
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {{0x80}, R},            // lone continuation byte
        {{0xC0, 0xAF}, R + R},  // overlong lead: never valid
        {{0xE2, 0x82}, R},      // truncated 3-byte sequence: one subpart
        {{0xE2, 0x82, 'x'}, R + "x"},
        {{0xF0, 0x9F, 0x98}, R},                    // truncated 4-byte sequence
        {{0xED, 0xA0, 0x80}, R + R + R},            // surrogate: lead alone is the subpart
        {{0xF4, 0x90, 0x80, 0x80}, R + R + R + R},  // above U+10FFFF
        {{0xE0, 0x80, 0x80}, R + R + R},            // overlong 3-byte form
        {{'a', 0xFF, 'b', 0xF0, 0x9F, 'c'}, "a" + R + "b" + R + "c"},
        // The Unicode standard's example of maximal subparts.
        {{0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64},
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text);
    }
}

}  // namespace
}  // namespace quorvelin::core

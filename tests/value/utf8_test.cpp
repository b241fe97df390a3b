/*
 * Runs a table of byte sequences through the UTF-8 checks, comparing the first fault found, the
 * yes/no validity answer and the fault's message.
 */
#include "quorvelin/value/utf8.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvelin::value {
namespace {

TEST(Utf8, FirstFaultAndItsText) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::optional<Utf8Fault> fault;
        std::string text;
    };
    // A fault's length covers only the bytes that could still begin a character: E2 82 before 'x'
    // gives 2, but ED A0 gives 1, since A0 cannot follow ED. Input ending mid-character has no
    // length.
    const Case cases[] = {
        {{'a', 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}, std::nullopt, ""},
        {{'a', 'b', 0xFF, 'c'}, Utf8Fault{2, 1}, "invalid utf-8 sequence of 1 bytes from index 2"},
        {{0xE2, 0x82, 'x'}, Utf8Fault{0, 2}, "invalid utf-8 sequence of 2 bytes from index 0"},
        {{0xED, 0xA0, 0x80}, Utf8Fault{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{'a', 0xE2, 0x82},
         Utf8Fault{1, std::nullopt},
         "incomplete utf-8 byte sequence from index 1"},
        {{0x80}, Utf8Fault{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const Case& c : cases) {
        const auto fault = first_utf8_fault(c.bytes);
        EXPECT_EQ(fault, c.fault);
        EXPECT_EQ(is_valid_utf8(c.bytes), !c.fault.has_value());
        // Valid input has no fault to dereference, so its empty text is never compared.
        if (fault) {
            EXPECT_EQ(fmt_utf8_fault(*fault), c.text);
        }
    }
}

}  // namespace
}  // namespace quorvelin::value

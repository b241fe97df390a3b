#include "quorvelin/core/tls/pem_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tls/test_pki.hpp"

namespace quorvelin::core {
namespace {

using test::to_bytes;

std::string decoded_text(std::string_view base64) {
    const auto bytes = to_bytes(base64);
    auto decoded = decode_base64(bytes);
    if (!decoded) {
        return "error: " + decoded.error();
    }
    return std::string(decoded->begin(), decoded->end());
}

TEST(Base64, DecodesStrictPaddedText) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYmFy", "foobar"},
        {"+/+/", "\xfb\xff\xbf"},
        {"Zg", "error: invalid length 2"},
        {"Zm9v!mFy", "error: invalid symbol \"!\" at offset 4"},
        {"Zg=a", "error: invalid symbol \"=\" at offset 2"},
        {"====", "error: invalid symbol \"=\" at offset 0"},
        {"Zh==", "error: invalid last symbol"},
        {"Zm9=", "error: invalid last symbol"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decoded_text(c.text), c.expected) << c.text;
    }
}

TEST(PemReader, ReadsSectionsInOrderAndSkipsText) {
    const auto input = to_bytes(
        "preamble\n"
        "-----BEGIN ONE-----\r\n"
        "  Zm9v \r\n"
        "YmFy\n"
        "-----END ONE-----\n"
        "between\n"
        "-----BEGIN TWO WORDS-----\n"
        "-----END TWO WORDS-----");
    PemReader reader(input);
    auto first = reader.next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->label, "ONE");
    EXPECT_EQ(std::string((*first)->contents.begin(), (*first)->contents.end()), "foobar");
    auto second = reader.next();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->label, "TWO WORDS");
    EXPECT_TRUE((*second)->contents.empty());
    auto end = reader.next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
}

TEST(PemReader, FailuresCarryTheirMessages) {
    struct Case {
        std::string input;
        const char* text;
    };
    const Case cases[] = {
        {"-----BEGIN CERTIFICATE-----\nZm9v\n",
         "missing section end marker: \"-----END CERTIFICATE-----\""},
        {"-----BEGIN CERTIFICATE-----\nZm9v\n-----END OTHER-----\n",
         "missing section end marker: \"-----END CERTIFICATE-----\""},
        {"-----BEGIN CERTIFICATE\nZm9v\n", "illegal section start: \"-----BEGIN CERTIFICATE\""},
        {"-----BEGIN X-----\nZm9v*AAA\n-----END X-----\n",
         "base64 decode error: invalid symbol \"*\" at offset 4"},
        {"-----BEGIN X-----\n" + std::string(kPemSectionMaxBytes + 1, 'A') + "\n-----END X-----\n",
         "PEM section exceeds maximum allowed size of 10 MB"},
    };
    for (const auto& c : cases) {
        const auto input = to_bytes(c.input);
        PemReader reader(input);
        auto section = reader.next();
        ASSERT_FALSE(section.has_value()) << c.text;
        EXPECT_EQ(pem_error_text(section.error()), c.text);
    }
    EXPECT_EQ(pem_error_text(PemError{PemErrorKind::NoItemsFound, {}}), "no items found");
    EXPECT_EQ(pem_error_text(PemError{PemErrorKind::Io, "broken pipe"}), "I/O error: broken pipe");
}

}  // namespace
}  // namespace quorvelin::core

#include "quorvelin/core/tls/certificate_input.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tls/test_pki.hpp"
#include "quorvelin/core/tls/client_identity.hpp"

namespace quorvelin::core {
namespace {

using test::to_bytes;

const test::Issued& certificate() {
    static const test::Issued issued = test::issue("Input Test", nullptr);
    return issued;
}

std::string error_text(const ClientError& error) {
    return fmt_client_error(error);
}

TEST(CertificateInput, FailuresInOrder) {
    const std::string pem = test::pem_of(certificate().certificate.get());
    struct Case {
        std::string input;
        const char* text;
    };
    const Case cases[] = {
        {"", "invalid certificate: input must not be empty"},
        {" \t\n\f\r",
         "invalid certificate: input must contain DER bytes or a PEM certificate block"},
        {"-----BEGIN PRIVATE KEY-----\nZm9v\n-----END PRIVATE KEY-----\n",
         "invalid certificate: PEM input contains no certificates"},
        {"-----BEGIN CERTIFICATE-----\nZm9v\n",
         "invalid certificate: missing section end marker: \"-----END CERTIFICATE-----\""},
        {pem + "-----BEGIN CERTIFICATE-----\n#\n-----END CERTIFICATE-----\n",
         "invalid certificate: base64 decode error: invalid length 1"},
        {"-----BEGIN CERTIFICATE\n",
         "invalid certificate: illegal section start: \"-----BEGIN CERTIFICATE\""},
    };
    for (const auto& c : cases) {
        const auto input = to_bytes(c.input);
        const auto parsed = parse_certificate_input(input);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(error_text(parsed.error()), c.text);
        EXPECT_EQ(parsed.error().get_if<client_errors::Configuration>()->field, "certificate");
    }
}

TEST(CertificateInput, PemBlocksAfterWhiteSpaceAreDecodedInOrder) {
    const auto der = test::der_of(certificate().certificate.get());
    const auto other = test::der_of(test::issue("Other", nullptr).certificate.get());
    const auto input = to_bytes("\n\t " + test::pem_block("CERTIFICATE", der) +
                                test::pem_block("EC PRIVATE KEY", to_bytes("skipped")) +
                                test::pem_block("CERTIFICATE", other));
    const auto parsed = parse_certificate_input(input);
    ASSERT_TRUE(parsed.has_value()) << error_text(parsed.error());
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0], der);
    EXPECT_EQ((*parsed)[1], other);
}

TEST(CertificateInput, AnythingElseIsOneUncheckedDerCertificate) {
    // A vertical tab is not white space; text that is not a boundary is not PEM.
    for (const std::string& input :
         {std::string("\v"), std::string("  -----BEGIN"), std::string("\x30\x03\x02\x01\x00", 5)}) {
        const auto bytes = to_bytes(input);
        const auto parsed = parse_certificate_input(bytes);
        ASSERT_TRUE(parsed.has_value());
        ASSERT_EQ(parsed->size(), 1u);
        EXPECT_EQ(parsed->front(), bytes);
    }
}

TEST(PrivateKeyInput, FailuresInOrder) {
    struct Case {
        std::string input;
        const char* text;
    };
    const Case cases[] = {
        {"", "invalid private_key: input must not be empty"},
        {"\r\n  ", "invalid private_key: input must contain DER bytes or a PEM key block"},
        {"\v", "invalid private_key: unsupported DER key format"},
        {std::string("\x30\x03\x02\x01\x02", 5), "invalid private_key: unsupported DER key format"},
        {test::pem_of(certificate().certificate.get()), "invalid private_key: no items found"},
        {"-----BEGIN PRIVATE KEY-----\nZm9v\n",
         "invalid private_key: missing section end marker: \"-----END PRIVATE KEY-----\""},
    };
    for (const auto& c : cases) {
        const auto input = to_bytes(c.input);
        const auto parsed = parse_private_key_input(input);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(error_text(parsed.error()), c.text);
        EXPECT_EQ(parsed.error().get_if<client_errors::Configuration>()->field, "private_key");
    }
}

TEST(PrivateKeyInput, RecognisesTheThreeFormatsAsDerAndPem) {
    const auto ec = test::generate_ec_key();
    const auto rsa = test::generate_rsa_key();
    struct Case {
        std::vector<std::uint8_t> der;
        const char* label;
        PrivateKeyFormat format;
    };
    const Case cases[] = {
        {test::pkcs8_der_of(ec.get()), "PRIVATE KEY", PrivateKeyFormat::Pkcs8},
        {test::pkcs8_der_of(rsa.get()), "PRIVATE KEY", PrivateKeyFormat::Pkcs8},
        {test::type_specific_der_of(rsa.get()), "RSA PRIVATE KEY", PrivateKeyFormat::Pkcs1},
        {test::type_specific_der_of(ec.get()), "EC PRIVATE KEY", PrivateKeyFormat::Sec1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto from_der = parse_private_key_input(c.der);
        ASSERT_TRUE(from_der.has_value());
        EXPECT_EQ(from_der->format, c.format);
        EXPECT_TRUE(std::ranges::equal(from_der->der, c.der));

        // A certificate block before the key is skipped.
        const auto pem = to_bytes(test::pem_of(certificate().certificate.get()) +
                                  test::pem_block(c.label, c.der));
        const auto from_pem = parse_private_key_input(pem);
        ASSERT_TRUE(from_pem.has_value());
        EXPECT_EQ(from_pem->format, c.format);
        EXPECT_TRUE(std::ranges::equal(from_pem->der, c.der));
    }
}

TEST(ClientIdentity, EmptyChainIsRefused) {
    auto key = parse_private_key_input(test::pkcs8_der_of(test::generate_ec_key().get()));
    ASSERT_TRUE(key);
    const auto identity = client_identity_from_parts({}, std::move(*key));
    ASSERT_FALSE(identity);
    EXPECT_EQ(error_text(identity.error()),
              "invalid client_identity.certificate_chain: must not be empty");
}

}  // namespace
}  // namespace quorvelin::core

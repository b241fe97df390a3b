#include "quorvelin/core/transport/quic/quic_engine.hpp"

#include <gtest/gtest.h>

namespace quorvelin::core {
namespace {

TEST(QuicEngineChoice, TheNamedEngineOrElseNgtcp2) {
    struct Case {
        const char* name;
        QuicEngineKind engine;
    };
    // A value that names no engine is not an error: the connect goes ahead on the default.
    const Case cases[] = {
        {nullptr, QuicEngineKind::Ngtcp2},    {"ngtcp2", QuicEngineKind::Ngtcp2},
        {"openssl", QuicEngineKind::Openssl}, {"", QuicEngineKind::Ngtcp2},
        {"OpenSSL", QuicEngineKind::Ngtcp2},  {"openssl ", QuicEngineKind::Ngtcp2},
        {"quic", QuicEngineKind::Ngtcp2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quic_engine_named(c.name), c.engine) << (c.name ? c.name : "(unset)");
    }
}

}  // namespace
}  // namespace quorvelin::core

#pragma once

// The C client side of the native benchmarks: the transports it is compared on, connecting
// to the loopback test server and checking result records.

#include <cstdint>
#include <functional>
#include <memory>
#include <print>
#include <string>
#include <vector>

#include "bench_clients.hpp"
#include "quorvelin/native/records/native_result.hpp"
#include "quorvelin/quorvelin_client.h"

namespace quorvelin::bench {

// A transport of the C interface (its selector) beside the same transport on a client core.
struct NativeFlavor {
    const char* name;
    std::uint32_t selector;
    std::function<std::unique_ptr<runtime::Scheduler>()> runtime;
    std::function<std::shared_ptr<const core::Transport>()> transport;
    std::function<std::uint16_t(const testserver::TestServer&)> port;
};

template <class F>
NativeFlavor flavor_of(std::uint32_t selector) {
    return {F::name, selector, F::runtime, F::transport, F::port};
}

// The client, or null after saying why on stderr; `ca` is the server's certificate.
inline QuorvelinNativeClient* connect_native(const std::string& address,
                                             const std::vector<std::uint8_t>& ca,
                                             std::uint32_t selector) {
    QuorvelinNativeConnectOptions connect{};
    connect.address = reinterpret_cast<const std::uint8_t*>(address.data());
    connect.address_len = address.size();
    connect.server_name = reinterpret_cast<const std::uint8_t*>("localhost");
    connect.server_name_len = 9;
    connect.certificate = ca.data();
    connect.certificate_len = ca.size();
    connect.connect_timeout_ms = 10'000;
    connect.request_timeout_ms = 10'000;
    std::unique_ptr<native::NativeResult> connected(
        quorvelin_client_connect_transport(&connect, selector));
    if (connected->kind != QUORVELIN_RESULT_KIND_CONNECTED) {
        std::println(stderr, "C connect: {}",
                     std::string(connected->data.begin(), connected->data.end()));
        return nullptr;
    }
    return connected->client.release();
}

// Frees `result`; whether it has `status`, saying on stderr what it holds when not.
inline bool expect_status(QuorvelinNativeResult* result, std::uint32_t status) {
    const std::unique_ptr<native::NativeResult> owned(result);
    if (owned->status != status) {
        std::println(stderr, "unexpected record: {}",
                     std::string(owned->data.begin(), owned->data.end()));
        return false;
    }
    return true;
}

}  // namespace quorvelin::bench

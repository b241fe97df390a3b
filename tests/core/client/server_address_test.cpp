/*
 * Checks how the outcome of a name lookup becomes a single address, or a client error when the
 * answer is empty or the lookup itself failed.
 */
#include "quorvelin/core/client/server_address.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvelin::core {
namespace {

using runtime::SocketAddress;

TEST(ServerAddress, FirstAddressOfTheAnswerOrItsError) {
    // Both entries are loopback on port 7000, so position alone decides; a preference for IPv4
    // would fail here.
    const std::vector<SocketAddress> several{SocketAddress::ipv6_loopback(7000),
                                             SocketAddress::ipv4_loopback(7000)};
    EXPECT_EQ(first_resolved_address("cache.example", 7000, several),
              SocketAddress::ipv6_loopback(7000));

    auto empty = first_resolved_address("cache.example", 7000, std::vector<SocketAddress>{});
    ASSERT_FALSE(empty);
    EXPECT_EQ(
        empty.error(),
        ClientError(client_errors::Connection{"cache.example:7000 resolved to no addresses"}));

    auto failed = first_resolved_address(
        "cache.example", 7000, std::unexpected(runtime::ResolveError{"Name or service not known"}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), ClientError(client_errors::Io{"Name or service not known"}));
}

}  // namespace
}  // namespace quorvelin::core

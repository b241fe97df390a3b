/*
 * Checks how NamedThread cuts names to the platform's length limit and how join reports a body
 * that faulted.
 */
#include "quorvelin/runtime/named_thread.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "quorvelin/protocol/internal_fault.hpp"

namespace quorvelin::runtime {
namespace {

std::string own_name() {
    // Zeroed and longer than the 16 bytes a Linux thread name can take, so the result is a
    // terminated string even if the call fails.
    std::array<char, 32> name{};
    pthread_getname_np(pthread_self(), name.data(), name.size());
    return name.data();
}

TEST(NamedThread, NamesAreCutTo15Bytes) {
    EXPECT_EQ(NamedThread::fit_name("quorvelin-client"), "quorvelin-clien");
    EXPECT_EQ(NamedThread::fit_name("short"), "short");
    // Not inside a multi-byte character: "é" is two bytes at offsets 14 and 15.
    EXPECT_EQ(NamedThread::fit_name("abcdefghijklmn\xC3\xA9xyz"), "abcdefghijklmn");

    std::string seen;
    auto thread = NamedThread::start("quorvelin-client", [&seen] { seen = own_name(); });
    ASSERT_TRUE(thread.has_value()) << thread.error().message();
    // The join also orders the thread's write to seen before the read below.
    EXPECT_TRUE(thread->join());
    EXPECT_EQ(seen, "quorvelin-clien");
}

TEST(NamedThread, JoinReportsABodyThatFaulted) {
    auto thread = NamedThread::start("faulty", [] { internal_fault("worker fault"); });
    ASSERT_TRUE(thread.has_value());
    EXPECT_FALSE(thread->join());
    // The join that reported the fault still used the thread up.
    EXPECT_FALSE(thread->joinable());
    EXPECT_TRUE(thread->join());  // nothing left to join
}

}  // namespace
}  // namespace quorvelin::runtime

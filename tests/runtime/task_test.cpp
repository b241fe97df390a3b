#include "quorvelin/runtime/task.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorvelin/runtime/timer.hpp"
#include "runtime/runtimes.hpp"

namespace quorvelin::runtime {
namespace {

using namespace std::chrono_literals;

template <class R>
class TaskTest : public ::testing::Test {};
TYPED_TEST_SUITE(TaskTest, testing::Runtimes);

Task<int> add(int a, int b) { co_return a + b; }

Task<int> one() { co_return 1; }

Task<int> count_inline(int times) {
    int sum = 0;
    for (int i = 0; i < times; ++i) sum += co_await one();
    co_return sum;
}

TYPED_TEST(TaskTest, ResultsTravelThroughNestedAwaits) {
    auto runtime = TypeParam::make();
    EXPECT_EQ(runtime->block_on(add(2, 3)), 5);
    // Awaits that finish at once must not grow the stack, also without tail calls.
    EXPECT_EQ(runtime->block_on(count_inline(100'000)), 100'000);
}

}  // namespace
}  // namespace quorvelin::runtime

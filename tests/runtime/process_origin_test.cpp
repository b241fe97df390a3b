#include "quorvelin/runtime/process_origin.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "runtime/forked_child.hpp"

namespace quorvelin::runtime {
namespace {

// An origin holds in the process that took it, on any thread of it, and in no child or
// grandchild; one taken in a child holds there.
TEST(ProcessOrigin, HoldsOnlyInTheProcessThatTookIt) {
    if (!test::kForkChecked)
        GTEST_SKIP() << "fork is not checked under ThreadSanitizer";
    const ProcessOrigin parent;
    EXPECT_TRUE(parent.is_current());
    EXPECT_EQ(parent.pid(), ::getpid());
    const std::string report = test::in_forked_child([&parent]() -> std::string {
        std::string wrong;
        if (parent.is_current())
            wrong += "the parent's origin holds in the child; ";
        const ProcessOrigin child;
        if (!child.is_current() || child.pid() != ::getpid())
            wrong += "the child's own origin does not hold; ";
        wrong += test::in_forked_child([&] {
            return parent.is_current() || child.is_current() ? "an origin holds in a grandchild"
                                                             : "";
        });
        return wrong;
    });
    EXPECT_EQ(report, "");
    EXPECT_TRUE(parent.is_current());
}

}  // namespace
}  // namespace quorvelin::runtime

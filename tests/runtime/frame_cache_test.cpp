#include "quorvelin/runtime/frame_cache.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <vector>

namespace quorvelin::runtime::detail {
namespace {

// Keeps `count` fresh blocks of `block` bytes; returns how many the cache took. The rest
// go back to the allocator; what it took it frees itself.
std::size_t keep_fresh(FrameCache& cache, std::size_t block, std::size_t count) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        void* frame = ::operator new(block);
        if (cache.keep(frame, block))
            ++kept;
        else
            ::operator delete(frame, block);
    }
    return kept;
}

// A worker with 64 requests in flight frees and then needs 64 frames of each of its
// layers, the largest of about 5 KiB: a class keeps that many, and small classes keep their
// bytes' worth; the whole cache stays bounded.
TEST(FrameCache, KeepsAFrameForEachOfManyRequestsInFlightWithinItsBounds) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "nothing is kept under AddressSanitizer";
#endif
    struct Case {
        std::size_t block;
        std::size_t offered;
        std::size_t kept;
    };
    const Case cases[] = {
        {4096, 100, FrameCache::kFramesPerClass},
        {5120, 100, FrameCache::kFramesPerClass},
        {64, 1000, FrameCache::kBytesPerClass / 64},
    };
    FrameCache cache;
    std::size_t held = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(keep_fresh(cache, c.block, c.offered), c.kept) << c.block;
        held += c.kept;
        EXPECT_EQ(cache.kept_blocks(), held);
    }
    // Taken back one for one, then kept again.
    std::vector<void*> taken;
    while (void* frame = cache.take(4096))
        taken.push_back(frame);
    EXPECT_EQ(taken.size(), FrameCache::kFramesPerClass);
    for (void* frame : taken)
        EXPECT_TRUE(cache.keep(frame, 4096));

    // Large classes fill the whole cache's bound and no further.
    FrameCache full;
    std::size_t bytes = 0;
    for (std::size_t block = FrameCache::kGranule * FrameCache::kClasses; block >= 2048;
         block -= FrameCache::kGranule)
        bytes += keep_fresh(full, block, FrameCache::kFramesPerClass) * block;
    EXPECT_LE(bytes, FrameCache::kBytesInAll);
    EXPECT_GT(bytes, FrameCache::kBytesInAll - FrameCache::kGranule * FrameCache::kClasses);
}

}  // namespace
}  // namespace quorvelin::runtime::detail

// The counter every real-time test relies on must see what it claims to see.
#include "RealtimeGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using morvek::test::RealtimeGuard;

TEST(RealtimeGuard, CountsAllocationsLocksAndSleepsOnItsThread)
{
    // Made before the guard so that only its locking falls within the count.
    std::mutex mutex;
    RealtimeGuard guard;
    {
        auto owned = std::make_unique<int>(3);
        std::vector<float> grown(100);
        // Through volatile pointers, or the optimiser removes the pair.
        void* (*volatile cMalloc)(std::size_t) = std::malloc;
        void (*volatile cFree)(void*) = std::free;
        cFree(cMalloc(16));
        std::lock_guard<std::mutex> lock(mutex);
        std::this_thread::yield();
    }
    // Read after the inner scope has closed, so the destructors have freed the int and the vector;
    // with the explicit free that makes three. The yield counts as a sleep.
    const auto counts = guard.counts();
    EXPECT_EQ(counts.allocations, 3);
    EXPECT_EQ(counts.deallocations, 3);
    EXPECT_EQ(counts.locks, 1);
    EXPECT_EQ(counts.sleeps, 1);
}

TEST(RealtimeGuard, IgnoresOtherThreads)
{
    std::atomic<int> stage{0};
    // Started before the guard exists, since creating a thread may allocate. Both sides spin on an
    // atomic because waiting on a mutex would itself be counted.
    std::thread other([&stage] {
        while (stage.load() != 1) {}
        auto elsewhere = std::make_unique<int>(1);
        stage.store(2);
    });
    {
        RealtimeGuard guard;
        stage.store(1);
        while (stage.load() != 2) {}
        EXPECT_EQ(guard.counts().total(), 0) << guard.counts().describe();
    }
    other.join();
}

// Over-aligned types take the aligned operator new; it must be counted, aligned, and freed by the
// allocator that made it (with sanitizers, theirs).
TEST(RealtimeGuard, CountsAlignedAllocations)
{
    struct alignas(64) Wide
    {
        float values[16];
    };
    RealtimeGuard guard;
    {
        auto wide = std::make_unique<Wide>();
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide.get()) % 64, 0u);
        auto many = std::make_unique<Wide[]>(5);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(many.get()) % 64, 0u);
    }
    EXPECT_EQ(guard.counts().allocations, 2);
    EXPECT_EQ(guard.counts().deallocations, 2);
}

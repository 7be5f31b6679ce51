#pragma once

// Counts what real-time code must never do on the audio thread: allocate, free, lock or sleep.
// While a RealtimeGuard is alive, every such call made by the thread that created it is counted;
// other threads are not watched. Linking morvek_test_support replaces the global operators new and
// delete and interposes the C allocator and the pthread locking functions for the whole test binary.

#include <cstdint>
#include <string>

namespace morvek::test
{
struct RealtimeCounts
{
    std::int64_t allocations = 0;   // operator new, malloc, calloc, realloc, aligned allocations
    std::int64_t deallocations = 0; // operator delete, free
    std::int64_t locks = 0;         // pthread mutex, rwlock, condition waits, semaphores
    std::int64_t sleeps = 0;        // sleeping and yielding system calls

    std::int64_t total() const { return allocations + deallocations + locks + sleeps; }
    std::string describe() const;
};

class RealtimeGuard
{
public:
    RealtimeGuard();
    ~RealtimeGuard();
    RealtimeGuard(const RealtimeGuard&) = delete;
    RealtimeGuard& operator=(const RealtimeGuard&) = delete;

    // What this thread did since the guard was created (nested guards share the counters).
    RealtimeCounts counts() const;

private:
    RealtimeCounts start_;
};
} // namespace morvek::test

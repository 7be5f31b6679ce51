#include "RealtimeGuard.h"

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

// Under AddressSanitizer or ThreadSanitizer the sanitizer owns the allocator: replacing malloc and
// operator new would hand its memory to glibc (an aligned new from its __libc_memalign, freed by
// glibc's __libc_free, aborts). There the guard counts through the sanitizer's allocation hooks
// instead, and only the lock and sleep functions are interposed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MORVEK_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MORVEK_SANITIZER_ALLOCATOR 1
#endif
#endif

#ifdef MORVEK_SANITIZER_ALLOCATOR
// The sanitizer runtimes' allocation hooks (declared here: GCC installs no sanitizer headers).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#else
extern "C"
{
// glibc's own allocator entry points, so the interposed functions need no dlsym (which allocates).
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}
#endif

namespace
{
// A depth, not a flag, so that the end of an inner guard does not stop the counting of an outer
// one.
thread_local int watchDepth = 0;
// Running totals of this thread, raised only while a guard is alive.
thread_local morvek::test::RealtimeCounts counters;

// Runs inside malloc itself, so this must stay a plain increment: anything here that allocated
// would come back in.
inline void countAllocation()
{
    if (watchDepth > 0)
        ++counters.allocations;
}
inline void countDeallocation()
{
    if (watchDepth > 0)
        ++counters.deallocations;
}
inline void countLock()
{
    if (watchDepth > 0)
        ++counters.locks;
}
inline void countSleep()
{
    if (watchDepth > 0)
        ++counters.sleeps;
}

// RTLD_NEXT skips the definition in this program and finds the next one in load order. A plain
// lookup by name could return the wrapper, which would then call itself.
template <typename Fn>
Fn nextSymbol(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using MutexFn = int (*)(pthread_mutex_t*);
using TimedMutexFn = int (*)(pthread_mutex_t*, const timespec*);
using RwFn = int (*)(pthread_rwlock_t*);
using CondWaitFn = int (*)(pthread_cond_t*, pthread_mutex_t*);
using CondTimedWaitFn = int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*);
using SemFn = int (*)(sem_t*);
using NanosleepFn = int (*)(const timespec*, timespec*);
using ClockNanosleepFn = int (*)(clockid_t, int, const timespec*, timespec*);
using UsleepFn = int (*)(useconds_t);
using YieldFn = int (*)();

// Resolved before main, while the program is still single-threaded.
struct RealFunctions
{
    MutexFn mutexLock = nextSymbol<MutexFn>("pthread_mutex_lock");
    MutexFn mutexTrylock = nextSymbol<MutexFn>("pthread_mutex_trylock");
    TimedMutexFn mutexTimedlock = nextSymbol<TimedMutexFn>("pthread_mutex_timedlock");
    RwFn rdlock = nextSymbol<RwFn>("pthread_rwlock_rdlock");
    RwFn wrlock = nextSymbol<RwFn>("pthread_rwlock_wrlock");
    CondWaitFn condWait = nextSymbol<CondWaitFn>("pthread_cond_wait");
    CondTimedWaitFn condTimedwait = nextSymbol<CondTimedWaitFn>("pthread_cond_timedwait");
    SemFn semWait = nextSymbol<SemFn>("sem_wait");
    NanosleepFn nanosleep = nextSymbol<NanosleepFn>("nanosleep");
    ClockNanosleepFn clockNanosleep = nextSymbol<ClockNanosleepFn>("clock_nanosleep");
    UsleepFn usleep = nextSymbol<UsleepFn>("usleep");
    YieldFn yield = nextSymbol<YieldFn>("sched_yield");
};

// Built on first use, so a static initializer elsewhere that locks a mutex before this unit is
// initialized still finds the pointers filled.
RealFunctions& real()
{
    static RealFunctions functions;
    return functions;
}

[[maybe_unused]] const bool resolvedAtStartup = (real(), true);

#ifdef MORVEK_SANITIZER_ALLOCATOR
void onAllocation(const volatile void*, std::size_t) { countAllocation(); }
void onDeallocation(const volatile void* p)
{
    if (p != nullptr)
        countDeallocation();
}
[[maybe_unused]] const bool hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onAllocation, onDeallocation) != 0;
#else
void* allocateOrThrow(std::size_t size)
{
    countAllocation();
    if (void* p = __libc_malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* allocateAlignedOrThrow(std::size_t size, std::align_val_t alignment)
{
    countAllocation();
    if (void* p = __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void release(void* p)
{
    if (p == nullptr)
        return;
    countDeallocation();
    __libc_free(p);
}
#endif
} // namespace

namespace morvek::test
{
// Building the text allocates. The figures are safe from that because counts() returns a copy, but
// under a live guard a later counts() includes those allocations.
std::string RealtimeCounts::describe() const
{
    return "allocations " + std::to_string(allocations) + ", deallocations " + std::to_string(deallocations)
           + ", locks " + std::to_string(locks) + ", sleeps " + std::to_string(sleeps);
}

// The snapshot is taken before watching starts. If the totals stand at 5 allocations and two more
// follow, counts() gives 7 - 5 = 2.
RealtimeGuard::RealtimeGuard() : start_(counters) { ++watchDepth; }

// Must run on the thread that built the guard, since the depth it lowers belongs to that thread.
RealtimeGuard::~RealtimeGuard() { --watchDepth; }

RealtimeCounts RealtimeGuard::counts() const
{
    RealtimeCounts now = counters;
    now.allocations -= start_.allocations;
    now.deallocations -= start_.deallocations;
    now.locks -= start_.locks;
    now.sleeps -= start_.sleeps;
    return now;
}
} // namespace morvek::test

// ---- C allocator -------------------------------------------------------------------------------
extern "C"
{
#ifndef MORVEK_SANITIZER_ALLOCATOR
void* malloc(size_t size)
{
    countAllocation();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size)
{
    countAllocation();
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size)
{
    countAllocation();
    return __libc_realloc(p, size);
}
void free(void* p)
{
    if (p != nullptr)
        countDeallocation();
    __libc_free(p);
}
int posix_memalign(void** out, size_t alignment, size_t size)
{
    countAllocation();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr)
        return 12; // ENOMEM
    *out = p;
    return 0;
}
void* aligned_alloc(size_t alignment, size_t size)
{
    countAllocation();
    return __libc_memalign(alignment, size);
}
#endif

// ---- locks and sleeps --------------------------------------------------------------------------
int pthread_mutex_lock(pthread_mutex_t* m)
{
    countLock();
    return real().mutexLock(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m)
{
    countLock();
    return real().mutexTrylock(m);
}
int pthread_mutex_timedlock(pthread_mutex_t* m, const timespec* t)
{
    countLock();
    return real().mutexTimedlock(m, t);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l)
{
    countLock();
    return real().rdlock(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l)
{
    countLock();
    return real().wrlock(l);
}
int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m)
{
    countLock();
    return real().condWait(c, m);
}
int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const timespec* t)
{
    countLock();
    return real().condTimedwait(c, m, t);
}
int sem_wait(sem_t* s)
{
    countLock();
    return real().semWait(s);
}
int nanosleep(const timespec* t, timespec* rem)
{
    countSleep();
    return real().nanosleep(t, rem);
}
int clock_nanosleep(clockid_t clock, int flags, const timespec* t, timespec* rem)
{
    countSleep();
    return real().clockNanosleep(clock, flags, t, rem);
}
int usleep(useconds_t us)
{
    countSleep();
    return real().usleep(us);
}
int sched_yield()
{
    countSleep();
    return real().yield();
}
}

// ---- C++ operators -----------------------------------------------------------------------------
#ifndef MORVEK_SANITIZER_ALLOCATOR
void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    countAllocation();
    return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    countAllocation();
    return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t a) { return allocateAlignedOrThrow(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocateAlignedOrThrow(size, a); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
#endif

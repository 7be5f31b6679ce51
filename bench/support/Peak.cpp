#include "Peak.h"

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <vector>

#include <unistd.h>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define MORVEK_PEAK_X86 1
#endif

namespace morvek_bench
{
namespace
{
// Start values the compiler cannot see, so it cannot fold or hoist the chains.
volatile float chainSeed = 1.0f;

// Twelve independent chains hide the multiply-add latency on both FMA pipes; the multiplier below
// one keeps the values finite and away from denormals. The peak is that of the widest multiply-add
// the core has: a kernel's share of it says how close it comes to what the core can do.
constexpr int kChains = 12;

#ifdef MORVEK_PEAK_X86
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace lanes8
{
using Vec = __m256;
constexpr int kLanes = 8;
__attribute__((always_inline)) inline Vec splat(float x) { return _mm256_set1_ps(x); }
__attribute__((always_inline)) inline Vec multiply_add(Vec a, Vec b, Vec c) { return _mm256_fmadd_ps(a, b, c); }
__attribute__((always_inline)) inline Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
__attribute__((always_inline)) inline void store(float* p, Vec v) { _mm256_storeu_ps(p, v); }
#include "FmaChains.inc"
} // namespace lanes8
#pragma GCC pop_options

// The same chains sixteen lanes wide: where the core executes them at full width (Zen 5, server
// Intel cores) they do twice the arithmetic of the eight-lane ones, and the peak is theirs.
#pragma GCC push_options
#pragma GCC target("avx512f")
namespace lanes16
{
using Vec = __m512;
constexpr int kLanes = 16;
__attribute__((always_inline)) inline Vec splat(float x) { return _mm512_set1_ps(x); }
__attribute__((always_inline)) inline Vec multiply_add(Vec a, Vec b, Vec c) { return _mm512_fmadd_ps(a, b, c); }
__attribute__((always_inline)) inline Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
__attribute__((always_inline)) inline void store(float* p, Vec v) { _mm512_storeu_ps(p, v); }
#include "FmaChains.inc"
} // namespace lanes16
#pragma GCC pop_options
#endif

// Portable fallback: as many independent scalar chains, which the compiler vectorises as it can.
float fmaChainsPortable(long iterations)
{
    float acc[kChains * 8];
    for (int c = 0; c < kChains * 8; ++c)
        acc[c] = chainSeed + 0.001f * static_cast<float>(c);
    for (long i = 0; i < iterations; ++i)
        for (int c = 0; c < kChains * 8; ++c)
            acc[c] = acc[c] * 0.999999f + 1.0e-6f;
    float sum = 0.0f;
    for (float a : acc)
        sum += a;
    return sum;
}

bool hasAvx2Fma()
{
#ifdef MORVEK_PEAK_X86
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

bool hasAvx512()
{
#ifdef MORVEK_PEAK_X86
    return __builtin_cpu_supports("avx512f");
#else
    return false;
#endif
}

// The lanes of the chains that set the peak: 16 where the core runs them faster than 8 lanes
// (measurePeak decides), 8 with AVX2 and FMA, otherwise the portable chains (counted as 8).
int peakLanes = 8;

// Floating-point operations of `iterations` rounds of the chains `lanes` wide.
double runChains(long iterations, float& sink, int lanes)
{
#ifdef MORVEK_PEAK_X86
    if (lanes == 16)
    {
        sink += lanes16::fmaChains(iterations);
        return 2.0 * 16.0 * kChains * static_cast<double>(iterations);
    }
    if (hasAvx2Fma())
    {
        sink += lanes8::fmaChains(iterations);
        return 2.0 * 8.0 * kChains * static_cast<double>(iterations);
    }
#endif
    (void)lanes;
    sink += fmaChainsPortable(iterations);
    return 2.0 * 8.0 * kChains * static_cast<double>(iterations);
}

} // namespace

// Seconds of processor time this thread has used: on a loaded machine the core is shared, and the
// wall clock would count the other programs' turns as well (the benchmarks' rates use processor
// time too).
double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

namespace
{
// The best rate of `runs` short runs of the chains `lanes` wide: an interrupt only ever slows one.
double bestOfRuns(int runs, long iterations, int lanes, float& sink)
{
    double best = 0.0;
    for (int run = 0; run < runs; ++run)
    {
        const double start = threadSeconds();
        const double flops = runChains(iterations, sink, lanes);
        const double seconds = threadSeconds() - start;
        best = std::max(best, flops / seconds);
    }
    return best;
}

// At the start: one long run first wakes the core up to its working clock.
double bestRate(int lanes, float& sink)
{
    runChains(40000000 / lanes * 8, sink, lanes); // about 0.1 s
    return bestOfRuns(40, 2000000 / lanes * 8, lanes, sink); // 1.5 ms each
}

// Next to a kernel, whose loop keeps the core awake: short enough (about 3 ms) to leave the
// kernel's data in the caches it warmed and to add little to a run.
double nearbyRate()
{
    float sink = 0.0f;
    const double rate = bestOfRuns(10, 200000 / peakLanes * 16, peakLanes, sink);
    benchmark::DoNotOptimize(sink);
    return rate;
}

void BM_PeakFma(benchmark::State& state)
{
    constexpr long kIterations = 100000;
    float sink = 0.0f;
    double flops = 0.0;
    const NearbyPeak peak;
    for (auto _ : state)
        flops = runChains(kIterations, sink, peakLanes);
    benchmark::DoNotOptimize(sink);
    setFlopCounters(state, flops, peak);
}
BENCHMARK(BM_PeakFma);

// Measures the peak at the start of the run (best of several short runs), chooses the width of the
// chains that set it and prints it.
void measurePeak()
{
    float sink = 0.0f;
    const double eight = bestRate(8, sink);
    const double sixteen = hasAvx512() ? bestRate(16, sink) : 0.0;
    benchmark::DoNotOptimize(sink);
    peakLanes = sixteen > eight ? 16 : 8;
    const double measuredPeak = std::max(eight, sixteen);
    if (hasAvx512())
        std::printf("FMA peak of this core: %.1f GFLOP/s (AVX-512, %d lanes; 8 lanes %.1f, 16 lanes %.1f)\n",
                    measuredPeak * 1e-9, peakLanes, eight * 1e-9, sixteen * 1e-9);
    else
        std::printf("FMA peak of this core: %.1f GFLOP/s (%s)\n", measuredPeak * 1e-9,
                    hasAvx2Fma() ? "AVX2+FMA" : "portable");
    std::fflush(stdout);
}
} // namespace

NearbyPeak::NearbyPeak()
: before_(nearbyRate())
{
}

void setFlopCounters(benchmark::State& state, double flopsPerIteration, const NearbyPeak& peak)
{
    const double around = 0.5 * (peak.before() + nearbyRate());
    const double total = flopsPerIteration * static_cast<double>(state.iterations());
    state.counters["GFLOPS"] = benchmark::Counter(total * 1e-9, benchmark::Counter::kIsRate);
    state.counters["peak_share"] = benchmark::Counter(total / around, benchmark::Counter::kIsRate);
}

void setRealTimeCounter(benchmark::State& state, double framesPerIteration, double sampleRate)
{
    state.counters["x_realtime"] = benchmark::Counter(framesPerIteration * static_cast<double>(state.iterations()) / sampleRate,
                                                      benchmark::Counter::kIsRate);
}

namespace
{
// The console shows shares as plain ratios: the rate flag has done its work once the runner divided
// by the time, and would only append "/s".
class ShareReporter : public benchmark::ConsoleReporter
{
public:
    ShareReporter()
    : benchmark::ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular)
    {
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        std::vector<Run> shown = runs;
        for (Run& run : shown)
        {
            const auto share = run.counters.find("peak_share");
            if (share != run.counters.end())
                share->second.flags = benchmark::Counter::kDefaults;
        }
        benchmark::ConsoleReporter::ReportRuns(shown);
    }
};
} // namespace

int runBenchmarks(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    measurePeak();
    ShareReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
} // namespace morvek_bench

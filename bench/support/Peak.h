#pragma once

// One core's sustained single-precision multiply-add throughput, and the counters that report a
// kernel's arithmetic rate as a share of it. Figures compare across machines and loads: a loaded
// core slows the peak and the kernels alike.

#include <benchmark/benchmark.h>

namespace morvek_bench
{
// The peak next to one timed loop of a kernel. A core here drifts by several per cent within a
// second or two, so a peak taken at the start of a run can be 5 % off the core a kernel meets
// minutes later: this one is measured just before the loop (made right before it) and again just
// after (by setFlopCounters), and the kernel is rated against the mean of the two.
class NearbyPeak
{
public:
    NearbyPeak();
    double before() const { return before_; }

private:
    double before_;
};

// Sets "GFLOPS" and "peak_share" (the kernel's rate over the peak around its loop) for a kernel that
// does `flopsPerIteration` floating-point operations in each timed iteration (a multiply-add is two).
void setFlopCounters(benchmark::State& state, double flopsPerIteration, const NearbyPeak& peak);

// Sets "x_realtime": seconds of audio at `sampleRate` processed per second.
void setRealTimeCounter(benchmark::State& state, double framesPerIteration, double sampleRate);

// Initialises the benchmark library, measures the peak, runs the selected benchmarks and shuts the
// library down; the mains of the benchmark executables call it.
int runBenchmarks(int argc, char** argv);
} // namespace morvek_bench

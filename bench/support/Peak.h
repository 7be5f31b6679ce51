#pragma once

// One core's sustained single-precision multiply-add throughput, measured once at the start of a
// benchmark run, and the counters that report a kernel's arithmetic rate as a share of it. Figures
// of one run compare across machines and loads: a loaded core slows the peak and the kernels alike.

#include <benchmark/benchmark.h>

namespace morvek_bench
{
// Floating-point operations per second of the FMA peak measured by measurePeak (0 before it ran).
double peakFlops();

// Measures the peak (best of several short runs) and prints it; called by the benchmark mains.
double measurePeak();

// Sets "GFLOPS" and "peak_share" (the kernel's rate over the peak of this run) for a kernel that
// does `flopsPerIteration` floating-point operations in each timed iteration (a multiply-add is two).
void setFlopCounters(benchmark::State& state, double flopsPerIteration);

// Sets "x_realtime": seconds of audio at `sampleRate` processed per second.
void setRealTimeCounter(benchmark::State& state, double framesPerIteration, double sampleRate);

// Initialises the benchmark library, measures the peak, runs the selected benchmarks and shuts the
// library down; the mains of the benchmark executables call it.
int runBenchmarks(int argc, char** argv);
} // namespace morvek_bench

// The resampling container around a pass-through function and the tuner, in real-time factor:
// seconds of audio handled per second of computing ("rtf", higher is better).
#include "ResamplingContainer.h"
#include "TunerProcessor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

namespace
{
std::vector<float> tone(int length, double hz, double rate)
{
    std::vector<float> samples(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i)
        samples[static_cast<std::size_t>(i)] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * hz * i / rate));
    return samples;
}

void setRealTimeFactor(benchmark::State& state, int blockSize, double rate)
{
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * blockSize / rate,
                                               benchmark::Counter::kIsRate);
}

// Args: host rate, block size.
void BM_ResamplingContainerPassThrough(benchmark::State& state)
{
    const double rate = static_cast<double>(state.range(0));
    const int block = static_cast<int>(state.range(1));
    auto container = std::make_unique<dsp::ResamplingContainer<double, 1, 12>>(48000.0);
    container->Reset(rate, 8192);
    std::vector<double> input(static_cast<std::size_t>(block));
    for (int i = 0; i < block; ++i)
        input[static_cast<std::size_t>(i)] = 0.3 * std::sin(2.0 * M_PI * 220.0 * i / rate);
    std::vector<double> output(input.size());
    const auto passThrough = [](double** in, double** out, int frames) { std::copy(in[0], in[0] + frames, out[0]); };

    for (auto _ : state)
    {
        double* inputs[1] = {input.data()};
        double* outputs[1] = {output.data()};
        container->ProcessBlock(inputs, outputs, block, passThrough);
        benchmark::DoNotOptimize(output.data());
    }
    setRealTimeFactor(state, block, rate);
}
BENCHMARK(BM_ResamplingContainerPassThrough)->Args({44100, 512})->Args({44100, 64})->Args({96000, 512});

struct MonoBlock
{
    const std::vector<float>* samples;
    int getNumChannels() const { return 1; }
    int getNumSamples() const { return static_cast<int>(samples->size()); }
    const float* getReadPointer(int) const { return samples->data(); }
};

// A tuner prepared for the host rate of the first argument and a block (the second) of a steady
// tone, so that every hop runs the full analysis.
struct SteadyTuner
{
    explicit SteadyTuner(const benchmark::State& state)
        : rate(static_cast<double>(state.range(0))), block(static_cast<int>(state.range(1))),
          // Whole periods of 200 Hz at these rates, so the repeated block stays a steady tone.
          samples(tone(block, 200.0, rate))
    {
        tuner.prepare(rate);
    }

    const double rate;
    const int block;
    const std::vector<float> samples;
    const MonoBlock buffer{&samples};
    TunerProcessor tuner;
};

// Args: host rate, block size.
void BM_TunerProcessBlock(benchmark::State& state)
{
    SteadyTuner steady(state);
    for (auto _ : state)
    {
        steady.tuner.processBlock(steady.buffer);
        benchmark::ClobberMemory();
    }
    setRealTimeFactor(state, steady.block, steady.rate);
}
BENCHMARK(BM_TunerProcessBlock)->Args({48000, 480})->Args({44100, 441})->Args({192000, 960});

// Args: host rate, block size. A host misses its deadline on its slowest block, which the mean
// above hides: each iteration plays one hop of a steady tone in blocks (one analysis), and the
// median over the iterations of the hop's slowest block is reported in microseconds
// ("worst_us") and as a share of the block's real-time budget ("worst_share"). The median keeps
// out the interrupts and preemptions that hit a few hops.
void BM_TunerWorstBlock(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    SteadyTuner steady(state);
    const int hop = 1280 * std::max(2, static_cast<int>(std::floor(steady.rate / 22050.0)));
    const int blocksPerHop = (hop + steady.block - 1) / steady.block;
    std::vector<double> slowest;

    for (auto _ : state)
    {
        double worst = 0.0;
        for (int i = 0; i < blocksPerHop; ++i)
        {
            const auto start = Clock::now();
            steady.tuner.processBlock(steady.buffer);
            worst = std::max(worst, std::chrono::duration<double>(Clock::now() - start).count());
        }
        slowest.push_back(worst);
    }
    std::nth_element(slowest.begin(), slowest.begin() + static_cast<std::ptrdiff_t>(slowest.size() / 2), slowest.end());
    const double median = slowest[slowest.size() / 2];
    state.counters["worst_us"] = 1e6 * median;
    state.counters["worst_share"] = median * steady.rate / steady.block;
}
BENCHMARK(BM_TunerWorstBlock)->Args({48000, 16})->Args({96000, 16})->Args({48000, 64});
} // namespace
